#pragma once

// A range over a writable tree that removes every pair it hands out. Commits
// use it on the page-list system tables to take out all lists up to a given
// transaction.
//
// The iteration runs over the tree as it stood when the drain began (the
// range's cursors hold those pages), while every removal rebuilds the key's
// path copy-on-write and moves the tree's root on. The removals never edit a
// page in place and never free a page at once: each page they replace is
// recorded by the drain, and only when the drain ends is each recorded page
// freed (when the running transaction allocated it) or put on the tree's
// freed-pages list (when an earlier commit did). So no page the iteration
// may still read is given back while it reads, not even one the drain
// itself created and replaced again.
//
// While a drain lives it owns the tree's root record: nothing else may read
// or change the tree.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "engine/tree_store/btree.hpp"
#include "engine/tree_store/btree_iters.hpp"
#include "engine/tree_store/tree_pages.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/page_number.hpp"
#include "engine/vocabulary/types.hpp"

namespace tarvek::engine {

// The keys of the page-list tables (a transaction id with a page of the
// list): fixed 16 bytes.
inline constexpr std::size_t DRAIN_KEY_WIDTH = 16;

class DrainingRange {
public:
    // The pairs of `tree` whose keys are below `end`. A tree whose changes
    // already failed part-way refuses, as every change of it does.
    static std::expected<DrainingRange, StorageError> upto(MutableTree& tree, Bytes end);

    DrainingRange(DrainingRange&& other) noexcept;
    DrainingRange& operator=(DrainingRange&&) = delete;
    DrainingRange(const DrainingRange&) = delete;
    // Ends the drain (see finish) unless that has been done.
    ~DrainingRange() noexcept(false);

    // The next pair, removed from the tree; nothing once the range is done.
    // The entry keeps reading the pair from its old leaf. A key that is not
    // 16 bytes long is fatal. On a removal error the tree's changes are
    // marked failed: the transaction can only be aborted.
    std::expected<std::optional<RangeEntry>, StorageError> next_txidpage_pagelist();
    // The same pair as a key guard and a value guard over the old leaf.
    std::expected<std::optional<KeyValueGuards>, StorageError> next();

    // Ends the drain: releases the range's pages, then frees each recorded
    // page that the running transaction allocated and lists the others on
    // the tree's freed-pages list, in the order the removals recorded them.
    // Takes the freed-pages lock, then the allocated-pages lock. Idempotent.
    void finish();

private:
    DrainingRange(RangeIter range, MutableTree& tree);

    RangeIter range_;
    // The pages the drain's removals replaced, in the order they did.
    std::vector<PageNumber> own_freed_pages_;
    // Borrowed from the tree, whose root record each removal updates; null
    // once the drain has ended or been moved from.
    MutableTree* tree_;
    std::optional<TreeHeader> root_slot_;
    std::shared_ptr<FreedPageList> freed_pages_;
    std::shared_ptr<PageTracker> allocated_pages_;
    std::shared_ptr<TreePages> page_manager_;
};

// The drain of the page-list tables: DrainingRange::upto.
inline std::expected<DrainingRange, StorageError> drain_upto_txidpage_pagelist(MutableTree& tree, Bytes end) {
    return DrainingRange::upto(tree, end);
}

}  // namespace tarvek::engine
