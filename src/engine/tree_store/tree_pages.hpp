#pragma once

// What the B-tree code needs of the page store: page reads, checking a page
// out for writing, new runs for the node builders, the allocated-since-commit
// test and the two frees. The page manager provides it for a database file;
// tests provide it in memory.

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "engine/page_store/page_buffer.hpp"
#include "engine/tree_store/node_allocator.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/page_number.hpp"
#include "engine/vocabulary/page_tracker.hpp"

namespace tarvek::engine {

class TreePages : public NodeAllocator {
public:
    // The run's bytes: with MaybeDirty the write buffer's copy first.
    virtual std::expected<Page, StorageError> get_page(PageNumber page, ReadHint hint) const = 0;
    // The run checked out of the write buffer for changing, from its current
    // bytes. The caller releases its own read handles of the page first.
    virtual std::expected<WritablePage, StorageError> get_page_mut(PageNumber page) const = 0;
    // Whether the run was allocated since the last commit.
    virtual bool uncommitted(PageNumber page) const = 0;
    // Appends to `out` the index in `pages` of every run allocated since the
    // last commit: the same answers as uncommitted(), for a whole branch's
    // children at once.
    virtual void find_uncommitted(std::span<const PageNumber> pages, std::vector<std::size_t>& out) const {
        for (std::size_t i = 0; i < pages.size(); ++i) {
            if (uncommitted(pages[i])) out.push_back(i);
        }
    }
    // Frees the run now and takes it out of `tracker`, the tree's locked
    // allocated_pages.
    virtual void free(PageNumber page, PageTracker::Locked& tracker) = 0;
    // Frees the run now when it was allocated since the last commit, and says
    // whether it did.
    virtual bool free_if_uncommitted(PageNumber page, PageTracker::Locked& tracker) = 0;
};

}  // namespace tarvek::engine
