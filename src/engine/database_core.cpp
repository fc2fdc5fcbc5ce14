/*
 * Opens a database, makes sure its page allocators are right, and hands out transactions. open
 * loads an allocator state saved in the file when one is valid. Otherwise it rebuilds the state
 * through the callback, refuses a non-empty file that has no callback, or resets an empty one, and
 * then writes a durable commit. It then starts the tracker after the latest transaction id and
 * restores persistent savepoints through a write transaction that it aborts. shutdown, run at most
 * once and also from the destructor, makes a closing commit that saves the allocator state before
 * it closes the pages.
 */
#include "engine/database_core.hpp"

#include <exception>

#include "base/fatal.hpp"

namespace tarvek::engine {

namespace {

// The saved allocator state, when the last durable commit saved it for its
// own transaction.
std::expected<bool, StorageError> load_saved_allocator_state(TransactionPages& pages) {
    // Without a two-phase last commit there is nothing to load; false sends open down the rebuild
    // path.
    if (!pages.used_two_phase_commit()) return false;
    auto system =
        TableTreeReader::create(pages.system_root(), pages.tree_pages(), TransactionGuard::detached());
    if (!system) return std::unexpected(std::move(system.error()));
    // A multimap definition of the table is damage, reported as Corrupted
    // like every other mismatch: a damaged system directory ends the open
    // with an error instead of the process.
    auto definition = system->get_allocator_state_table(ALLOCATOR_STATE_TABLE);
    if (!definition)
        return std::unexpected(std::move(definition.error()).into_storage_error("Unexpected TableError"));
    // No allocator state table: false, so open rebuilds.
    if (!*definition) return false;
    auto tree =
        TreeReader::create((*definition)->table_root, ReadHint::MaybeDirty, TransactionGuard::detached(),
                           pages.tree_pages(), tree_layout_of<AllocatorStateKeyCodec, ByteStr>());
    if (!tree) return std::unexpected(std::move(tree.error()));
    const AllocatorStateTreeReader table(std::move(*tree));
    auto valid = pages.is_valid_allocator_state(table);
    if (!valid) return std::unexpected(std::move(valid.error()));
    // A state that fails validation is not an error, only a reason to rebuild.
    if (!*valid) return false;
    if (auto loaded = pages.load_allocator_state(table); !loaded)
        return std::unexpected(std::move(loaded.error()));
    return true;
}

}  // namespace

std::expected<std::unique_ptr<DatabaseCore>, DatabaseError> DatabaseCore::open(
    std::unique_ptr<StorageBackend> backend, const Options& options, const Rebuild& rebuild) {
    auto opened = TransactionPages::open(std::move(backend), options.page_size, options.region_size,
                                         options.cache_size);
    if (!opened) return std::unexpected(std::move(opened.error()));
    std::shared_ptr<TransactionPages> pages = std::move(*opened);

    auto loaded = load_saved_allocator_state(*pages);
    if (!loaded) return std::unexpected(DatabaseError(std::move(loaded.error())));
    // Three cases when nothing was loaded: rebuild by callback, refuse a file with reachable
    // roots, or reset the allocators of an empty file that needs recovery.
    if (!*loaded) {
        if (rebuild) {
            if (auto r = rebuild(*pages); !r) return std::unexpected(DatabaseError(std::move(r.error())));
        } else if (pages->data_root() || pages->system_root()) {
            return std::unexpected(
                DatabaseError(StorageError::corrupted("The allocator state must be rebuilt from the file")));
        } else if (pages->needs_recovery()) {
            // Nothing is reachable, so the empty allocators are right.
            if (auto r = pages->reset_allocators(); !r)
                return std::unexpected(DatabaseError(std::move(r.error())));
            if (auto r = pages->clear_recovery_flag(); !r)
                return std::unexpected(DatabaseError(std::move(r.error())));
        }
        auto latest = pages->latest_transaction_id();
        if (!latest) return std::unexpected(DatabaseError(std::move(latest.error())));
        // The rebuilt state is committed as a new transaction. For example, latest 7 commits as 8
        // with shrinking off.
        if (auto r = pages->durable_commit(pages->data_root(), pages->system_root(), *latest + 1, true,
                                           ShrinkPolicy::Off);
            !r) {
            return std::unexpected(DatabaseError(std::move(r.error())));
        }
    }
    if (auto r = pages->begin_writable(); !r) return std::unexpected(DatabaseError(std::move(r.error())));
    // Read again after that commit, so the tracker starts after it: 9 in the example. When the
    // state was loaded, no commit ran and 7 gives 8.
    auto latest = pages->latest_transaction_id();
    if (!latest) return std::unexpected(DatabaseError(std::move(latest.error())));
    auto tracker = std::make_shared<TransactionTracker>(*latest + 1);

    std::unique_ptr<DatabaseCore> database(new DatabaseCore(std::move(pages), std::move(tracker)));
    // Runs once the object exists, because it goes through begin_write.
    if (auto r = database->restore_savepoints(); !r)
        return std::unexpected(DatabaseError(std::move(r.error())));
    return database;
}

std::expected<void, StorageError> DatabaseCore::restore_savepoints() {
    auto begun = begin_write();
    if (!begun) return std::unexpected(std::move(begun.error()).into_storage_error());
    WriteTransaction transaction = std::move(*begun);
    auto next_id = transaction.next_persistent_savepoint_id();
    if (!next_id) return std::unexpected(std::move(next_id.error()));
    // The counter is restored only when a next id is stored.
    if (*next_id) tracker_->restore_savepoint_counter(**next_id);
    auto ids = transaction.list_persistent_savepoints();
    if (!ids) return std::unexpected(std::move(ids.error()));
    for (SavepointNumber id : *ids) {
        auto savepoint = transaction.get_persistent_savepoint(id);
        if (!savepoint) return std::unexpected(std::move(savepoint.error()));
        // Every listed id must load; a missing one ends the process.
        fatal_unless(savepoint->has_value(), "internal error: entered unreachable code");
        tracker_->register_persistent_savepoint(**savepoint);
    }
    // The transaction only read, so it ends by abort, and that result is the result of the
    // restore.
    return std::move(transaction).abort();
}

DatabaseCore::~DatabaseCore() {
    try {
        shutdown();
    } catch (const FatalAssertion&) {
        // Damage met by the closing commit. A destructor has no caller to
        // report to, and letting the assertion out would end the process;
        // nothing of this commit took effect, so the file stays as the last
        // commit left it, for the next open to load or repair (as after an
        // I/O error in the closing commit).
    }
}

std::expected<WriteTransaction, TransactionError> DatabaseCore::begin_write() {
    // A closed database reports DatabaseClosed. An earlier I/O failure or refused commits report
    // PreviousIo, and in those cases no writer is started.
    if (pages_->closed())
        return std::unexpected(TransactionError(StorageError(StorageError::DatabaseClosed{})));
    if (pages_->io_failed() || tracker_->commits_refused()) {
        return std::unexpected(TransactionError(StorageError(StorageError::PreviousIo{})));
    }
    const TransactionId id = tracker_->start_write_transaction();
    return WriteTransaction(TransactionGuard::write(tracker_, id), tracker_, pages_);
}

std::expected<ReadTransaction, TransactionError> DatabaseCore::begin_read() {
    // The latest id is passed as a callback, so the tracker reads it itself during registration.
    auto id = tracker_->register_read_transaction([this] { return pages_->latest_transaction_id(); });
    if (!id) return std::unexpected(TransactionError(std::move(id.error())));
    auto transaction = ReadTransaction::create(pages_, TransactionGuard::read(tracker_, *id));
    if (!transaction) return std::unexpected(TransactionError(std::move(transaction.error())));
    return std::move(*transaction);
}

void DatabaseCore::shutdown() {
    // std::exchange makes every call after the first do nothing, including the one from the
    // destructor after an explicit shutdown.
    if (std::exchange(shut_down_, true)) return;
    const bool unwinding = std::uncaught_exceptions() > 0;
    // The closing commit runs only on a healthy file outside unwinding; otherwise the pages are
    // just closed, and the file stays as the last commit left it.
    if (!unwinding && !pages_->io_failed() && !pages_->closed() && !pages_->needs_recovery() &&
        !tracker_->commits_refused()) {
        WriteTransaction transaction(TransactionGuard::write(tracker_, tracker_->start_write_transaction()),
                                     tracker_, pages_);
        // Marked completed first, so this local transaction's destructor never aborts, even if the
        // commit fails.
        transaction.set_completed();
        transaction.set_shrink_policy(ShrinkPolicy::AllFree);
        transaction.set_save_allocator_state(true);
        // Called directly with AllFree shrinking and the allocator state saved. Its result is
        // dropped and close runs either way.
        [[maybe_unused]] auto committed = transaction.commit_inner();
    }
    [[maybe_unused]] auto closed = pages_->close();
}

}  // namespace tarvek::engine
