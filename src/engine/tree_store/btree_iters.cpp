/*
 * Moves cursors through a tree, builds forward ranges from them and walks every page of a tree. A
 * RangeCursor descends from a root page through `descend_to_leaf`, pushing each branch that still
 * has a child to offer as a Level holding the next child to enter; `step` then moves one pair
 * inside a leaf or one level through the branches. A RangeIter places a front cursor (first_leaf
 * or seek_start) and a back cursor (seek_end), each from its own read of the root, then advances
 * only the front, ending once it passes the back in a shared leaf. `next_ranges_general` arms a
 * LeafPairs for the inline fast path in the header. TreePageWalk steps an at_root cursor and
 * answers a page on arrival.
 */
#include "engine/tree_store/btree_iters.hpp"

#include <utility>

#include "base/fatal.hpp"
#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/btree_node.hpp"

namespace tarvek::engine {

namespace {

// Where a search for `key` ends in a leaf: the pair index m (found, or the
// first greater key; n when there is none) and whether the key is stored.
LeafPosition leaf_search(const Page& page, Bytes key, const TreeLayout& layout) {
    // The key and value widths come from the layout, and `position` orders keys by the layout's
    // key comparison, the same order the branches were searched with.
    const LeafReader leaf(page.memory(), layout.key_width(), layout.value_width);
    return leaf.position(key, layout.key);
}

}  // namespace

// Index 0 is the first pair of a leaf or the first child of a branch; with no parents, stepping
// off this page ends the cursor.
RangeCursor RangeCursor::at_root(Page page, const TreeLayout& layout) {
    const Kind kind = node_kind(page.memory()) == NODE_LEAF ? Kind::Leaf : Kind::Branch;
    return RangeCursor(kind, std::move(page), 0, {}, layout);
}

std::expected<RangeCursor, StorageError> RangeCursor::first_leaf(Page page, std::vector<Level> parents,
                                                                 const TreeLayout& layout, TreePages& mem,
                                                                 ReadHint hint) {
    // Depth continues from the given parents, so check_tree_depth counts the whole path from the
    // real root.
    std::size_t depth = depth_below(parents);
    auto leaf = descend_to_leaf(
        std::move(page), depth, layout.key_width(), mem, hint,
        [](const BranchReader&) { return std::size_t{0}; },
        [&](Page& branch, std::size_t, std::size_t, std::size_t level) {
            // A branch has at least one key, so child 1 is there to enter next.
            parents.push_back(Level{std::move(branch), 1, level});
        });
    if (!leaf) return std::unexpected(std::move(leaf.error()));
    return RangeCursor(Kind::Leaf, std::move(*leaf), 0, std::move(parents), layout, depth);
}

std::expected<RangeCursor::Seek, StorageError> RangeCursor::seek_start(Page page, std::vector<Level> parents,
                                                                       Bytes key, const TreeLayout& layout,
                                                                       TreePages& mem, ReadHint hint) {
    // Example: a branch with 2 keys has children 0..2; a key routed to child 1 keeps the branch
    // with next child 2, while one routed to child 2 keeps nothing, since no child lies to its
    // right.
    std::size_t depth = depth_below(parents);
    auto leaf = descend_to_leaf(
        std::move(page), depth, layout.key_width(), mem, hint,
        [&](const BranchReader& branch) { return branch.child_index_for_key(key, layout.key); },
        [&](Page& branch, std::size_t d, std::size_t num_keys, std::size_t level) {
            if (d < num_keys) parents.push_back(Level{std::move(branch), d + 1, level});
        });
    if (!leaf) return std::unexpected(std::move(leaf.error()));
    page = std::move(*leaf);
    const LeafPosition at = leaf_search(page, key, layout);
    const std::size_t n = leaf_pair_count(page.memory());
    // Example: a leaf with keys 10, 20, 30 and start 25 gives index 2, pending. Start 35 gives
    // index 3 = n, so the cursor stands on pair 2 not pending, and the first forward step moves
    // past it to the next leaf.
    const bool pending = at.index < n;
    const std::size_t index = pending ? at.index : n - 1;
    return Seek{RangeCursor(Kind::Leaf, std::move(page), index, std::move(parents), layout, depth), pending};
}

std::expected<RangeCursor::Seek, StorageError> RangeCursor::seek_end(Page page, std::vector<Level> parents,
                                                                     Bytes key, bool inclusive,
                                                                     const TreeLayout& layout, TreePages& mem,
                                                                     ReadHint hint) {
    std::size_t depth = depth_below(parents);
    auto leaf = descend_to_leaf(
        std::move(page), depth, layout.key_width(), mem, hint,
        [&](const BranchReader& branch) { return branch.child_index_for_key(key, layout.key); },
        [&](Page& branch, std::size_t d, std::size_t, std::size_t level) {
            // Mirror of seek_start: a branch is kept only when a child lies to the left, recorded
            // as d - 1.
            if (d > 0) parents.push_back(Level{std::move(branch), d - 1, level});
        });
    if (!leaf) return std::unexpected(std::move(leaf.error()));
    page = std::move(*leaf);
    const LeafPosition at = leaf_search(page, key, layout);
    const std::size_t n = leaf_pair_count(page.memory());
    // When every key of this leaf is below the end, the leaf's last pair is
    // the last of the range: later leaves hold only keys above the separator
    // that led here, which is not below the end.
    const bool included = (inclusive && at.found) || at.index >= n;
    const std::size_t index = at.index < n ? at.index : n - 1;
    return Seek{RangeCursor(Kind::Leaf, std::move(page), index, std::move(parents), layout, depth), included};
}

// On an error the cursor is set to End before returning, so its whole chain of held pages is
// released.
std::expected<void, StorageError> RangeCursor::step(Direction direction, TreePages& mem, ReadHint hint) {
    const bool forward = direction == Direction::Forward;
    switch (kind_) {
        case Kind::End:
            fatal("internal error: entered unreachable code");
        case Kind::Leaf: {
            const std::size_t n = leaf_pair_count(page_.memory());
            if (forward ? index_ + 1 < n : index_ > 0) {
                index_ = forward ? index_ + 1 : index_ - 1;
                return {};
            }
            // Off this leaf: back up to the innermost branch level, if any.
            if (parents_.empty()) {
                *this = RangeCursor();
                return {};
            }
            // The popped Level already names the child to enter next, so the cursor becomes a
            // Branch position and the following step descends into that child.
            Level parent = std::move(parents_.back());
            parents_.pop_back();
            kind_ = Kind::Branch;
            page_ = std::move(parent.page);
            index_ = parent.index;
            depth_ = parent.depth;
            return {};
        }
        case Kind::Branch: {
            // Checked before reading the child, so a cycle of damaged pages stops before the chain
            // grows.
            check_tree_depth(depth_ + 1);
            const BranchReader branch(page_.memory(), layout_.key_width());
            const std::size_t n = branch.num_keys();
            fatal_unless(index_ <= n, "range cursor: child index beyond the branch's children");
            auto child = mem.get_page(branch_child(branch, index_), hint);
            if (!child) {
                *this = RangeCursor();
                return std::unexpected(std::move(child.error()));
            }
            // Keep this branch in the chain only while it has a child left to
            // offer in this direction.
            if (forward ? index_ < n : index_ > 0) {
                parents_.push_back(Level{std::move(page_), forward ? index_ + 1 : index_ - 1, depth_});
            }
            page_ = std::move(*child);
            ++depth_;
            if (node_kind(page_.memory()) == NODE_LEAF) {
                kind_ = Kind::Leaf;
                const std::size_t pairs = leaf_pair_count(page_.memory());
                // A new leaf starts at its first pair forward or its last pair backward. The
                // `pairs == 0` test keeps the backward index from wrapping below zero.
                index_ = forward || pairs == 0 ? 0 : pairs - 1;
            } else {
                kind_ = Kind::Branch;
                // A new branch starts at child 0 forward, or at its last child (index num_keys)
                // backward.
                index_ = forward ? 0 : BranchReader(page_.memory(), layout_.key_width()).num_keys();
            }
            return {};
        }
    }
    fatal("internal error: entered unreachable code");
}

// ---- RangeIter ----

namespace {

// The front of a range that starts at the first pair of the tree rooted at
// `root`, read from the root down.
std::expected<RangeCursor, StorageError> first_pair_cursor(PageNumber root, const TreeLayout& layout,
                                                           TreePages& mem, ReadHint hint) {
    auto page = mem.get_page(root, hint);
    if (!page) return std::unexpected(std::move(page.error()));
    return RangeCursor::first_leaf(std::move(*page), {}, layout, mem, hint);
}

}  // namespace

// For an empty tree both cursors stay End and `next` answers nothing. Otherwise the back stays End
// with back_included set, which next_ranges_general reads as no upper bound.
std::expected<RangeIter, StorageError> RangeIter::new_full(std::optional<PageNumber> root,
                                                           const TreeLayout& layout,
                                                           std::shared_ptr<TreePages> mem, ReadHint hint) {
    RangeIter it;
    it.read_hint_ = hint;
    if (root) {
        auto front = first_pair_cursor(*root, layout, *mem, hint);
        if (!front) return std::unexpected(std::move(front.error()));
        it.front_ = std::move(*front);
        it.front_pending_ = true;
        it.back_included_ = true;
    }
    it.mem_ = std::move(mem);
    return it;
}

std::expected<RangeIter, StorageError> RangeIter::new_upto(Bytes end, std::optional<PageNumber> root,
                                                           const TreeLayout& layout,
                                                           std::shared_ptr<TreePages> mem, ReadHint hint) {
    RangeIter it;
    it.read_hint_ = hint;
    if (root) {
        auto front = first_pair_cursor(*root, layout, *mem, hint);
        if (!front) return std::unexpected(std::move(front.error()));
        // The back cursor descends from its own read of the root.
        auto page = mem->get_page(*root, hint);
        if (!page) return std::unexpected(std::move(page.error()));
        // Passing `false` makes the end exclusive, giving key < end.
        auto back = RangeCursor::seek_end(std::move(*page), {}, end, false, layout, *mem, hint);
        if (!back) return std::unexpected(std::move(back.error()));
        it.front_ = std::move(*front);
        it.front_pending_ = true;
        it.back_ = std::move(back->cursor);
        it.back_included_ = back->flag;
    }
    it.mem_ = std::move(mem);
    return it;
}

// Each seek takes its Page by value, so the root is read twice. On any error the iterator's
// cursors are left untouched.
std::expected<void, StorageError> RangeIter::place_between(Bytes start, Bytes end, bool end_inclusive,
                                                           PageNumber root, const TreeLayout& layout,
                                                           TreePages& mem) {
    // Each cursor descends from its own read of the root.
    auto page = mem.get_page(root, read_hint_);
    if (!page) return std::unexpected(std::move(page.error()));
    auto front = RangeCursor::seek_start(std::move(*page), {}, start, layout, mem, read_hint_);
    if (!front) return std::unexpected(std::move(front.error()));
    auto page_again = mem.get_page(root, read_hint_);
    if (!page_again) return std::unexpected(std::move(page_again.error()));
    auto back =
        RangeCursor::seek_end(std::move(*page_again), {}, end, end_inclusive, layout, mem, read_hint_);
    if (!back) return std::unexpected(std::move(back.error()));
    front_ = std::move(front->cursor);
    front_pending_ = front->flag;
    back_ = std::move(back->cursor);
    back_included_ = back->flag;
    return {};
}

std::expected<RangeIter, StorageError> RangeIter::new_between(Bytes start, Bytes end,
                                                              std::optional<PageNumber> root,
                                                              const TreeLayout& layout,
                                                              std::shared_ptr<TreePages> mem, ReadHint hint) {
    RangeIter it;
    it.read_hint_ = hint;
    // When start >= end the range is empty: no page is read, and the cursors stay End.
    if (root && layout.key.compare(start, end) < 0) {
        auto placed = it.place_between(start, end, false, *root, layout, *mem);
        if (!placed) return std::unexpected(std::move(placed.error()));
    }
    it.mem_ = std::move(mem);
    return it;
}

std::expected<RangeIter, StorageError> RangeIter::new_between_inclusive(
    Bytes start, Bytes end, bool exhausted, std::optional<PageNumber> root, const TreeLayout& layout,
    std::shared_ptr<TreePages> mem, ReadHint hint) {
    RangeIter it;
    it.read_hint_ = hint;
    const auto order = layout.key.compare(start, end);
    // With `exhausted` the end is exclusive, so start == end is empty. Without it, start == end
    // still yields that one key, and the end is passed as inclusive.
    const bool empty = exhausted ? order >= 0 : order > 0;
    if (root && !empty) {
        auto placed = it.place_between(start, end, !exhausted, *root, layout, *mem);
        if (!placed) return std::unexpected(std::move(placed.error()));
    }
    it.mem_ = std::move(mem);
    return it;
}

// Emptying leaf_ makes stop() 0, so every later next_ranges call reaches the general path, finds
// the front at End and answers nothing.
void RangeIter::finish() noexcept {
    front_ = RangeCursor();
    back_ = RangeCursor();
    front_pending_ = false;
    leaf_ = LeafPairs();
}

std::expected<std::optional<RangeEntry>, StorageError> RangeIter::next() {
    auto ranges = next_ranges();
    if (!ranges) return std::unexpected(std::move(ranges.error()));
    if (!*ranges) return std::nullopt;
    // The entry copies the front's page reference, which keeps the leaf alive after the front
    // moves on.
    return RangeEntry{front_.page(), (*ranges)->key, (*ranges)->value};
}

// Covers a front already in the back's leaf. At equal indices the shared pair is still due only
// when the front has not yet handed it out and the back includes it.
std::expected<std::optional<EntryRanges>, StorageError> RangeIter::next_ranges_general() {
    // Front and back in one leaf: done once the front has passed the back.
    if (same_leaf() && (front_.index() > back_.index() ||
                        (front_.index() == back_.index() && !(front_pending_ && back_included_)))) {
        finish();
        return std::nullopt;
    }
    for (;;) {
        // A pending front already stands on its first pair. Otherwise the front steps one
        // position, which may land on a branch, and the loop keeps stepping until it reaches a
        // leaf.
        if (!front_pending_) {
            if (front_.is_end()) {
                finish();
                return std::nullopt;
            }
            if (auto stepped = front_.step(Direction::Forward, *mem_, read_hint_); !stepped) {
                finish();
                return std::unexpected(std::move(stepped.error()));
            }
        }
        if (front_.is_end()) {
            finish();
            return std::nullopt;
        }
        // Both cursors must be leaves for the same-leaf test. An End back means the range runs to
        // the tree's end.
        if (front_.is_branch() || back_.is_branch() || back_.is_end()) {
            front_pending_ = false;
            if (front_.is_branch()) continue;
        } else {
            // Example: the back stands on pair 2 of this leaf, not included. When the front
            // reaches pair 2 the range finishes without answering it.
            if (same_leaf() &&
                (front_.index() > back_.index() || (front_.index() == back_.index() && !back_included_))) {
                finish();
                return std::nullopt;
            }
            front_pending_ = false;
        }
        const TreeLayout& layout = front_.layout();
        const Bytes page = front_.page().memory();
        LeafPairs leaf(page, layout);
        const std::size_t index = front_.index();
        // leaf.stop() is the pair count for a decodable leaf and 0 otherwise. An undecodable leaf
        // is therefore read pair by pair through LeafReader.
        const std::optional<EntryRanges> ranges =
            index < leaf.stop()
                ? leaf.ranges(index)
                : LeafReader(page, layout.key_width(), layout.value_width).entry_ranges(index);
        // A pair that cannot be read is skipped.
        if (!ranges) continue;
        // The pairs after this one up to the leaf's end, or up to the back
        // when it stands in this leaf, are the fast path's.
        if (same_leaf()) leaf.stop_at(back_.index() + (back_included_ ? 1 : 0));
        // Arms the fast path. Example: a back on pair 4, included, sets stop to 5, so next_ranges
        // can hand out pairs up to 4 without coming back here.
        leaf_ = leaf;
        return *ranges;
    }
}

// ---- TreePageWalk ----

std::expected<TreePageWalk, StorageError> TreePageWalk::create(PageNumber root, const TreeLayout& layout,
                                                               std::shared_ptr<TreePages> mem,
                                                               ReadHint hint) {
    // The walk starts at the root's index 0, so the root is answered first.
    auto page = mem->get_page(root, hint);
    if (!page) return std::unexpected(std::move(page.error()));
    return TreePageWalk(RangeCursor::at_root(std::move(*page), layout), std::move(mem), hint);
}

std::expected<std::optional<PageNumber>, StorageError> TreePageWalk::next() {
    for (;;) {
        if (position_.is_end()) return std::nullopt;
        // A page's position has index 0 exactly once: when the walk arrives
        // in it. That is when the page is answered.
        const bool arrived = position_.index() == 0;
        // Read before stepping, because a step replaces page_. Steps that move within a leaf or
        // pop a branch raise or keep a nonzero index, so those passes answer nothing and only
        // loop.
        const PageNumber number = position_.page().page_number;
        if (auto stepped = position_.step(Direction::Forward, *mem_, read_hint_); !stepped) {
            return std::unexpected(std::move(stepped.error()));
        }
        if (arrived) return number;
    }
}

}  // namespace tarvek::engine
