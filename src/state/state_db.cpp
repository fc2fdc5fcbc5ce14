#include "state/state_db.hpp"

#include <atomic>
#include <filesystem>

#include "platform/files.hpp"

namespace tarvek {
namespace {

std::atomic<StateDbObserver> g_observer{nullptr};

void notify(bool open) {
    if (const StateDbObserver observer = g_observer.load(std::memory_order_acquire)) observer(open);
}

// Opens `spec` in a write transaction of its own and drops the handle.
template <engine::KeyCodec K, engine::ValueCodec V>
DbResult<void> touch_table(engine::WriteTransaction& transaction, TableSpec<K, V> spec) {
    auto table = open_table(transaction, spec);
    if (!table) return std::unexpected(std::move(table.error()));
    return {};
}

// One write transaction opening every table of `specs`, in order; the first
// failure drops (aborts) the transaction.
template <class... Specs>
DbResult<void> create_tables(StateDb& db, Specs... specs) {
    auto transaction = db.begin_write();
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    DbResult<void> created;
    // Stops at the first failure: && does not evaluate the rest.
    (void)((created = touch_table(*transaction, specs), created.has_value()) && ...);
    if (!created) return created;
    return commit(std::move(*transaction));
}

}  // namespace

PoisonableMutex& db_open_lock() {
    static PoisonableMutex lock;
    return lock;
}

void set_state_db_observer(StateDbObserver observer) noexcept {
    g_observer.store(observer, std::memory_order_release);
}

StateDb::Interval::Interval() { notify(true); }

StateDb::Interval::~Interval() {
    if (live_) notify(false);
}

DbResult<engine::WriteTransaction> StateDb::begin_write() {
    auto transaction = database_.begin_write();
    if (!transaction) return std::unexpected(transaction_error(transaction.error()));
    return std::move(*transaction);
}

DbResult<engine::ReadTransaction> StateDb::begin_read() {
    auto transaction = database_.begin_read();
    if (!transaction) return std::unexpected(transaction_error(transaction.error()));
    return std::move(*transaction);
}

DbResult<StateDb> open_state_db(const std::string& db_path) {
    const std::string parent = std::filesystem::path(db_path).parent_path().string();
    if (!parent.empty()) {
        if (auto made = platform::create_dir_all(parent); !made) return std::unexpected(DbError::io(made.error()));
    }
    // Poisoning is ignored: an operation that failed fatally left the file
    // for the next open to repair, which is all the lock stands for.
    auto lock = db_open_lock().lock_checked();
    auto database = engine::DatabaseBuilder().create(db_path);
    if (!database) return std::unexpected(database_error(database.error()));
    return StateDb(std::move(lock.guard), std::move(*database));
}

DbResult<StateDb> open_target_registry(const std::string& db_path) {
    auto db = open_state_db(db_path);
    if (!db) return db;
    if (auto created = create_target_registry_table(*db); !created) return std::unexpected(std::move(created.error()));
    return db;
}

DbResult<void> create_state_tables(StateDb& db) {
    return create_tables(db, DAEMON_BUILDS, DAEMON_EVENTS, DAEMON_META, DAEMON_VELLOW_LINK);
}

DbResult<void> ensure_cook_index_table(StateDb& db) { return create_tables(db, COOK_INDEX_V2); }

DbResult<void> create_target_registry_table(StateDb& db) { return create_tables(db, TARGET_REGISTRY_TARGETS); }

DbResult<void> commit(engine::WriteTransaction&& transaction) {
    if (auto committed = std::move(transaction).commit(); !committed)
        return std::unexpected(commit_error(committed.error()));
    return {};
}

}  // namespace tarvek
