#pragma once

// Copy-on-write changes of one B-tree inside a write transaction.
//
// A TreeMutator is the context of one change: the tree's root slot, the page
// manager, the list of replaced pages that may only be released after the
// commit, the tree's allocated-pages tracker and whether pages this
// transaction wrote may be edited in place (and freed at once when replaced).
//
// An insert descends from the root to the key's leaf. A page the running
// transaction allocated is edited in place where the change fits; any other
// page on the path is copied, and the copy replaces it in its parent. Every
// page written or edited is recorded in its parent (or the root slot) with
// CHECKSUM_PENDING until checksum finalisation computes the real checksum.
//
// Removal (the mirror image with merges) joins this class: it uses the same
// context and the same page-free hook.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/page_store/page_buffer.hpp"
#include "engine/tree_store/tree_layout.hpp"
#include "engine/tree_store/tree_pages.hpp"
#include "engine/tree_store/value_guard.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/page_number.hpp"
#include "engine/vocabulary/page_tracker.hpp"
#include "engine/vocabulary/tree_header.hpp"
#include "engine/vocabulary/types.hpp"
#include "engine/vocabulary/xxh3.hpp"

namespace tarvek::engine {

// A value just stored, with its leaf still checked out for writing: the
// holder may fill the value in place. Reading the tree while it lives is a
// fatal assertion (the leaf is out of the write buffer), so drop it first.
class WritableValueGuard {
public:
    WritableValueGuard(WritablePage page, std::size_t offset, std::size_t length) noexcept
        : page_(std::move(page)), offset_(offset), length_(length) {}

    const WritablePage& page() const noexcept { return page_; }
    std::size_t offset() const noexcept { return offset_; }
    std::size_t length() const noexcept { return length_; }

    Bytes value() const noexcept { return page_.memory().subspan(offset_, length_); }
    std::span<std::uint8_t> value_mut() { return page_.memory_mut().subspan(offset_, length_); }

private:
    WritablePage page_;
    std::size_t offset_;
    std::size_t length_;
};

struct DeleteOutcome;  // btree_mutator_delete.hpp
struct ChildReplacement;
class BranchAssembler;  // node_assembler.hpp
class BranchReader;     // branch_reader.hpp
class LeafReader;       // leaf_reader.hpp
struct LeafPosition;

// What an insert into one subtree reports to the level above.
struct InsertOutcome {
    // After a split: the key between the two nodes (every key of the first is
    // <= it, every key of the second is greater) and the second node.
    struct Sibling {
        std::vector<std::uint8_t> separator;
        PageNumber page;
        PageChecksum checksum;
    };

    // The node now standing in the subtree's place (the first of two after a
    // split) and the checksum its parent must record for it.
    PageNumber page;
    PageChecksum checksum;
    std::optional<Sibling> sibling;
    // The value the key held before; none for a new key.
    std::optional<RawValueGuard> old_value;
    WritableValueGuard written;
};

// The result of an insert at the root.
struct InsertResult {
    std::optional<RawValueGuard> old_value;
    WritableValueGuard written;
};

class TreeMutator {
public:
    // `root`, `freed` and `allocated_pages` are borrowed for the mutator's
    // life; the caller holds `freed` exclusively meanwhile.
    TreeMutator(std::optional<TreeHeader>& root, std::shared_ptr<TreePages> mem,
                std::vector<PageNumber>& freed, std::shared_ptr<PageTracker> allocated_pages,
                bool modify_uncommitted, const TreeLayout& layout) noexcept
        : root_(root),
          mem_(std::move(mem)),
          freed_(freed),
          allocated_pages_(std::move(allocated_pages)),
          modify_uncommitted_(modify_uncommitted),
          layout_(layout) {}

    // Stores the pair, replacing the value of an existing key. On an error
    // the root slot is unchanged.
    std::expected<InsertResult, StorageError> insert(Bytes key, Bytes value);

    // Overwrites the value of an existing key where it lies, in pages this
    // transaction wrote, with a value no longer than the old one. Allocates
    // and frees nothing; marks the checksums on the path pending.
    std::expected<void, StorageError> insert_inplace(Bytes key, Bytes value);

    // Removes the key and gives the removed value, none when the key was
    // absent. A value removed in place stays in its leaf, checked out, until
    // its guard is released; nothing may touch the tree before that. On an
    // error the root slot is unchanged.
    std::expected<std::optional<RawValueGuard>, StorageError> remove(Bytes key);

    // The hook through which a step gives up a page it replaced and no longer
    // references: freed at once when this transaction allocated it (and
    // in-place changes are allowed), else listed for release after commit.
    void free_page(PageNumber page);

    bool modify_uncommitted() const noexcept { return modify_uncommitted_; }
    const TreeLayout& layout() const noexcept { return layout_; }

private:
    std::expected<InsertOutcome, StorageError> insert_into_subtree(Page page, PageChecksum checksum,
                                                                   Bytes key, Bytes value);
    std::expected<InsertOutcome, StorageError> insert_into_leaf(Page page, PageChecksum checksum, Bytes key,
                                                                Bytes value);
    // insert_into_leaf's three ways: a leaf of its own beside a leaf holding
    // one large pair, a value replaced where it lies, a leaf rebuilt (and
    // split when it no longer fits its page; `in_place`: the old leaf may be
    // freed at once).
    std::expected<InsertOutcome, StorageError> insert_beside_large_pair(PageNumber number,
                                                                        PageChecksum checksum,
                                                                        const LeafReader& leaf,
                                                                        std::size_t index, Bytes key,
                                                                        Bytes value);
    std::expected<InsertOutcome, StorageError> replace_value_in_place(Page page, const LeafReader& leaf,
                                                                      std::size_t index, Bytes value);
    std::expected<InsertOutcome, StorageError> rebuild_leaf(Page page, const LeafReader& leaf,
                                                            LeafPosition at, Bytes key, Bytes value,
                                                            bool in_place);
    std::expected<InsertOutcome, StorageError> insert_into_branch(Page page, PageChecksum checksum, Bytes key,
                                                                  Bytes value);
    // One level of a remove: what became of this subtree. The leaf step puts
    // the removed value's guard in `removed` (left empty when the key is
    // absent), from where the root step hands it out without moving it
    // through every level.
    std::expected<DeleteOutcome, StorageError> remove_from_subtree(Page page, PageChecksum checksum, Bytes key,
                                                                   std::optional<RawValueGuard>& removed);
    std::expected<DeleteOutcome, StorageError> remove_from_leaf(Page page, PageChecksum checksum, Bytes key,
                                                                std::optional<RawValueGuard>& removed);
    std::expected<DeleteOutcome, StorageError> remove_from_branch(Page page, PageChecksum checksum, Bytes key,
                                                                  std::optional<RawValueGuard>& removed);
    // What a branch does when its child `index` changed under a remove: a
    // child on a new page or with a new checksum is recorded (in place when
    // the branch may be edited, else in a copy; gives the branch's page); an
    // emptied child is dropped; an underfull leaf or an underfull or
    // collapsed branch is merged with its neighbour into `out`.
    std::expected<PageNumber, StorageError> rewrite_child(Page page, std::size_t index, PageNumber child,
                                                          PageChecksum child_checksum);
    std::expected<DeleteOutcome, StorageError> rebuild_branch(Page page, std::size_t index,
                                                              const DeleteOutcome& below);
    std::expected<void, StorageError> merge_leaf(const BranchReader& branch, std::size_t index,
                                                 const PageBuffer& leaf, std::size_t removed_index,
                                                 ChildReplacement& out, std::optional<Page>& merged_neighbour);
    template <class Small>
    std::expected<void, StorageError> merge_branch(const BranchReader& branch, std::size_t index,
                                                   const Small& small, ChildReplacement& out,
                                                   std::optional<Page>& merged_neighbour);
    std::expected<void, StorageError> overwrite_in_subtree(WritablePage page, Bytes key, Bytes value);

    // One step of the recursive descent of insert and remove: the child of
    // branch `page` whose subtree holds `key`, its index and the checksum the
    // branch records for it.
    struct ChildOnPath {
        std::size_t index;
        PageNumber page;
        PageChecksum checksum;
    };
    ChildOnPath child_on_path(const Page& page, Bytes key) const;

    // Whether `page` may be edited in place and freed at once.
    bool may_edit(PageNumber page) const { return modify_uncommitted_ && mem_->uncommitted(page); }
    // Frees a page this transaction allocated right now.
    void free_now(PageNumber page);
    // A new run for a node of `size` bytes, recorded among the tree's
    // allocated pages (as the node assemblers do).
    std::expected<WritablePage, StorageError> allocate_node(std::size_t size);

    std::optional<TreeHeader>& root_;
    std::shared_ptr<TreePages> mem_;
    std::vector<PageNumber>& freed_;
    std::shared_ptr<PageTracker> allocated_pages_;
    bool modify_uncommitted_;
    TreeLayout layout_;
    // Levels of the recursive descent under way.
    std::size_t depth_ = 0;
};

}  // namespace tarvek::engine
