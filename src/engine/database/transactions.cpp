/*
 * Builds the shared state behind a write transaction and carries out how a transaction ends. The
 * constructor sets up two namespaces over one guard: user tables, which record allocated and freed
 * pages, and system tables, whose allocation tracker ignores pages. Opening a user table enters
 * its name in open_tables under tables_mutex. Closing it removes the name and stages its new root,
 * which abort clears. commit() and abort() first require every table to be closed, mark the
 * transaction completed and then drop this handle's share of the state. The destructor aborts a
 * transaction that ended neither way.
 */
#include "engine/database/transactions.hpp"

#include <exception>

#include "base/fatal.hpp"

namespace tarvek::engine {

namespace detail {

WriteState::WriteState(TransactionGuardRef guard_in, std::shared_ptr<TransactionTracker> tracker_in,
                       std::shared_ptr<TransactionPages> pages_in)
    : guard(std::move(guard_in)), tracker(std::move(tracker_in)), pages(std::move(pages_in)) {
    // The id is copied out once, so transaction_id() never has to go back to the guard.
    fatal_unless(guard != nullptr && guard->transaction_id().has_value(),
                 "assertion failed: a write transaction's guard carries its id");
    transaction_id = *guard->transaction_id();

    const auto data_root = pages->data_root();
    const auto system_root = pages->system_root();

    // The user tracker starts in Track, recording every allocated page, until set_dirty switches
    // it to Ignore.
    auto allocated = std::make_shared<PageTracker>(PageTracker::Track{});
    auto freed = std::make_shared<FreedPageList>();
    // The tree and the namespace hold the same freed list, tracker and failure flag, so pages the
    // tree records are seen through tables->freed_pages and tables->allocated_pages.
    tables.emplace(TableNamespace{
        TableTree(data_root, guard, pages->tree_pages(), nullptr, freed, allocated, failure),
        {},
        allocated,
        freed,
    });

    auto system_freed = std::make_shared<FreedPageList>();
    // The system tree gets its own freed list, the extra system_pages() that the user tree gets as
    // nullptr, and an Ignore tracker, so system allocations are never recorded. It is given no
    // failure flag.
    system_tables.emplace(SystemNamespace{
        TableTree(system_root, guard, pages->tree_pages(), pages->system_pages(), system_freed,
                  std::make_shared<PageTracker>(PageTracker::Ignore{})),
        system_freed,
        guard,
    });
}

void WriteState::set_dirty() {
    // While a valid savepoint exists, recording goes on; otherwise the first change switches it
    // off for the rest of the transaction.
    if (tracker->has_valid_savepoints()) return;
    auto locked = tables->allocated_pages->lock();
    // A closed tracker stays closed (the transaction has ended).
    if (!std::holds_alternative<PageTracker::Closed>(locked.state())) locked.set(PageTracker::Ignore{});
}

std::expected<MutableTree, TableError> WriteState::open_user_table(std::string_view name,
                                                                   const TableTypes& types,
                                                                   const TreeLayout& layout,
                                                                   SourceLocation location) {
    auto lock = tables_mutex.lock();
    // A second open of the same name fails with the source location of the open that still holds
    // it, before the tree is touched.
    if (auto it = tables->open_tables.find(name); it != tables->open_tables.end()) {
        return std::unexpected(TableError(TableError::TableAlreadyOpen{std::string(name), it->second}));
    }
    auto found = tables->table_tree.get_or_create_table(name, TableType::Normal, types);
    // On error nothing has been registered, so open_tables is unchanged.
    if (!found) return std::unexpected(std::move(found.error()));
    tables->open_tables.emplace(std::string(name), location);
    // Runs with tables_mutex still held, as set_dirty requires.
    set_dirty();
    return tables->table_tree.open_tree(found->first, layout);
}

void WriteState::close_table(std::string_view name, const std::optional<TreeHeader>& root) {
    auto lock = tables_mutex.lock();
    auto it = tables->open_tables.find(name);
    // Closing a name that is not open is a broken invariant and ends the process.
    fatal_unless(it != tables->open_tables.end(), "assertion failed: a closed table is open");
    tables->open_tables.erase(it);
    // A table with no root stages length 0.
    tables->table_tree.stage_update_table_root(name, root, root ? root->length : 0);
}

}  // namespace detail

WriteTransaction::WriteTransaction(TransactionGuardRef guard, std::shared_ptr<TransactionTracker> tracker,
                                   std::shared_ptr<TransactionPages> pages)
    : state_(std::make_shared<detail::WriteState>(std::move(guard), std::move(tracker), std::move(pages))) {}

WriteTransaction::~WriteTransaction() noexcept(false) {
    if (state_ == nullptr || completed_) return;  // moved from, or ended by commit or abort
    if (state_->pages->needs_recovery()) {
        // The file must be repaired on the next open: give nothing back, only
        // forget the staged roots. A lock poisoned by a failure in progress
        // is left alone.
        auto lock = state_->tables_mutex.lock_checked();
        if (!lock.poisoned) state_->tables->table_tree.clear_root_updates_and_close();
        return;
    }
    // While an exception unwinds, the destructor returns without aborting or marking the
    // transaction completed.
    if (std::uncaught_exceptions() > 0) return;
    completed_ = true;
    // A destructor has no caller to report to, so the abort's result is dropped.
    [[maybe_unused]] auto result = abort_inner();
}

std::expected<bool, TableError> WriteTransaction::delete_table(std::string_view name) {
    auto& state = *state_;
    auto lock = state.tables_mutex.lock();
    // set_dirty runs before the open-table check, so even a refused delete stops the recording of
    // allocated pages.
    state.set_dirty();
    if (auto it = state.tables->open_tables.find(name); it != state.tables->open_tables.end()) {
        return std::unexpected(TableError(TableError::TableAlreadyOpen{std::string(name), it->second}));
    }
    return state.tables->table_tree.delete_table(name, TableType::Normal);
}

void WriteTransaction::assert_no_open_tables(std::string_view when) {
    bool any_open = false;
    {
        auto lock = state_->tables_mutex.lock();
        any_open = !state_->tables->open_tables.empty();
    }
    // Raised with the lock released, so that the tables, dropped while the
    // failure unwinds, can still close.
    if (any_open)
        fatal(std::string("assertion failed: every table is closed before the transaction ") +
              std::string(when));
}

std::expected<void, CommitError> WriteTransaction::commit() && {
    assert_no_open_tables("commits");
    // Set before commit_inner, so a failed commit leaves nothing for the destructor to abort. The
    // reset state_ also makes the destructor return at once.
    completed_ = true;
    auto result = commit_inner();
    state_.reset();
    if (!result) return std::unexpected(CommitError(std::move(result.error())));
    return {};
}

std::expected<void, StorageError> WriteTransaction::abort() && {
    assert_no_open_tables("aborts");
    completed_ = true;
    auto result = abort_inner();
    state_.reset();
    return result;
}

std::expected<void, StorageError> WriteTransaction::abort_inner() {
    auto& state = *state_;
    {
        auto lock = state.tables_mutex.lock();
        // Staged root changes are dropped under the tables lock before the savepoint lock is
        // taken.
        state.tables->table_tree.clear_root_updates_and_close();
    }
    {
        auto lock = state.savepoint_mutex.lock();
        // Only savepoints created in this transaction are withdrawn from the tracker. The deleted
        // and invalidated lists are just emptied, so those savepoints stay as they were.
        for (const auto& [savepoint_id, transaction_id] : state.savepoints.created_persistent_savepoints) {
            state.tracker->forget_savepoint(savepoint_id, transaction_id);
        }
        state.savepoints.created_persistent_savepoints.clear();
        state.savepoints.deleted_persistent_savepoints.clear();
        state.savepoints.invalidated_savepoints.clear();
    }
    // Pages are given back last; the result of that step is the result of the abort.
    return state.pages->release_uncommitted_pages();
}

std::expected<ReadTransaction, StorageError> ReadTransaction::create(std::shared_ptr<TransactionPages> pages,
                                                                     TransactionGuardRef guard) {
    auto tree =
        TableTreeReader::create(pages->data_root(), pages->tree_pages(), std::move(guard), ReadHint::Clean);
    if (tree) return ReadTransaction(std::move(*tree), std::move(pages));
    StorageError error = std::move(tree.error());
    return std::unexpected(std::move(error));
}

}  // namespace tarvek::engine
