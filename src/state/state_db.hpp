#pragma once

// Access to the state database, internal to the state layer.
//
// The daemon keeps nothing open between operations. Every operation of the
// state store, the cook index and the target registry has one shape:
//
//   1. open     open_state_db / open_cook_index_db / open_target_registry take
//               DB_OPEN_LOCK (db_open_lock()) and open the file, creating it
//               and its directory when missing;
//   2. tables   create_state_tables / ensure_cook_index_table make sure the
//               tables exist, in a write transaction that always commits;
//   3. work     one or more transactions, each table handle dropped before
//               its transaction ends;
//   4. close    the StateDb is dropped on every path: the engine's closing
//               commit and file close, then DB_OPEN_LOCK is released.
//
// DB_OPEN_LOCK is held from the open to the close, so at most one state
// database is open in the process and no two operations overlap. It is the
// first lock an operation takes, and no other lock of the daemon is taken
// while it is held. A failure that unwinds through an operation (a fatal
// assertion) closes the database without its closing commit, leaving the
// recovery flag set for the next open to repair, and releases the lock
// marked poisoned; the next operation takes it all the same.
//
// Tables of the state database (stored key and value type names):
//
//   daemon_builds            u64  -> &[u8]  session id -> tagged build record
//   daemon_events            u64  -> &[u8]  event id -> tagged event
//   daemon_meta              &str -> u64    "next_event_id"
//   daemon_vellow_link       &str -> &[u8]  "active" -> tagged link
//   target_registry_targets  &str -> i64    target path -> Unix seconds
//   cook_index_v2            &[u8] -> &[u8] cook key -> tagged cook entry

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/poisonable_mutex.hpp"
#include "engine/engine.hpp"
#include "state/db_error.hpp"
#include "state/state_store.hpp"

namespace tarvek {

// DB_OPEN_LOCK: made on first use, never destroyed before exit.
PoisonableMutex& db_open_lock();

// A table of the state database: its name and its stored key and value types.
template <engine::KeyCodec K, engine::ValueCodec V>
struct TableSpec {
    using Key = K;
    using Value = V;
    std::string_view name;
};

inline constexpr TableSpec<engine::U64, engine::ByteStr> DAEMON_BUILDS{"daemon_builds"};
inline constexpr TableSpec<engine::U64, engine::ByteStr> DAEMON_EVENTS{"daemon_events"};
inline constexpr TableSpec<engine::Str, engine::U64> DAEMON_META{"daemon_meta"};
inline constexpr TableSpec<engine::Str, engine::ByteStr> DAEMON_VELLOW_LINK{"daemon_vellow_link"};
inline constexpr TableSpec<engine::Str, engine::I64> TARGET_REGISTRY_TARGETS{"target_registry_targets"};
inline constexpr TableSpec<engine::ByteStr, engine::ByteStr> COOK_INDEX_V2{"cook_index_v2"};
// The cook table of an older format, only ever counted and deleted.
inline constexpr TableSpec<engine::ByteStr, engine::ByteStr> COOK_INDEX_V1{"cook_index_v1"};

// DbError of each stage, from the engine's error of that stage.
inline DbError database_error(const engine::DatabaseError& e) {
    return DbError(DbError::Database{ErasedError::of(e), e.is<engine::DatabaseError::DatabaseAlreadyOpen>()});
}
inline DbError transaction_error(const engine::TransactionError& e) {
    return DbError(DbError::Transaction{ErasedError::of(e)});
}
inline DbError table_error(const engine::TableError& e) {
    return DbError(DbError::Table{ErasedError::of(e)});
}
inline DbError storage_error(const engine::StorageError& e) {
    return DbError(DbError::Storage{ErasedError::of(e)});
}
inline DbError commit_error(const engine::CommitError& e) {
    return DbError(DbError::Commit{ErasedError::of(e)});
}

// An open state database with DB_OPEN_LOCK held. Destroying it closes the
// database first and then releases the lock (the member order says so).
class StateDb {
public:
    StateDb(StateDb&&) noexcept = default;
    StateDb& operator=(StateDb&&) = delete;
    ~StateDb() = default;

    engine::Database& database() noexcept { return database_; }

    DbResult<engine::WriteTransaction> begin_write();
    DbResult<engine::ReadTransaction> begin_read();

private:
    // Reports the open-to-close interval to the observer (below); declared
    // between the lock and the database, so it ends after the close and
    // before the release.
    class Interval {
    public:
        Interval();
        Interval(Interval&& other) noexcept : live_(std::exchange(other.live_, false)) {}
        Interval& operator=(Interval&&) = delete;
        ~Interval();

    private:
        bool live_ = true;
    };

    friend DbResult<StateDb> open_state_db(const std::string& db_path);
    StateDb(PoisonableMutex::Guard lock, engine::Database database)
        : lock_(std::move(lock)), database_(std::move(database)) {}

    PoisonableMutex::Guard lock_;  // released last
    Interval interval_;
    engine::Database database_;    // closed first
};

// Opens (creating when missing) the state database at `db_path`, creating
// its directory first. Io when the directory cannot be made (the lock is not
// taken then), Database when the engine cannot open the file (the lock is
// released again).
DbResult<StateDb> open_state_db(const std::string& db_path);
// The same routine, for the cook index's operations.
inline DbResult<StateDb> open_cook_index_db(const std::string& db_path) { return open_state_db(db_path); }
// open_state_db, then create_target_registry_table; a failure of the latter
// closes the database before it is returned.
DbResult<StateDb> open_target_registry(const std::string& db_path);

// Each opens its tables, creating them where missing, in one write
// transaction, and commits even when nothing was created. The first table
// that fails aborts the transaction, so none of the call's tables is made.
//   create_state_tables: daemon_builds, daemon_events, daemon_meta,
//                        daemon_vellow_link, in this order.
DbResult<void> create_state_tables(StateDb& db);
DbResult<void> ensure_cook_index_table(StateDb& db);
DbResult<void> create_target_registry_table(StateDb& db);

// Table handles with the stage's error.
template <engine::KeyCodec K, engine::ValueCodec V>
DbResult<engine::Table<K, V>> open_table(engine::WriteTransaction& transaction, TableSpec<K, V> spec) {
    auto table = transaction.open_table<K, V>(spec.name);
    if (!table) return std::unexpected(table_error(table.error()));
    return std::move(*table);
}
template <engine::KeyCodec K, engine::ValueCodec V>
DbResult<engine::ReadOnlyTable<K, V>> open_table(const engine::ReadTransaction& transaction,
                                                 TableSpec<K, V> spec) {
    auto table = transaction.open_table<K, V>(spec.name);
    if (!table) return std::unexpected(table_error(table.error()));
    return std::move(*table);
}

// Commits with the engine's default settings (durable, one phase).
DbResult<void> commit(engine::WriteTransaction&& transaction);

// Watches every state database's open-to-close interval: called with true
// once the database is open (the lock held) and with false once it is closed
// (the lock still held). One process-wide observer; null for none.
using StateDbObserver = void (*)(bool open);
void set_state_db_observer(StateDbObserver observer) noexcept;

}  // namespace tarvek
