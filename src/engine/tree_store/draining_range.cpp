/*
 * Implements the drain declared alongside: upto opens a range below `end` over the tree and
 * captures the tree's root record, freed-pages list, allocated-page tracker and page manager. Each
 * call to next_txidpage_pagelist takes the next entry from that range, removes its key through a
 * fresh TreeMutator that rebuilds into root_slot_ and records replaced pages in own_freed_pages_,
 * then writes the new root back to the tree. next wraps the same entry as guards. finish, run by
 * the destructor unless an exception is unwinding, drops the cursors and then settles every
 * recorded page. A null tree_ marks a drain that has ended or been moved from.
 */
#include "engine/tree_store/draining_range.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "base/fatal.hpp"
#include "engine/tree_store/btree_mutator.hpp"

namespace tarvek::engine {

std::expected<DrainingRange, StorageError> DrainingRange::upto(MutableTree& tree, Bytes end) {
    if (tree.failed()) return std::unexpected(StorageError(StorageError::PreviousIo{}));
    auto range = tree.range_upto(end);
    if (!range) return std::unexpected(std::move(range.error()));
    return DrainingRange(std::move(*range), tree);
}

// root_slot_ starts as the tree's current root; each removal moves it on in place and copies it
// back to the tree.
DrainingRange::DrainingRange(RangeIter range, MutableTree& tree)
    : range_(std::move(range)),
      tree_(&tree),
      root_slot_(tree.root()),
      freed_pages_(tree.freed_pages()),
      allocated_pages_(tree.allocated_pages()),
      page_manager_(tree.page_manager()) {}

// Nulling the source's tree_ makes its destructor's finish return at once, so the moved-to drain
// alone settles the recorded pages.
DrainingRange::DrainingRange(DrainingRange&& other) noexcept
    : range_(std::move(other.range_)),
      own_freed_pages_(std::move(other.own_freed_pages_)),
      tree_(std::exchange(other.tree_, nullptr)),
      root_slot_(other.root_slot_),
      freed_pages_(std::move(other.freed_pages_)),
      allocated_pages_(std::move(other.allocated_pages_)),
      page_manager_(std::move(other.page_manager_)) {}

DrainingRange::~DrainingRange() noexcept(false) {
    // While another failure unwinds, only drop what the drain holds: the
    // recorded pages stay allocated until the transaction is aborted.
    if (std::uncaught_exceptions() > 0) return;
    finish();
}

std::expected<std::optional<RangeEntry>, StorageError> DrainingRange::next_txidpage_pagelist() {
    fatal_unless(tree_ != nullptr, "draining range used after its end");
    auto item = range_.next();
    // An error or the end of the range passes through unchanged, and nothing is removed.
    if (!item || !item->has_value()) return item;
    const RangeEntry& entry = **item;
    const std::size_t page_size = entry.page.memory().size();
    // Checks that both ranges lie inside the entry's page before key() slices it.
    fatal_unless(entry.key_range.start <= entry.key_range.end && entry.key_range.end <= page_size &&
                     entry.value_range.start <= entry.value_range.end && entry.value_range.end <= page_size,
                 "range end index out of range for slice");
    fatal_unless(entry.key_range.size() == DRAIN_KEY_WIDTH, "assertion failed: key.len() == 16");
    std::array<std::uint8_t, DRAIN_KEY_WIDTH> key;
    const Bytes stored = entry.key();
    std::copy(stored.begin(), stored.end(), key.begin());

    // A removal that fails part-way may already have recorded pages that the
    // unchanged root still reaches: forget those, and mark the tree failed.
    const std::size_t recorded = own_freed_pages_.size();
    // The mutator lives only inside the lambda, so it is destroyed before the result is examined.
    auto removed = [&] {
        TreeMutator mutator(root_slot_, page_manager_, own_freed_pages_, allocated_pages_, false,
                            tree_->layout());
        return mutator.remove(key);
    }();
    if (!removed) {
        // Cuts the list back to its length before this removal.
        own_freed_pages_.resize(recorded);
        tree_->failure()->set();
        return std::unexpected(std::move(removed.error()));
    }
    // The key came from the tree itself, so the removal must find it; the removed value is then
    // dropped.
    fatal_unless(removed->has_value(), "assertion failed: x.is_some()");
    removed->reset();
    tree_->set_root(root_slot_);
    return item;
}

std::expected<std::optional<KeyValueGuards>, StorageError> DrainingRange::next() {
    auto item = next_txidpage_pagelist();
    if (!item) return std::unexpected(std::move(item.error()));
    if (!item->has_value()) return std::nullopt;
    RangeEntry& entry = **item;
    const TreeLayout& layout = tree_->layout();
    // The value guard is built first because the key guard takes entry.page by move; in the other
    // order the value guard would get a moved-from page.
    RawValueGuard value(AnyPage::read_only(entry.page), entry.value_range.start, entry.value_range.size(),
                        layout.value_width);
    RawValueGuard key(AnyPage::read_only(std::move(entry.page)), entry.key_range.start,
                      entry.key_range.size(), layout.key_width());
    return KeyValueGuards{std::move(key), std::move(value)};
}

void DrainingRange::finish() {
    // Clearing tree_ first makes a second call, or the destructor after an explicit finish, return
    // here.
    if (tree_ == nullptr) return;
    tree_ = nullptr;
    // The cursors first: from here on the iteration holds no page.
    range_ = RangeIter();
    {
        auto freed = freed_pages_->mutex.lock();
        auto tracker = allocated_pages_->lock();
        for (PageNumber page : own_freed_pages_) {
            // A page that free_if_uncommitted does not free goes onto the shared freed-pages list
            // instead.
            if (!page_manager_->free_if_uncommitted(page, tracker)) freed_pages_->pages.push_back(page);
        }
    }
    own_freed_pages_.clear();
    allocated_pages_.reset();
    freed_pages_.reset();
    page_manager_.reset();
}

}  // namespace tarvek::engine
