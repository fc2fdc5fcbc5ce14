#pragma once

// The record of the pages allocated for one tree while it is open (a tree's
// `allocated_pages`): node builders record every page they allocate, and the
// page manager's frees take freed pages back out. The tree keeps it under its
// own mutex; every operation here expects the caller to hold that lock.

#include <unordered_set>

#include "engine/tree_store/page_store/page_number.hpp"

namespace tarvek::engine {

class PageTracker {
public:
    enum class Mode : std::uint8_t {
        Ignore,  // records nothing
        Track,   // records every page
        Closed,  // any use is a fatal assertion
    };

    static PageTracker ignoring() { return PageTracker(Mode::Ignore); }
    static PageTracker tracking() { return PageTracker(Mode::Track); }

    Mode mode() const noexcept { return mode_; }
    const std::unordered_set<PageNumber>& pages() const noexcept { return pages_; }

    // Records a newly allocated page; recording one twice is fatal.
    void record(PageNumber page);
    // Takes a freed page out of the record, where a tracking record must hold it.
    void remove_freed(PageNumber page);
    // Ends recording and hands back what was recorded.
    std::unordered_set<PageNumber> close();

private:
    explicit PageTracker(Mode mode) : mode_(mode) {}

    Mode mode_;
    std::unordered_set<PageNumber> pages_;
};

}  // namespace tarvek::engine
