/*
 * Inserts a key and value into a copy-on-write B-tree, and overwrites existing values in pages the
 * running transaction wrote. The insert goes down recursively from the root slot to the key's
 * leaf. Each level hands an InsertOutcome up to its parent: the node now in its place, that node's
 * checksum, a possible split sibling, the old value and a guard on the newly written value. The
 * parent then keeps its slot, rewrites it in place, or builds a copy of itself. Replaced pages go
 * either through free_page or free_now, or straight onto the freed_ list. New pages are recorded
 * in the shared allocated-pages tracker, and root_ is assigned only after every fallible step has
 * succeeded.
 */
#include "engine/tree_store/btree_mutator.hpp"

#include <limits>
#include <utility>

#include "base/fatal.hpp"
#include "engine/tree_store/branch_editor.hpp"
#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/btree_node.hpp"
#include "engine/tree_store/leaf_editor.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/node_assembler.hpp"

namespace tarvek::engine {

namespace {

// Copies the viewed bytes into an owned vector, so a separator or old value stays valid after the
// page it was read from is released or freed.
std::vector<std::uint8_t> owned_copy(Bytes bytes) {
    return {bytes.begin(), bytes.end()};
}

// Where value i of a leaf begins.
std::size_t value_start_in(Bytes page, const TreeLayout& layout, std::size_t i) {
    // A fresh LeafReader is built on each call, so the offset reflects the page as it is after an
    // edit or rebuild; a missing index is fatal rather than a StorageError.
    const auto start = LeafReader(page, layout.key_width(), layout.value_width).value_start(i);
    fatal_unless(start.has_value(), "leaf has no value at this index");
    return *start;
}

}  // namespace

// ---- root step --------------------------------------------------------------

std::expected<InsertResult, StorageError> TreeMutator::insert(Bytes key, Bytes value) {
    if (!root_) {
        // An empty tree gets a leaf with just this pair, without any read.
        LeafAssembler leaf(1, layout_.key_width(), layout_.value_width, *mem_, *allocated_pages_);
        leaf.push(key, value);
        auto built = std::move(leaf).build();
        if (!built) return std::unexpected(std::move(built.error()));
        const PageNumber number = built->page_number();
        const std::size_t start = value_start_in(built->memory(), layout_, 0);
        // The new root is a single leaf holding one pair, so the tree length starts at 1; its
        // checksum stays pending until finalisation.
        root_ = TreeHeader{number, CHECKSUM_PENDING, 1};
        return InsertResult{std::nullopt, WritableValueGuard(std::move(*built), start, value.size())};
    }

    auto page = mem_->get_page(root_->root, ReadHint::MaybeDirty);
    if (!page) return std::unexpected(std::move(page.error()));
    auto outcome = insert_into_subtree(std::move(*page), root_->checksum, key, value);
    if (!outcome) return std::unexpected(std::move(outcome.error()));

    // Length counts pairs: replacing a key leaves it unchanged, while a new key adds one (for
    // example 5 becomes 6).
    const std::uint64_t length = root_->length + (outcome->old_value ? 0 : 1);
    if (outcome->sibling) {
        // The root split: the tree grows one level.
        BranchAssembler branch(2, layout_.key_width(), *mem_, *allocated_pages_);
        // The old root's replacement becomes child 0 and the split sibling becomes child 1, with
        // the sibling's separator between them.
        branch.push_child(outcome->page, outcome->checksum);
        branch.push_key(outcome->sibling->separator);
        branch.push_child(outcome->sibling->page, outcome->sibling->checksum);
        auto built = std::move(branch).build();
        if (!built) return std::unexpected(std::move(built.error()));
        // root_ is written only here and below, after every fallible call has returned, so an
        // error leaves the root slot untouched.
        root_ = TreeHeader{built->page_number(), CHECKSUM_PENDING, length};
    } else {
        root_ = TreeHeader{outcome->page, outcome->checksum, length};
    }
    return InsertResult{std::move(outcome->old_value), std::move(outcome->written)};
}

std::expected<void, StorageError> TreeMutator::insert_inplace(Bytes key, Bytes value) {
    // Fatal preconditions: in-place edits must be allowed, the tree must not be empty, and the
    // root must have been allocated by this transaction.
    fatal_unless(modify_uncommitted_, "assertion failed: self.modify_uncommitted");
    if (!root_) fatal("Key not found (tree is empty)");
    fatal_unless(mem_->uncommitted(root_->root),
                 "assertion failed: self.mem.uncommitted(page.get_page_number())");
    auto page = mem_->get_page_mut(root_->root);
    if (!page) return std::unexpected(std::move(page.error()));
    // If the descent fails, the root checksum is not marked pending.
    if (auto done = overwrite_in_subtree(std::move(*page), key, value); !done) return done;
    // The leaf bytes under the root changed, so the root's recorded checksum can no longer be
    // trusted.
    root_->checksum = CHECKSUM_PENDING;
    return {};
}

void TreeMutator::free_page(PageNumber page) {
    // The page is freed at once only if mem_ accepts it as uncommitted while the tracker lock is
    // held; otherwise it waits in freed_ until after commit.
    if (modify_uncommitted_) {
        auto tracker = allocated_pages_->lock();
        if (!mem_->free_if_uncommitted(page, tracker)) freed_.push_back(page);
        return;
    }
    freed_.push_back(page);
}

// Frees unconditionally; callers use this only for pages that may_edit approved.
void TreeMutator::free_now(PageNumber page) {
    auto tracker = allocated_pages_->lock();
    mem_->free(page, tracker);
}

std::expected<WritablePage, StorageError> TreeMutator::allocate_node(std::size_t size) {
    // The tracker lock is taken before allocating and held until the page is recorded, so
    // allocation and record happen under one lock.
    PageTracker::Locked tracker = allocated_pages_->lock();
    std::expected<WritablePage, StorageError> page = mem_->allocate(size);
    if (page) tracker.record(page->page_number());
    return page;
}

// ---- recursive insert -----------------------------------------------------

std::expected<InsertOutcome, StorageError> TreeMutator::insert_into_subtree(Page page, PageChecksum checksum,
                                                                            Bytes key, Bytes value) {
    // A DescentLevel bound to depth_ is held for each level; the node-kind byte selects the leaf
    // or branch step.
    const DescentLevel level(depth_);
    if (node_kind(page.memory()) == NODE_LEAF) return insert_into_leaf(std::move(page), checksum, key, value);
    return insert_into_branch(std::move(page), checksum, key, value);
}

std::expected<InsertOutcome, StorageError> TreeMutator::insert_into_leaf(Page page, PageChecksum checksum,
                                                                         Bytes key, Bytes value) {
    const FixedWidth kw = layout_.key_width();
    const FixedWidth vw = layout_.value_width;
    const PageNumber number = page.page_number;
    const LeafReader leaf(page.memory(), kw, vw);
    const std::size_t n = leaf.num_pairs();
    // at.index is where the key is or would go, and at.found tells whether it is already present.
    const LeafPosition at = leaf.position(key, layout_.key);
    const std::size_t i = at.index;

    // A leaf holding one pair of a page or more is never copied to add
    // another key: the new pair gets a leaf of its own beside it.
    if (n == 1 && !at.found && leaf.total_length() >= mem_->get_page_size()) {
        // The new pair gets its own one-pair leaf, so the large leaf is never copied.
        return insert_beside_large_pair(number, checksum, leaf, i, key, value);
    }

    // Computed once: this decides both the in-place paths below and whether rebuild_leaf frees the
    // old leaf at once.
    const bool in_place = may_edit(number);
    if (in_place) {
        // A found key is replaced where it lies only if the new value fits the old slot; otherwise
        // the leaf is rebuilt.
        if (at.found && leaf_value_fits_in_place(page.memory(), kw, vw, i, value.size())) {
            return replace_value_in_place(std::move(page), leaf, i, value);
        }
        // A new pair goes in place into a one-page leaf, or at the end of a
        // larger one, when the leaf has room for it.
        const std::size_t free_bytes = page.memory().size() - leaf.total_length();
        // Bytes a new pair needs: key and value, plus 4 for each side without a fixed width. For
        // example, a variable 3-byte key with a fixed 8-byte value needs 3 + 8 + 4 = 15.
        const std::size_t required = key.size() + value.size() + (kw ? 0 : 4) + (vw ? 0 : 4);
        // In-place insertion requires a new key that goes into a single-page leaf or is appended
        // at the end, a pair count that stays within 16 bits, and free bytes for the pair.
        if (!at.found && (number.page_order == 0 || i == n) &&
            n < std::numeric_limits<std::uint16_t>::max() && required <= free_bytes) {
            // The read view is dropped before checking the page out for writing, so only the
            // writable handle refers to it.
            page = Page{};
            auto writable = mem_->get_page_mut(number);
            if (!writable) return std::unexpected(std::move(writable.error()));
            LeafEditor(writable->memory_mut(), kw, vw).insert(i, key, value);
            const std::size_t start = value_start_in(writable->memory(), layout_, i);
            // The page number is unchanged, but the contents changed, so the parent must record a
            // pending checksum for it.
            return InsertOutcome{number, CHECKSUM_PENDING, std::nullopt, std::nullopt,
                                 WritableValueGuard(std::move(*writable), start, value.size())};
        }
    }
    // Any other case copies the leaf: a new key into a full leaf, a grown value, or a page that
    // may not be edited.
    return rebuild_leaf(std::move(page), leaf, at, key, value, in_place);
}

std::expected<InsertOutcome, StorageError> TreeMutator::insert_beside_large_pair(PageNumber number,
                                                                                 PageChecksum checksum,
                                                                                 const LeafReader& leaf,
                                                                                 std::size_t index, Bytes key,
                                                                                 Bytes value) {
    // The new pair is stored in a fresh leaf; the large leaf is left untouched and keeps its
    // recorded checksum.
    LeafAssembler single(1, layout_.key_width(), layout_.value_width, *mem_, *allocated_pages_);
    single.push(key, value);
    auto built = std::move(single).build();
    if (!built) return std::unexpected(std::move(built.error()));
    const PageNumber fresh = built->page_number();
    const std::size_t start = value_start_in(built->memory(), layout_, 0);
    WritableValueGuard written(std::move(*built), start, value.size());
    // Index 1 means the new key sorts after the lone pair: the old leaf stays first with its own
    // key as separator. Index 0 puts the fresh leaf first, with the new key as separator.
    if (index == 1) {
        return InsertOutcome{number, checksum,
                             InsertOutcome::Sibling{owned_copy(leaf.key_at(0)), fresh, CHECKSUM_PENDING},
                             std::nullopt, std::move(written)};
    }
    return InsertOutcome{fresh, CHECKSUM_PENDING, InsertOutcome::Sibling{owned_copy(key), number, checksum},
                         std::nullopt, std::move(written)};
}

std::expected<InsertOutcome, StorageError> TreeMutator::replace_value_in_place(Page page,
                                                                               const LeafReader& leaf,
                                                                               std::size_t index,
                                                                               Bytes value) {
    const FixedWidth vw = layout_.value_width;
    const PageNumber number = page.page_number;
    // The old bytes are copied out first: the leaf is edited where it lies.
    const auto old = leaf.value_range(index);
    fatal_unless(old.has_value(), "leaf has no value at a found index");
    // The old value is copied before the edit, because replace_value overwrites those bytes in the
    // same page.
    auto copy = owned_copy(page.memory().subspan(old->start, old->size()));
    const std::size_t old_length = copy.size();
    page = Page{};
    auto writable = mem_->get_page_mut(number);
    if (!writable) return std::unexpected(std::move(writable.error()));
    LeafEditor(writable->memory_mut(), layout_.key_width(), vw).replace_value(index, value);
    const std::size_t start = value_start_in(writable->memory(), layout_, index);
    // The old-value guard owns its copy, so it reads from offset 0 for the copied length.
    return InsertOutcome{number, CHECKSUM_PENDING, std::nullopt,
                         RawValueGuard(AnyPage::owned(std::move(copy)), 0, old_length, vw),
                         WritableValueGuard(std::move(*writable), start, value.size())};
}

std::expected<InsertOutcome, StorageError> TreeMutator::rebuild_leaf(Page page, const LeafReader& leaf,
                                                                     LeafPosition at, Bytes key, Bytes value,
                                                                     bool in_place) {
    const FixedWidth kw = layout_.key_width();
    const FixedWidth vw = layout_.value_width;
    const PageNumber number = page.page_number;
    const std::size_t n = leaf.num_pairs();
    const std::size_t i = at.index;

    // The old pairs with the new one at index i, replacing an old pair of
    // the same key.
    LeafAssembler rebuilt(n + 1, kw, vw, *mem_, *allocated_pages_);
    // Pushes the old pairs with the new pair inserted at index i. For example, with n=3 and i=1 a
    // new key gives old0, new, old1, old2, while a found key gives old0, new, old2.
    for (std::size_t j = 0; j < n; ++j) {
        if (j == i) {
            rebuilt.push(key, value);
            if (at.found) continue;
        }
        const auto entry = leaf.entry(j);
        fatal_unless(entry.has_value(), "leaf has no pair at this index");
        rebuilt.push(entry->key, entry->value);
    }
    // When i == n the loop never reached index i, so the new pair is appended last.
    if (i == n) rebuilt.push(key, value);

    std::optional<WritableValueGuard> written;
    PageNumber first_page;
    std::optional<InsertOutcome::Sibling> sibling;
    if (rebuilt.needs_split()) {
        auto built = std::move(rebuilt).build_split();
        if (!built) return std::unexpected(std::move(built.error()));
        first_page = built->left.page_number();
        // d is the number of pairs that landed in the left node. The new pair is at i in the left
        // node if i < d, else at i - d in the right node; for example, a 3/2 split with i=4 puts
        // it at index 1 on the right.
        const std::size_t d = LeafReader(built->left.memory(), kw, vw).num_pairs();
        sibling = InsertOutcome::Sibling{owned_copy(built->separator), built->right.page_number(),
                                         CHECKSUM_PENDING};
        if (i < d) {
            const std::size_t start = value_start_in(built->left.memory(), layout_, i);
            written.emplace(std::move(built->left), start, value.size());
        } else {
            const std::size_t start = value_start_in(built->right.memory(), layout_, i - d);
            written.emplace(std::move(built->right), start, value.size());
        }
    } else {
        auto built = std::move(rebuilt).build();
        if (!built) return std::unexpected(std::move(built.error()));
        first_page = built->page_number();
        const std::size_t start = value_start_in(built->memory(), layout_, i);
        written.emplace(std::move(*built), start, value.size());
    }

    // The replacement exists; now give the old leaf up.
    std::optional<RawValueGuard> old_value;
    if (at.found) {
        const auto old = leaf.value_range(i);
        fatal_unless(old.has_value(), "leaf has no value at a found index");
        if (in_place) {
            // Freed at once; the guard keeps the bytes, which nothing writes
            // again even if the page number is handed out anew.
            PageBuffer kept = page.buffer;
            page = Page{};
            free_now(number);
            old_value.emplace(AnyPage::detached(std::move(kept)), old->start, old->size(), vw);
        } else {
            // The page cannot be freed yet, so it is listed for release after commit while the
            // read-only guard still reads the old value from it.
            freed_.push_back(number);
            old_value.emplace(AnyPage::read_only(std::move(page)), old->start, old->size(), vw);
        }
    } else {
        // A new key leaves no old value to keep, so the view is dropped and free_page decides
        // between freeing at once and deferring.
        page = Page{};
        free_page(number);
    }
    // The first (or only) new node is reported with a pending checksum; a split also hands its
    // sibling up for the parent to insert.
    return InsertOutcome{first_page, CHECKSUM_PENDING, std::move(sibling), std::move(old_value),
                         std::move(*written)};
}

TreeMutator::ChildOnPath TreeMutator::child_on_path(const Page& page, Bytes key) const {
    const BranchReader branch(page.memory(), layout_.key_width());
    const ChildRef found = branch.child_for_key(key, layout_.key);
    // The checksum this branch stores for the child is what the child's step compares against to
    // detect that nothing changed.
    return ChildOnPath{found.index, found.page, branch.child_checksum(found.index)};
}

std::expected<InsertOutcome, StorageError> TreeMutator::insert_into_branch(Page page, PageChecksum checksum,
                                                                           Bytes key, Bytes value) {
    const PageNumber number = page.page_number;
    const auto [c, child_number, child_checksum] = child_on_path(page, key);
    auto child = mem_->get_page(child_number, ReadHint::MaybeDirty);
    if (!child) return std::unexpected(std::move(child.error()));
    auto below = insert_into_subtree(std::move(*child), child_checksum, key, value);
    if (!below) return std::unexpected(std::move(below.error()));

    // The child kept its page and its recorded checksum: nothing to write here.
    if (!below->sibling && below->page == child_number && below->checksum == child_checksum) {
        // This branch's own page and checksum are reported up, so every level above also finds
        // nothing to rewrite; the guards pass through unchanged.
        below->page = number;
        below->checksum = checksum;
        return below;
    }

    // A child that moved or changed checksum without splitting is recorded by rewriting slot c of
    // an editable branch; this branch's checksum then becomes pending.
    if (!below->sibling && may_edit(number)) {
        page = Page{};
        auto writable = mem_->get_page_mut(number);
        if (!writable) return std::unexpected(std::move(writable.error()));
        BranchEditor(writable->memory_mut()).write_child(c, below->page, below->checksum);
        below->page = number;
        below->checksum = CHECKSUM_PENDING;
        return below;
    }

    // Rebuild this branch with the child's outcome in place of child c.
    const BranchReader branch(page.memory(), layout_.key_width());
    const std::size_t k = branch.num_keys();
    // This capacity covers the k+1 existing children plus one sibling from a split below.
    BranchAssembler rebuilt(k + 2, layout_.key_width(), *mem_, *allocated_pages_);
    // Key x-1 precedes child x. For example, with k=2, c=1 and a sibling, the rebuilt branch is
    // old0, key0, new child, separator, sibling, key1, old2.
    for (std::size_t x = 0; x <= k; ++x) {
        if (x > 0) {
            const auto separator = branch.key_at(x - 1);
            if (!separator) fatal("internal error: entered unreachable code");
            rebuilt.push_key(*separator);
        }
        if (x == c) {
            rebuilt.push_child(below->page, below->checksum);
            if (below->sibling) {
                rebuilt.push_key(below->sibling->separator);
                rebuilt.push_child(below->sibling->page, below->sibling->checksum);
            }
        } else {
            rebuilt.push_child(branch_child(branch, x), branch.child_checksum(x));
        }
    }

    PageNumber first_page;
    std::optional<InsertOutcome::Sibling> sibling;
    // An overfull branch splits in turn, and its separator and right half go up to the next level.
    if (rebuilt.needs_split()) {
        auto built = std::move(rebuilt).build_split();
        if (!built) return std::unexpected(std::move(built.error()));
        first_page = built->left.page_number();
        sibling = InsertOutcome::Sibling{owned_copy(built->separator), built->right.page_number(),
                                         CHECKSUM_PENDING};
    } else {
        auto built = std::move(rebuilt).build();
        if (!built) return std::unexpected(std::move(built.error()));
        first_page = built->page_number();
    }
    page = Page{};
    // The old branch is given up only after its replacement was built, so a failed build leaves it
    // referenced and intact.
    free_page(number);
    return InsertOutcome{first_page, CHECKSUM_PENDING, std::move(sibling), std::move(below->old_value),
                         std::move(below->written)};
}

// ---- in-place overwrite ---------------------------------------------------

std::expected<void, StorageError> TreeMutator::overwrite_in_subtree(WritablePage page, Bytes key,
                                                                    Bytes value) {
    const DescentLevel level(depth_);
    const FixedWidth kw = layout_.key_width();
    if (node_kind(page.memory()) == NODE_LEAF) {
        const FixedWidth vw = layout_.value_width;
        const LeafReader leaf(page.memory(), kw, vw);
        const LeafPosition at = leaf.position(key, layout_.key);
        // Fatal preconditions: the key is present, and the new value is no longer than the old
        // one, so the leaf never grows.
        fatal_unless(at.found, "assertion failed: found");
        const auto old = leaf.value_range(at.index);
        fatal_unless(old.has_value(), "leaf has no value at a found index");
        fatal_unless(value.size() <= old->size(), "assertion failed: value.len() <= old_len");
        // The page is already checked out for writing, so the value is edited where it lies, with
        // no copy and no allocation.
        LeafEditor(page.memory_mut(), kw, vw).replace_value(at.index, value);
        return {};
    }
    const auto found = BranchReader(page.memory(), kw).child_for_key(key, layout_.key);
    // Every node on the path must be uncommitted, or writing to it would change a page an earlier
    // commit still refers to.
    fatal_unless(mem_->uncommitted(found.page),
                 "assertion failed: self.mem.uncommitted(page.get_page_number())");
    auto child = mem_->get_page_mut(found.page);
    if (!child) return std::unexpected(std::move(child.error()));
    if (auto done = overwrite_in_subtree(std::move(*child), key, value); !done) return done;
    // The child keeps its page number; only its slot's checksum is set pending, after the child's
    // own edit has succeeded.
    BranchEditor(page.memory_mut()).write_child(found.index, found.page, CHECKSUM_PENDING);
    return {};
}

}  // namespace tarvek::engine
