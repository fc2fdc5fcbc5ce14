// Copy-on-write removal of one key.
//
// The recursive step descends to the key's leaf. On the way back up every
// level learns what became of its child (DeleteOutcome) and reacts:
//
//   leaf      pair removed in place (deferred to the guard's release) when
//             this transaction wrote the leaf and enough stays; otherwise
//             emptied, underfull (handed up unbuilt) or rebuilt, and the old
//             leaf freed at once or listed for release after the commit.
//   branch    an unchanged child changes nothing; a rewritten child is
//             patched in place or the branch is rebuilt; an emptied child is
//             dropped with one key; an underfull or collapsed child is merged
//             with its neighbour (child i - 1, or child 1 for child 0), and a
//             merge that no longer fits one page is split again.
//   root      turns the root's outcome into the new root slot.
//
// Leaves and branches a step rebuilds are copied from the old pages a section
// at a time (write_leaf_runs, BranchSplice), byte for byte what assembling
// them pair by pair would write; only a merge that needs a split, and a branch
// handed up unbuilt, go through the assemblers.
//
// Pages are given back only after their replacement exists, so a failing
// allocation or read leaves the root slot exactly as it was.

#include "engine/tree_store/btree_mutator_delete.hpp"

#include <algorithm>
#include <utility>

#include "base/fatal.hpp"
#include "base/overload.hpp"
#include "engine/tree_store/branch_editor.hpp"
#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/btree.hpp"
#include "engine/tree_store/btree_mutator.hpp"
#include "engine/tree_store/btree_node.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/leaf_writer.hpp"
#include "engine/tree_store/node_checks.hpp"

namespace tarvek::engine {

namespace {

// Nodes smaller than this (in bytes) are merged with a neighbour.
std::size_t underfull_threshold(std::uint32_t page_size) noexcept {
    return page_size / 3;
}

Bytes branch_key(const BranchReader& branch, std::size_t i) {
    const auto key = branch.key_at(i);
    fatal_unless(key.has_value(), "branch page has no separator key at this index");
    return *key;
}

void push_child_of(BranchAssembler& out, const BranchReader& branch, std::size_t i) {
    out.push_child(branch_child(branch, i), branch.child_checksum(i));
}

// What an underfull or collapsed child branch brings to a merge.
std::size_t children_of(const DeleteOutcome::BranchUnderfull& small) {
    return small.children.size();
}
std::size_t children_of(const DeleteOutcome::BranchCollapsed&) {
    return 1;
}

void push_parts(BranchAssembler& out, const DeleteOutcome::BranchUnderfull& small) {
    for (const BranchChild& child : small.children) out.push_child(child.page, child.checksum);
    for (const auto& key : small.keys) out.push_key(key);
}
void push_parts(BranchAssembler& out, const DeleteOutcome::BranchCollapsed& small) {
    out.push_child(small.page, small.checksum);
}

// The node (or the two nodes of a split) that replaces the merged children.
struct MergedNode {
    PageNumber first;
    std::optional<std::pair<Bytes, PageNumber>> split;  // separator, second node
};

template <class Assembler>
std::expected<MergedNode, StorageError> build_merged(Assembler&& assembler) {
    if (assembler.needs_split()) {
        auto built = std::move(assembler).build_split();
        if (!built) return std::unexpected(std::move(built.error()));
        return MergedNode{built->left.page_number(), std::pair{built->separator, built->right.page_number()}};
    }
    auto built = std::move(assembler).build();
    if (!built) return std::unexpected(std::move(built.error()));
    return MergedNode{built->page_number(), std::nullopt};
}

// The child an underfull or collapsed child i merges with: its left
// neighbour, or child 1 for child 0.
std::size_t neighbour_of(std::size_t i) noexcept {
    return i >= 1 ? i - 1 : 1;
}

}  // namespace

std::expected<DeleteOutcome, StorageError> finish_after_delete(BranchAssembler&& assembler,
                                                               std::uint32_t page_size) {
    if (assembler.num_keys() == 0) {
        auto [children, keys] = std::move(assembler).into_parts();
        fatal_unless(!children.empty(), "branch assembled by a remove has no children");
        assert_equal(children.size(), 1);
        return DeleteOutcome{DeleteOutcome::BranchCollapsed{children[0].page, children[0].checksum}};
    }
    if (assembler.size() < underfull_threshold(page_size)) {
        auto [children, keys] = std::move(assembler).into_parts();
        assert_equal(children.size(), keys.size() + 1);
        std::vector<std::vector<std::uint8_t>> owned;
        owned.reserve(keys.size());
        for (Bytes key : keys) owned.emplace_back(key.begin(), key.end());
        return DeleteOutcome{DeleteOutcome::BranchUnderfull{std::move(children), std::move(owned)}};
    }
    auto built = std::move(assembler).build();
    if (!built) return std::unexpected(std::move(built.error()));
    return DeleteOutcome{DeleteOutcome::Rewritten{built->page_number(), CHECKSUM_PENDING}};
}

// ---- root step ----------------------------------------------------------------

std::expected<std::optional<RawValueGuard>, StorageError> TreeMutator::remove(Bytes key) {
    if (!root_) return std::nullopt;
    auto page = mem_->get_page(root_->root, ReadHint::MaybeDirty);
    if (!page) return std::unexpected(std::move(page.error()));
    // The removed value's guard is filled in by the leaf step and handed
    // straight out from here; on an error it goes with this frame.
    std::optional<RawValueGuard> removed;
    auto outcome = remove_from_subtree(std::move(*page), root_->checksum, key, removed);
    if (!outcome) return std::unexpected(std::move(outcome.error()));

    const std::uint64_t length = root_->length - (removed ? 1 : 0);
    const FixedWidth kw = layout_.key_width();
    // The root slot is written last, once everything below has succeeded. The
    // old root page is never given back here: the step that replaced it did.
    std::optional<StorageError> failed;
    std::visit(Overload{
                   [&](const DeleteOutcome::Rewritten& r) {
                       root_ = TreeHeader{r.page, r.checksum, length};
                   },
                   [&](const DeleteOutcome::BranchCollapsed& c) {
                       root_ = TreeHeader{c.page, c.checksum, length};
                   },
                   [&](const DeleteOutcome::LeafEmptied&) { root_ = std::nullopt; },
                   [&](const DeleteOutcome::LeafUnderfull& u) {
                       // A root leaf has no minimum size: rebuild it alone.
                       const LeafReader leaf(u.leaf_buffer.bytes(), kw, layout_.value_width);
                       LeafAssembler rebuilt(leaf.num_pairs() - 1, kw, layout_.value_width, *mem_,
                                             *allocated_pages_);
                       rebuilt.push_all_except(leaf, u.removed_index);
                       auto built = std::move(rebuilt).build();
                       if (!built) {
                           failed = std::move(built.error());
                           return;
                       }
                       assert_equal(length, leaf.num_pairs() - 1);
                       root_ = TreeHeader{built->page_number(), CHECKSUM_PENDING, length};
                   },
                   [&](const DeleteOutcome::BranchUnderfull& u) {
                       // Nor has a root branch: build it however small.
                       BranchAssembler rebuilt(u.children.size(), kw, *mem_, *allocated_pages_);
                       for (const BranchChild& child : u.children)
                           rebuilt.push_child(child.page, child.checksum);
                       for (const auto& k : u.keys) rebuilt.push_key(k);
                       auto built = std::move(rebuilt).build();
                       if (!built) {
                           failed = std::move(built.error());
                           return;
                       }
                       root_ = TreeHeader{built->page_number(), CHECKSUM_PENDING, length};
                   },
               },
               outcome->state);
    if (failed) return std::unexpected(std::move(*failed));
    return removed;
}

// ---- recursive step -----------------------------------------------------------

std::expected<DeleteOutcome, StorageError> TreeMutator::remove_from_subtree(Page page, PageChecksum checksum,
                                                                            Bytes key,
                                                                            std::optional<RawValueGuard>& removed) {
    const DescentLevel level(depth_);
    if (node_kind(page.memory()) == NODE_LEAF) return remove_from_leaf(std::move(page), checksum, key, removed);
    return remove_from_branch(std::move(page), checksum, key, removed);
}

std::expected<DeleteOutcome, StorageError> TreeMutator::remove_from_leaf(Page page, PageChecksum checksum,
                                                                         Bytes key,
                                                                         std::optional<RawValueGuard>& removed) {
    const FixedWidth kw = layout_.key_width();
    const FixedWidth vw = layout_.value_width;
    const PageNumber number = page.page_number;
    const LeafReader leaf(page.memory(), kw, vw);
    const std::size_t n = leaf.num_pairs();
    const LeafPosition at = leaf.position(key, layout_.key);
    if (!at.found) return DeleteOutcome{DeleteOutcome::Rewritten{number, checksum}};

    const std::size_t m = at.index;
    const std::optional<EntryRanges> pair = leaf.entry_ranges(m);
    fatal_unless(pair.has_value(), "leaf has no value at a found index");
    const ByteRange value = pair->value;
    // The exact size of this leaf without pair m: one offset entry per
    // variable-width side, its key and its value fewer.
    const std::size_t data = leaf_data_start(n, kw, vw);
    const std::size_t total = leaf.total_length();
    fatal_unless(pair->key.start >= data && pair->value.end <= total, MALFORMED_LEAF_TEXT);
    const std::size_t remaining =
        total - (data - leaf_data_start(n - 1, kw, vw)) - pair->key.size() - pair->value.size();
    const bool enough_stays = remaining >= underfull_threshold(mem_->get_page_size());
    const bool in_place = may_edit(number);

    if (in_place && n != 1 && enough_stays) {
        // The pair leaves the leaf when the guard is released: until then the
        // removed value is read where it lies. Our read handle goes first, so
        // that the check-out finds the buffer unshared.
        page = Page{};
        auto writable = mem_->get_page_mut(number);
        if (!writable) return std::unexpected(std::move(writable.error()));
        removed.emplace(AnyPage::writable(std::move(*writable)), value.start, value.size(), vw,
                        PendingRemoval{kw, m});
        return DeleteOutcome{DeleteOutcome::Rewritten{number, CHECKSUM_PENDING}};
    }

    DeleteOutcome outcome;
    if (n == 1) {
        outcome.state = DeleteOutcome::LeafEmptied{};
    } else if (!enough_stays) {
        outcome.state = DeleteOutcome::LeafUnderfull{page.buffer, m};
    } else {
        // Only a leaf that may not be edited gets here; it only shrinks, so
        // one page run holds the rest, copied around pair m.
        const LeafRun rest[] = {leaf_run(leaf, 0, m), leaf_run(leaf, m + 1, n)};
        auto built = allocate_node(remaining);
        if (!built) return std::unexpected(std::move(built.error()));
        write_leaf_runs(built->memory_mut(), rest);
        outcome.state = DeleteOutcome::Rewritten{built->page_number(), CHECKSUM_PENDING};
    }

    // Give the old leaf up. A page freed at once may be handed out again in
    // this transaction, but with a new buffer: the guard's bytes stay as they
    // are. A listed page stays allocated until after the commit.
    if (in_place) {
        PageBuffer kept = page.buffer;
        page = Page{};
        free_now(number);
        removed.emplace(AnyPage::detached(std::move(kept)), value.start, value.size(), vw);
        return outcome;
    }
    freed_.push_back(number);
    removed.emplace(AnyPage::read_only(std::move(page)), value.start, value.size(), vw);
    return outcome;
}

std::expected<DeleteOutcome, StorageError> TreeMutator::remove_from_branch(Page page, PageChecksum checksum,
                                                                           Bytes key,
                                                                           std::optional<RawValueGuard>& removed) {
    const PageNumber number = page.page_number;
    const auto [i, child_number, child_checksum] = child_on_path(page, key);
    auto child = mem_->get_page(child_number, ReadHint::MaybeDirty);
    if (!child) return std::unexpected(std::move(child.error()));
    auto below = remove_from_subtree(std::move(*child), child_checksum, key, removed);
    if (!below) return below;
    const DeleteOutcome unchanged{DeleteOutcome::Rewritten{number, checksum}};
    if (!removed) return unchanged;

    if (const auto* rewritten = std::get_if<DeleteOutcome::Rewritten>(&below->state)) {
        // The child kept its page and its recorded checksum.
        if (rewritten->page == child_number && rewritten->checksum == child_checksum) return unchanged;
        auto written = rewrite_child(std::move(page), i, rewritten->page, rewritten->checksum);
        if (!written) return std::unexpected(std::move(written.error()));
        return DeleteOutcome{DeleteOutcome::Rewritten{*written, CHECKSUM_PENDING}};
    }
    return rebuild_branch(std::move(page), i, *below);
}

std::expected<PageNumber, StorageError> TreeMutator::rewrite_child(Page page, std::size_t index,
                                                                   PageNumber child,
                                                                   PageChecksum child_checksum) {
    const FixedWidth kw = layout_.key_width();
    const PageNumber number = page.page_number;
    if (may_edit(number)) {
        page = Page{};
        auto writable = mem_->get_page_mut(number);
        if (!writable) return std::unexpected(std::move(writable.error()));
        BranchEditor(writable->memory_mut()).write_child(index, child, child_checksum);
        return number;
    }
    // A copy with the child's new entry; the keys are unchanged, so its size
    // is too: no size test, no split.
    const BranchReader branch(page.memory(), kw);
    const std::size_t k = branch.num_keys();
    BranchAssembler rebuilt(k + 1, kw, *mem_, *allocated_pages_);
    for (std::size_t x = 0; x <= k; ++x) {
        if (x == index) {
            rebuilt.push_child(child, child_checksum);
        } else {
            push_child_of(rebuilt, branch, x);
        }
        if (x < k) rebuilt.push_key(branch_key(branch, x));
    }
    auto built = std::move(rebuilt).build();
    if (!built) return std::unexpected(std::move(built.error()));
    const PageNumber fresh = built->page_number();
    page = Page{};
    free_page(number);
    return fresh;
}

std::expected<DeleteOutcome, StorageError> TreeMutator::rebuild_branch(Page page, std::size_t index,
                                                                       const DeleteOutcome& below) {
    const PageNumber number = page.page_number;
    const FixedWidth kw = layout_.key_width();
    const BranchReader branch(page.memory(), kw);
    const std::size_t k = branch.num_keys();
    ChildReplacement replacement{};
    // The neighbour, when it was merged away; given back after the finish.
    std::optional<Page> merged_neighbour;

    std::expected<void, StorageError> pushed;
    std::visit(
        Overload{
            [&](const DeleteOutcome::Rewritten&) { fatal("internal error: entered unreachable code"); },
            [&](const DeleteOutcome::LeafEmptied&) {
                // Drop child i and the key beside it: key i, or the last key
                // when the last child emptied. That is children [i, i + 1]
                // (or [k - 1, k]) giving way to the one that stays.
                const std::size_t lo = index < k ? index : k - 1;
                const std::size_t kept = index < k ? index + 1 : k - 1;
                replacement = ChildReplacement{lo, lo + 1, {{branch_child(branch, kept), branch.child_checksum(kept)}, {}},
                                               1, {}};
            },
            [&](const DeleteOutcome::LeafUnderfull& leaf) {
                pushed = merge_leaf(branch, index, leaf.leaf_buffer, leaf.removed_index, replacement,
                                    merged_neighbour);
            },
            [&](const DeleteOutcome::BranchUnderfull& small) {
                pushed = merge_branch(branch, index, small, replacement, merged_neighbour);
            },
            [&](const DeleteOutcome::BranchCollapsed& small) {
                pushed = merge_branch(branch, index, small, replacement, merged_neighbour);
            },
        },
        below.state);
    if (!pushed) return std::unexpected(std::move(pushed.error()));

    // The branch is written straight from its old page unless it collapses
    // or becomes underfull; then the assembler hands it up.
    const BranchSplice splice(branch, replacement.lo, replacement.hi, replacement.new_children(),
                              replacement.new_keys());
    const std::uint32_t page_size = mem_->get_page_size();
    std::expected<DeleteOutcome, StorageError> outcome;
    if (splice.num_keys() == 0 || splice.size() < underfull_threshold(page_size)) {
        BranchAssembler assembler(k + 2, kw, *mem_, *allocated_pages_);
        splice.push_into(assembler);
        outcome = finish_after_delete(std::move(assembler), page_size);
    } else if (auto built = allocate_node(splice.size()); built) {
        splice.write(built->memory_mut());
        outcome = DeleteOutcome{DeleteOutcome::Rewritten{built->page_number(), CHECKSUM_PENDING}};
    } else {
        outcome = std::unexpected(std::move(built.error()));
    }
    if (!outcome) return outcome;
    // The finish copied or wrote every key it kept, so the pages the
    // replacement's keys borrowed from may go now: the neighbour first.
    if (merged_neighbour) {
        const PageNumber neighbour_number = merged_neighbour->page_number;
        merged_neighbour.reset();
        free_page(neighbour_number);
    }
    page = Page{};
    free_page(number);
    return outcome;
}

std::expected<void, StorageError> TreeMutator::merge_leaf(const BranchReader& branch, std::size_t index,
                                                          const PageBuffer& leaf, std::size_t removed_index,
                                                          ChildReplacement& out,
                                                          std::optional<Page>& merged_neighbour) {
    const FixedWidth kw = layout_.key_width();
    const FixedWidth vw = layout_.value_width;
    const std::size_t j = neighbour_of(index);
    auto neighbour = mem_->get_page(branch_child(branch, j), ReadHint::MaybeDirty);
    if (!neighbour) return std::unexpected(std::move(neighbour.error()));
    const LeafReader shrunk(leaf.bytes(), kw, vw);
    const LeafReader other(neighbour->memory(), kw, vw);
    const LeafRun before = leaf_run(shrunk, 0, removed_index);
    const LeafRun after = leaf_run(shrunk, removed_index + 1, shrunk.num_pairs());
    if (other.num_pairs() == 1 && other.total_length() >= mem_->get_page_size()) {
        // A neighbour holding one large pair is never copied: the underfull
        // leaf is rebuilt alone and stays underfull.
        const LeafRun runs[] = {before, after};
        auto built = allocate_node(leaf_runs_size(runs));
        if (!built) return std::unexpected(std::move(built.error()));
        write_leaf_runs(built->memory_mut(), runs);
        out = ChildReplacement{index, index, {{built->page_number(), CHECKSUM_PENDING}, {}}, 1, {}};
        return {};
    }
    // Merge the two leaves; the key between them goes away. One leaf is
    // copied a section at a time; a merge that needs a split is assembled.
    const LeafRun whole = leaf_run(other, 0, other.num_pairs());
    const LeafRun runs[] = {index < j ? before : whole, index < j ? after : before, index < j ? whole : after};
    const std::size_t pairs = other.num_pairs() + shrunk.num_pairs() - 1;
    const std::size_t size = leaf_runs_size(runs);
    const std::size_t lo = std::min(index, j);
    if (pairs >= 2 && size > mem_->get_page_size()) {
        LeafAssembler merged(pairs, kw, vw, *mem_, *allocated_pages_);
        if (index < j) {
            merged.push_all_except(shrunk, removed_index);
            merged.push_all_except(other, std::nullopt);
        } else {
            merged.push_all_except(other, std::nullopt);
            merged.push_all_except(shrunk, removed_index);
        }
        auto built = std::move(merged).build_split();
        if (!built) return std::unexpected(std::move(built.error()));
        out = ChildReplacement{lo,
                               lo + 1,
                               {{built->left.page_number(), CHECKSUM_PENDING},
                                {built->right.page_number(), CHECKSUM_PENDING}},
                               2,
                               built->separator};
    } else {
        auto built = allocate_node(size);
        if (!built) return std::unexpected(std::move(built.error()));
        write_leaf_runs(built->memory_mut(), runs);
        out = ChildReplacement{lo, lo + 1, {{built->page_number(), CHECKSUM_PENDING}, {}}, 1, {}};
    }
    merged_neighbour = std::move(*neighbour);
    return {};
}

template <class Small>
std::expected<void, StorageError> TreeMutator::merge_branch(const BranchReader& branch, std::size_t index,
                                                            const Small& small, ChildReplacement& out,
                                                            std::optional<Page>& merged_neighbour) {
    const FixedWidth kw = layout_.key_width();
    const std::size_t j = neighbour_of(index);
    const std::size_t lo = std::min(index, j);
    auto neighbour = mem_->get_page(branch_child(branch, j), ReadHint::MaybeDirty);
    if (!neighbour) return std::unexpected(std::move(neighbour.error()));
    // The key between the two moves down into the merged branch.
    const BranchReader other(neighbour->memory(), kw);
    const Bytes separator = branch_key(branch, lo);
    BranchAssembler merged(other.num_keys() + 1 + children_of(small), kw, *mem_, *allocated_pages_);
    if (index < j) {
        push_parts(merged, small);
        merged.push_key(separator);
        merged.push_all(other);
    } else {
        merged.push_all(other);
        merged.push_key(separator);
        push_parts(merged, small);
    }
    auto node = build_merged(std::move(merged));
    if (!node) return std::unexpected(std::move(node.error()));
    if (node->split) {
        out = ChildReplacement{lo,
                               lo + 1,
                               {{node->first, CHECKSUM_PENDING}, {node->split->second, CHECKSUM_PENDING}},
                               2,
                               node->split->first};
    } else {
        out = ChildReplacement{lo, lo + 1, {{node->first, CHECKSUM_PENDING}, {}}, 1, {}};
    }
    merged_neighbour = std::move(*neighbour);
    return {};
}

// ---- the tree handle ------------------------------------------------------------

std::expected<std::optional<RawValueGuard>, StorageError> MutableTree::remove(Bytes key) {
    if (auto ok = check_not_failed(); !ok) return std::unexpected(std::move(ok.error()));
    // The freed list stays locked for the whole change; a poisoned lock is
    // fatal. The mutator's references go before the lock.
    auto freed = freed_pages_->mutex.lock();
    TreeMutator mutator(root_, mem_, freed_pages_->pages, allocated_pages_, true, layout_);
    return note_failure(mutator.remove(key));
}

}  // namespace tarvek::engine
