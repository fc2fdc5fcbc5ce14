/*
 * Keeps the set of pages one tree allocates while it is open, in one of three modes: ignore, track
 * or closed. Recording and removing follow the mode. `close` hands the set over once and leaves
 * the tracker unusable.
 */
#include "engine/tree_store/page_store/page_tracker.hpp"

#include <utility>

#include "base/fatal.hpp"

namespace tarvek::engine {

namespace {
constexpr std::string_view kClosedText = "Page tracker is closed";
}

void PageTracker::record(PageNumber page) {
    switch (mode_) {
        case Mode::Ignore:
            return;
        case Mode::Track:
            // `insert` reports false for a page already held, so recording a page twice stops the
            // process.
            fatal_unless(pages_.insert(page).second, "assertion failed: x.insert(page)");
            return;
        case Mode::Closed:
            fatal(kClosedText);
    }
}

void PageTracker::remove_freed(PageNumber page) {
    switch (mode_) {
        case Mode::Ignore:
            return;
        case Mode::Track:
            // A freed page that was never recorded gives an erase count of 0, which is fatal.
            fatal_unless(pages_.erase(page) == 1, "assertion failed: x.remove(&page)");
            return;
        case Mode::Closed:
            fatal(kClosedText);
    }
}

std::unordered_set<PageNumber> PageTracker::close() {
    fatal_unless(mode_ != Mode::Closed, kClosedText);
    mode_ = Mode::Closed;
    return std::exchange(pages_, {});
}

}  // namespace tarvek::engine
