#pragma once

// Read and write transactions.
//
//   ReadTransaction   the data directory of the latest commit as it stood when
//                     the transaction began; its pages stay allocated while
//                     the transaction, or any table or range opened from it,
//                     lives.
//   WriteTransaction  the one writer the tracker admits at a time. It reaches
//                     the user tables through its TableNamespace and the
//                     engine's own tables through its SystemNamespace, and
//                     ends with commit() or abort(); dropped without either,
//                     it aborts.
//
// A WriteTransaction is a movable handle over a shared state; every Table
// opened from it holds that state too, so a table can never reach a freed
// transaction. Every Table must be dropped before the transaction commits or
// aborts: its changes reach the directory only when it closes.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/poisonable_mutex.hpp"
#include "engine/database/transaction_pages.hpp"
#include "engine/database/transaction_tracker.hpp"
#include "engine/tree_store/btree.hpp"
#include "engine/tree_store/table_tree.hpp"
#include "engine/vocabulary/engine_keys.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/file_format.hpp"

namespace tarvek::engine {

template <KeyCodec K, ValueCodec V>
class Table;
template <KeyCodec K, ValueCodec V>
class ReadOnlyTable;

// The user tables of a write transaction.
struct TableNamespace {
    TableTree table_tree;
    // Name → where the open call that holds it came from.
    std::map<std::string, SourceLocation, std::less<>> open_tables;
    std::shared_ptr<PageTracker> allocated_pages;
    std::shared_ptr<FreedPageList> freed_pages;
};

// The engine's system tables of a write transaction.
struct SystemNamespace {
    TableTree table_tree;
    std::shared_ptr<FreedPageList> system_freed_pages;
    TransactionGuardRef guard;
};

struct SavepointState {
    std::vector<std::pair<SavepointNumber, TransactionId>> deleted_persistent_savepoints;
    std::map<SavepointNumber, TransactionId> created_persistent_savepoints;
    std::set<SavepointNumber> invalidated_savepoints;
};

namespace detail {

// Everything a write transaction holds; shared with its open tables.
struct WriteState {
    WriteState(TransactionGuardRef guard, std::shared_ptr<TransactionTracker> tracker,
               std::shared_ptr<TransactionPages> pages);

    // Opening and closing a user table (the untyped steps).
    std::expected<MutableTree, TableError> open_user_table(std::string_view name, const TableTypes& types,
                                                           const TreeLayout& layout, SourceLocation location);
    void close_table(std::string_view name, const std::optional<TreeHeader>& root);
    // Switches off the recording of allocated pages unless a savepoint needs
    // it. Called with `tables` held.
    void set_dirty();

    TransactionId transaction_id;
    TransactionGuardRef guard;
    std::shared_ptr<TransactionTracker> tracker;
    std::shared_ptr<TransactionPages> pages;

    PoisonableMutex tables_mutex;
    std::optional<TableNamespace> tables;  // always set; optional only to build it late
    PoisonableMutex system_mutex;
    std::optional<SystemNamespace> system_tables;
    PoisonableMutex savepoint_mutex;
    SavepointState savepoints;
    // Set by a change of a user table that failed part-way.
    std::shared_ptr<MutationFailureFlag> failure = std::make_shared<MutationFailureFlag>();
};

}  // namespace detail

class WriteTransaction {
public:
    // Built by the database for a guard of a freshly started write
    // transaction; the guard must carry an id.
    WriteTransaction(TransactionGuardRef guard, std::shared_ptr<TransactionTracker> tracker,
                     std::shared_ptr<TransactionPages> pages);
    WriteTransaction(WriteTransaction&&) noexcept = default;
    WriteTransaction& operator=(WriteTransaction&&) = delete;
    // Aborts a transaction that neither committed nor aborted (see the .cpp
    // for the cases that do not).
    ~WriteTransaction() noexcept(false);

    TransactionId transaction_id() const noexcept { return state_->transaction_id; }

    // Opens (creating when missing) the user table `name` with key type K
    // and value type V. Defined in table.hpp.
    template <KeyCodec K, ValueCodec V>
    std::expected<Table<K, V>, TableError> open_table(std::string_view name,
                                                      SourceLocation location = SourceLocation::current());
    // Deletes the user table `name` whatever its types; false when none
    // existed.
    std::expected<bool, TableError> delete_table(std::string_view name);

    // Commit settings; every transaction starts durable, one-phase, without
    // saving the allocator state, shrinking by the default rule.
    bool durable() const noexcept { return durable_; }
    void set_durable(bool durable) noexcept { durable_ = durable; }
    void set_two_phase_commit(bool two_phase) noexcept { two_phase_commit_ = two_phase; }
    void set_save_allocator_state(bool save) noexcept { save_allocator_state_ = save; }
    void set_shrink_policy(ShrinkPolicy policy) noexcept { shrink_policy_ = policy; }
    bool completed() const noexcept { return completed_; }

    // Makes the changes the latest state and ends the transaction.
    std::expected<void, CommitError> commit() &&;
    // Forgets the changes and ends the transaction.
    std::expected<void, StorageError> abort() &&;

    // Persistent savepoints as stored.
    std::expected<std::optional<SavepointNumber>, StorageError> next_persistent_savepoint_id();
    std::expected<std::vector<SavepointNumber>, StorageError> list_persistent_savepoints();
    std::expected<std::optional<Savepoint>, StorageError> get_persistent_savepoint(SavepointNumber id);

private:
    // The closing commit ends a transaction through commit_inner.
    friend class DatabaseCore;
    // Reaches the shared state.
    friend struct DatabaseTestPeer;

    // Marks the transaction ended, so that dropping it does not abort; the
    // closing commit sets it before running commit_inner.
    void set_completed() noexcept { completed_ = true; }
    // The bodies; commit_inner also serves the closing commit.
    std::expected<void, StorageError> commit_inner();
    std::expected<void, StorageError> abort_inner();

    std::expected<void, StorageError> commit_body();
    std::expected<void, StorageError> durable_commit_steps(TransactionId id,
                                                           std::optional<TreeHeader> data_root);
    std::expected<void, StorageError> non_durable_commit_steps(TransactionId id,
                                                               std::optional<TreeHeader> data_root);
    std::expected<std::vector<TransactionId>, StorageError> process_freed_pages(TransactionId bound,
                                                                                std::string_view name);
    void assert_no_open_tables(std::string_view when);

    std::shared_ptr<detail::WriteState> state_;
    bool durable_ = true;
    bool two_phase_commit_ = false;
    bool save_allocator_state_ = false;
    ShrinkPolicy shrink_policy_ = ShrinkPolicy::HalfFree;
    bool completed_ = false;
};

class ReadTransaction {
public:
    // Reads the data directory's root page; a failure releases the guard
    // (which deregisters the reader) before the error is returned.
    static std::expected<ReadTransaction, StorageError> create(std::shared_ptr<TransactionPages> pages,
                                                               TransactionGuardRef guard);

    // Opens an existing user table (defined in table.hpp).
    template <KeyCodec K, ValueCodec V>
    std::expected<ReadOnlyTable<K, V>, TableError> open_table(std::string_view name) const;

    const TransactionGuardRef& guard() const noexcept { return tree_.tree().transaction_guard(); }

private:
    ReadTransaction(TableTreeReader tree, std::shared_ptr<TransactionPages> pages)
        : tree_(std::move(tree)), pages_(std::move(pages)) {}

    TableTreeReader tree_;
    std::shared_ptr<TransactionPages> pages_;
};

}  // namespace tarvek::engine
