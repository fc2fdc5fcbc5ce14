#pragma once

// The handles of one B-tree.
//
//   TreeReader   a read-only view of a tree as it stood when the view was
//                made: its root record and root page, and the handles that
//                keep the pages and the transaction alive. Point lookups
//                (tree_get) and the greatest pair (tree_last) run on it. A
//                view of a committed snapshot keeps the branch pages its
//                lookups visit (BranchMemo); like its transaction, it is used
//                by one thread at a time.
//   MutableTree  the writable handle of one tree inside a write transaction:
//                owns the root slot, shares the transaction's freed-pages
//                list, allocated-pages tracker and failure flag, and runs
//                every change through a TreeMutator.
//
// Lookups copy nothing: a found value comes back as a RawValueGuard over the
// cached leaf page.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/poisonable_mutex.hpp"
#include "engine/page_store/page_buffer.hpp"
#include "engine/tree_store/branch_memo.hpp"
#include "engine/tree_store/btree_iters.hpp"
#include "engine/tree_store/btree_mutator.hpp"
#include "engine/tree_store/tree_layout.hpp"
#include "engine/tree_store/tree_pages.hpp"
#include "engine/tree_store/value_guard.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/tree_header.hpp"
#include "engine/vocabulary/types.hpp"

namespace tarvek::engine {

// The registration of one transaction (defined by the transaction layer). A
// tree handle holds a reference so that the pages it may still visit stay
// registered as in use.
class TransactionGuard;
using TransactionGuardRef = std::shared_ptr<TransactionGuard>;

// A write transaction's list of pages replaced by its changes, to be released
// only after the commit. Every tree of one transaction's namespace shares it.
struct FreedPageList {
    PoisonableMutex mutex;
    std::vector<PageNumber> pages;
};

// Set by the first change of a write transaction that failed part-way. Such a
// change may already have freed or listed pages that the unchanged root still
// reaches, so from then on every tree of the transaction refuses changes and
// the transaction may only be aborted, never committed.
class MutationFailureFlag {
public:
    void set() noexcept { failed_.store(true, std::memory_order_release); }
    bool is_set() const noexcept { return failed_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> failed_{false};
};

// A key guard and a value guard over the same leaf.
struct KeyValueGuards {
    RawValueGuard key;
    RawValueGuard value;
};

class TreeReader {
public:
    // Reads and keeps the root page when the tree is not empty. On a failed
    // read both handles are released before the error is returned.
    static std::expected<TreeReader, StorageError> create(std::optional<TreeHeader> header, ReadHint hint,
                                                          TransactionGuardRef transaction_guard,
                                                          std::shared_ptr<TreePages> page_manager,
                                                          const TreeLayout& layout);

    const std::optional<TreeHeader>& header() const noexcept { return header_; }
    const std::optional<Page>& cached_root() const noexcept { return cached_root_; }
    ReadHint read_hint() const noexcept { return read_hint_; }
    const TreeLayout& layout() const noexcept { return layout_; }
    const std::shared_ptr<TreePages>& page_manager() const noexcept { return page_manager_; }
    const TransactionGuardRef& transaction_guard() const noexcept { return transaction_guard_; }

    // The value stored under `key`; an empty tree answers none without a read.
    std::expected<std::optional<RawValueGuard>, StorageError> get(Bytes key) const;
    // The pair with the greatest key; none for an empty tree.
    std::expected<std::optional<KeyValueGuards>, StorageError> last() const;

    // The memo of visited branch pages, made when the first branch below
    // the root is kept; a view whose pages may still change (one inside a
    // write transaction) keeps none.
    bool keeps_branches() const noexcept { return read_hint_ == ReadHint::Clean; }
    BranchMemo* branch_memo() const noexcept { return memo_.get(); }
    BranchMemo& make_branch_memo() const {
        if (!memo_) memo_ = std::make_unique<BranchMemo>();
        return *memo_;
    }

private:
    TreeReader(std::optional<TreeHeader> header, std::optional<Page> cached_root,
               std::shared_ptr<TreePages> page_manager, TransactionGuardRef transaction_guard, ReadHint hint,
               const TreeLayout& layout)
        : transaction_guard_(std::move(transaction_guard)),
          page_manager_(std::move(page_manager)),
          header_(std::move(header)),
          cached_root_(std::move(cached_root)),
          read_hint_(hint),
          layout_(layout) {}

    // Released in reverse: the memoised and root pages, the page manager,
    // the transaction.
    TransactionGuardRef transaction_guard_;
    std::shared_ptr<TreePages> page_manager_;
    std::optional<TreeHeader> header_;
    std::optional<Page> cached_root_;
    ReadHint read_hint_;
    TreeLayout layout_;
    mutable std::unique_ptr<BranchMemo> memo_;
};

// The value stored under `key` in the subtree rooted at `page` (borrowed),
// walking through the reader's branch memo where it has one.
std::expected<std::optional<RawValueGuard>, StorageError> tree_get(const TreeReader& reader, const Page& page,
                                                                   Bytes key);
// The pair with the greatest key in the non-empty subtree rooted at `page`.
std::expected<KeyValueGuards, StorageError> tree_last(const TreeReader& reader, Page page);

// The engine's read-only table handle over one tree.
struct UntypedReadOnlyTable {
    TreeReader tree;
    std::string name;
    TransactionGuardRef transaction_guard;

    static std::expected<UntypedReadOnlyTable, StorageError> new_engine(std::string name,
                                                                 std::optional<TreeHeader> header,
                                                                 ReadHint hint,
                                                                 TransactionGuardRef transaction_guard,
                                                                 std::shared_ptr<TreePages> page_manager,
                                                                 const TreeLayout& layout);
};

// A value reserved by MutableTree::insert_reserve, to be filled in place.
using ValueGuardMut = WritableValueGuard;

class MutableTree {
public:
    // `failure` is the write transaction's flag; none gives the tree a flag of
    // its own.
    MutableTree(std::optional<TreeHeader> root, const TreeLayout& layout, std::shared_ptr<TreePages> mem,
                TransactionGuardRef transaction_guard, std::shared_ptr<FreedPageList> freed_pages,
                std::shared_ptr<PageTracker> allocated_pages,
                std::shared_ptr<MutationFailureFlag> failure = nullptr);

    const std::optional<TreeHeader>& root() const noexcept { return root_; }
    // Checksum finalisation stores the root's real checksum here.
    void set_root(std::optional<TreeHeader> root) noexcept { root_ = std::move(root); }
    const TreeLayout& layout() const noexcept { return layout_; }
    const std::shared_ptr<TreePages>& page_manager() const noexcept { return mem_; }
    const std::shared_ptr<FreedPageList>& freed_pages() const noexcept { return freed_pages_; }
    const std::shared_ptr<PageTracker>& allocated_pages() const noexcept { return allocated_pages_; }
    const std::shared_ptr<MutationFailureFlag>& failure() const noexcept { return failure_; }
    // Whether a change of this transaction failed part-way (see
    // MutationFailureFlag); the transaction must then be aborted.
    bool failed() const noexcept { return failure_->is_set(); }

    // Stores the pair; gives the value the key held before, if any. No guard,
    // cursor or page handle over a page of this transaction on the key's path
    // may be alive meanwhile: such pages are edited in place.
    std::expected<std::optional<RawValueGuard>, StorageError> insert(Bytes key, Bytes value);
    // Overwrites the value of an existing key in place (pages of this
    // transaction only, a value no longer than the old one).
    std::expected<void, StorageError> insert_inplace(Bytes key, Bytes value);
    // Stores `value_length` zero bytes under the key (the first 8 the u64 0)
    // and gives the stored value, still checked out, to be filled in place.
    std::expected<ValueGuardMut, StorageError> insert_reserve(Bytes key, std::size_t value_length);
    // Removes the key; gives the removed value, none when it was absent. A
    // value removed in place leaves its leaf only when the guard is released:
    // release it before the tree is used again.
    std::expected<std::optional<RawValueGuard>, StorageError> remove(Bytes key);

    // A reader over the current root (MaybeDirty: sees this transaction's
    // writes).
    std::expected<TreeReader, StorageError> reader() const;
    std::expected<std::optional<RawValueGuard>, StorageError> get(Bytes key) const;
    std::expected<std::optional<KeyValueGuards>, StorageError> last() const;

    std::expected<RangeIter, StorageError> range_full() const;
    // Pairs with start <= key < end.
    std::expected<RangeIter, StorageError> range_between(Bytes start, Bytes end) const;
    // Pairs with key < end.
    std::expected<RangeIter, StorageError> range_upto(Bytes end) const;

private:
    // Refuses every change once a change of the transaction failed part-way.
    std::expected<void, StorageError> check_not_failed() const;
    template <class T>
    std::expected<T, StorageError> note_failure(std::expected<T, StorageError> result) const {
        if (!result) failure_->set();
        return result;
    }

    std::optional<TreeHeader> root_;
    TreeLayout layout_;
    std::shared_ptr<TreePages> mem_;
    TransactionGuardRef transaction_guard_;
    std::shared_ptr<FreedPageList> freed_pages_;
    std::shared_ptr<PageTracker> allocated_pages_;
    std::shared_ptr<MutationFailureFlag> failure_;
};

}  // namespace tarvek::engine
