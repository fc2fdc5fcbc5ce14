/*
 * Implements point lookups and last-pair reads on a tree, plus the mutating wrapper around them.
 * TreeReader fetches the root page once, at creation. tree_get walks branches down to a leaf,
 * borrowing pages from the root or the view's BranchMemo where it can; tree_last descends along
 * the rightmost child. MutableTree checks a shared failure flag on each change, then runs the
 * change through a TreeMutator under the freed list's lock. Its reads build a fresh TreeReader
 * over the current root.
 */
#include "engine/tree_store/btree.hpp"

#include <utility>

#include "base/fatal.hpp"
#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/btree_node.hpp"
#include "engine/tree_store/leaf_reader.hpp"

namespace tarvek::engine {

// ---- TreeReader ---------------------------------------------------------------

std::expected<TreeReader, StorageError> TreeReader::create(std::optional<TreeHeader> header, ReadHint hint,
                                                           TransactionGuardRef transaction_guard,
                                                           std::shared_ptr<TreePages> page_manager,
                                                           const TreeLayout& layout) {
    // An empty tree (no header) has no root page, so get and last then answer none without
    // touching the page store.
    std::optional<Page> root;
    if (header) {
        auto page = page_manager->get_page(header->root, hint);
        // The handles go with the arguments on the way out.
        if (!page) return std::unexpected(std::move(page.error()));
        root = std::move(*page);
    }
    return TreeReader(std::move(header), std::move(root), std::move(page_manager),
                      std::move(transaction_guard), hint, layout);
}

std::expected<std::optional<RawValueGuard>, StorageError> TreeReader::get(Bytes key) const {
    if (!cached_root_) return std::nullopt;
    return tree_get(*this, *cached_root_, key);
}

std::expected<std::optional<KeyValueGuards>, StorageError> TreeReader::last() const {
    if (!cached_root_) return std::nullopt;
    auto pair = tree_last(*this, *cached_root_);
    if (!pair) return std::unexpected(std::move(pair.error()));
    return std::move(*pair);
}

std::expected<std::optional<RawValueGuard>, StorageError> tree_get(const TreeReader& reader, const Page& root,
                                                                   Bytes key) {
    const TreeLayout& layout = reader.layout();
    // The memo stays null until the first branch is kept, when make_branch_memo creates it.
    BranchMemo* memo = reader.branch_memo();
    // The page being read is borrowed (the root, a memoised branch) or held;
    // at most one page is held: each child replaces its parent. Borrowing
    // takes no reference, so a visit writes to no cache line other threads
    // share.
    std::span<const std::uint8_t> memory = root.memory();
    std::optional<Page> held;
    std::size_t depth = 0;
    while (node_kind(memory) == NODE_BRANCH) {
        // Counts levels for check_tree_depth, which bounds how deep one walk may go.
        check_tree_depth(++depth);
        const BranchReader branch(memory, layout.key_width());
        const PageNumber child = branch_child(branch, branch.child_index_for_key(key, layout.key));
        if (memo != nullptr) {
            // A memo hit reads the child's bytes straight from the view's own copy, with no shared
            // cache access and no reference taken.
            if (const PageBuffer* kept = memo->find(child)) {
                memory = kept->bytes();
                continue;
            }
        }
        // A miss goes to the shared page store with the reader's hint.
        auto page = reader.page_manager()->get_page(child, reader.read_hint());
        if (!page) return std::unexpected(std::move(page.error()));
        // Only branches go into the memo. The buffer is moved out of page into its slot, so memory
        // must come from the kept copy that put returns.
        if (reader.keeps_branches() && node_kind(page->memory()) == NODE_BRANCH) {
            if (memo == nullptr) memo = &reader.make_branch_memo();
            memory = memo->put(child, std::move(page->buffer)).bytes();
            // Any held parent is released here, since memory now points into the memo.
            held.reset();
        } else {
            held = std::move(*page);
            memory = held->memory();
        }
    }
    const LeafReader leaf(memory, layout.key_width(), layout.value_width);
    const LeafPosition at = leaf.position(key, layout.key);
    // A missing key answers none, and any held leaf is released on return.
    if (!at.found) return std::nullopt;
    const auto range = leaf.value_range(at.index);
    fatal_unless(range.has_value(), "leaf has no value at a found index");
    // The guard takes the leaf over; a leaf root stays shared with the reader.
    Page leaf_page = held ? std::move(*held) : Page{root.page_number, root.buffer};
    return RawValueGuard(AnyPage::read_only(std::move(leaf_page)), range->start, range->size(),
                         layout.value_width);
}

std::expected<KeyValueGuards, StorageError> tree_last(const TreeReader& reader, Page page) {
    const TreeLayout& layout = reader.layout();
    std::size_t depth = 0;
    // At each level the selector picks child num_keys, the rightmost one.
    auto last = descend_to_leaf(
        std::move(page), depth, layout.key_width(), *reader.page_manager(), reader.read_hint(),
        [](const BranchReader& branch) { return branch.num_keys(); }, drop_branch);
    if (!last) return std::unexpected(std::move(last.error()));
    page = std::move(*last);
    const LeafReader leaf(page.memory(), layout.key_width(), layout.value_width);
    // A leaf reached along the rightmost path of a non-empty tree must hold a pair, so an empty
    // leaf is fatal.
    fatal_unless(leaf.num_pairs() > 0, "called `Option::unwrap()` on a `None` value");
    const auto ranges = leaf.entry_ranges(leaf.num_pairs() - 1);
    fatal_unless(ranges.has_value(), "leaf has no pair at its last index");
    // Key and value guards share the leaf. The key guard gets a second handle on the same buffer,
    // and the value guard takes over the original.
    RawValueGuard key(AnyPage::read_only(Page{page.page_number, page.buffer}), ranges->key.start,
                      ranges->key.size(), layout.key_width());
    RawValueGuard value(AnyPage::read_only(std::move(page)), ranges->value.start, ranges->value.size(),
                        layout.value_width);
    return KeyValueGuards{std::move(key), std::move(value)};
}

std::expected<UntypedReadOnlyTable, StorageError> UntypedReadOnlyTable::new_engine(
    std::string name, std::optional<TreeHeader> header, ReadHint hint, TransactionGuardRef transaction_guard,
    std::shared_ptr<TreePages> page_manager, const TreeLayout& layout) {
    auto reader =
        TreeReader::create(std::move(header), hint, transaction_guard, std::move(page_manager), layout);
    if (!reader) return std::unexpected(std::move(reader.error()));
    return UntypedReadOnlyTable{std::move(*reader), std::move(name), std::move(transaction_guard)};
}

// ---- MutableTree --------------------------------------------------------------

MutableTree::MutableTree(std::optional<TreeHeader> root, const TreeLayout& layout,
                         std::shared_ptr<TreePages> mem, TransactionGuardRef transaction_guard,
                         std::shared_ptr<FreedPageList> freed_pages,
                         std::shared_ptr<PageTracker> allocated_pages,
                         std::shared_ptr<MutationFailureFlag> failure)
    : root_(std::move(root)),
      layout_(layout),
      mem_(std::move(mem)),
      transaction_guard_(std::move(transaction_guard)),
      freed_pages_(std::move(freed_pages)),
      allocated_pages_(std::move(allocated_pages)),
      failure_(failure ? std::move(failure) : std::make_shared<MutationFailureFlag>()) {}

// failure_ is never null, because the constructor makes a private flag when none is shared.
std::expected<void, StorageError> MutableTree::check_not_failed() const {
    // A storage failure is sticky in the page store as well; this answer
    // tells the caller the same: close (abort) and start again.
    if (failure_->is_set()) return std::unexpected(StorageError(StorageError::PreviousIo{}));
    return {};
}

std::expected<std::optional<RawValueGuard>, StorageError> MutableTree::insert(Bytes key, Bytes value) {
    if (auto ok = check_not_failed(); !ok) return std::unexpected(std::move(ok.error()));
    // The freed list stays locked for the whole change; a poisoned lock is
    // fatal. The mutator and the written value's page are released before it.
    auto freed = freed_pages_->mutex.lock();
    TreeMutator mutator(root_, mem_, freed_pages_->pages, allocated_pages_, true, layout_);
    auto result = note_failure(mutator.insert(key, value));
    if (!result) return std::unexpected(std::move(result.error()));
    // Only the replaced value is returned, and it is none when the key was new.
    return std::move(result->old_value);
}

std::expected<void, StorageError> MutableTree::insert_inplace(Bytes key, Bytes value) {
    if (auto ok = check_not_failed(); !ok) return ok;
    // A throw-away freed list and a closed tracker: the overwrite may neither
    // free nor allocate.
    std::vector<PageNumber> fake_freed_pages;
    auto closed_tracker = std::make_shared<PageTracker>(PageTracker::Closed{});
    TreeMutator mutator(root_, mem_, fake_freed_pages, std::move(closed_tracker), true, layout_);
    auto done = note_failure(mutator.insert_inplace(key, value));
    if (!done) return done;
    // An in-place overwrite must not free pages, so any entry in the throw-away list is fatal.
    fatal_unless(fake_freed_pages.empty(), "assertion failed: fake_freed_pages.is_empty()");
    return {};
}

std::expected<ValueGuardMut, StorageError> MutableTree::insert_reserve(Bytes key, std::size_t value_length) {
    if (auto ok = check_not_failed(); !ok) return std::unexpected(std::move(ok.error()));
    // A value shorter than eight bytes is fatal, because the reserved value must hold at least the
    // leading u64.
    fatal_unless(value_length >= 8, "assertion failed: data.len() >= 8");
    auto freed = freed_pages_->mutex.lock();
    // Zero bytes, the first eight of them the u64 0.
    const std::vector<std::uint8_t> zeros(value_length, 0);
    TreeMutator mutator(root_, mem_, freed_pages_->pages, allocated_pages_, true, layout_);
    auto result = note_failure(mutator.insert(key, zeros));
    if (!result) return std::unexpected(std::move(result.error()));
    // The replaced value's guard is dropped before the writable guard goes back; the caller fills
    // the reserved bytes through that guard.
    result->old_value.reset();
    return std::move(result->written);
}

std::expected<TreeReader, StorageError> MutableTree::reader() const {
    // Each read builds a new reader over the current root_ with the MaybeDirty hint, so it sees
    // this tree's latest changes.
    return TreeReader::create(root_, ReadHint::MaybeDirty, transaction_guard_, mem_, layout_);
}

std::expected<std::optional<RawValueGuard>, StorageError> MutableTree::get(Bytes key) const {
    // An empty tree answers none without building a reader.
    if (!root_) return std::nullopt;
    auto tree = reader();
    if (!tree) return std::unexpected(std::move(tree.error()));
    return tree->get(key);
}

std::expected<std::optional<KeyValueGuards>, StorageError> MutableTree::last() const {
    if (!root_) return std::nullopt;
    auto tree = reader();
    if (!tree) return std::unexpected(std::move(tree.error()));
    return tree->last();
}

namespace {

// Range iterators take only the root page number, and an empty tree gives none.
std::optional<PageNumber> root_page(const std::optional<TreeHeader>& root) {
    if (!root) return std::nullopt;
    return root->root;
}

}  // namespace

std::expected<RangeIter, StorageError> MutableTree::range_full() const {
    return RangeIter::new_full(root_page(root_), layout_, mem_, ReadHint::MaybeDirty);
}

std::expected<RangeIter, StorageError> MutableTree::range_between(Bytes start, Bytes end) const {
    return RangeIter::new_between(start, end, root_page(root_), layout_, mem_, ReadHint::MaybeDirty);
}

std::expected<RangeIter, StorageError> MutableTree::range_upto(Bytes end) const {
    return RangeIter::new_upto(end, root_page(root_), layout_, mem_, ReadHint::MaybeDirty);
}

}  // namespace tarvek::engine
