// The state database's access rules: opening creates the directory and the
// file, the table-creation routines make the tables with their stored types
// (all or none), DB_OPEN_LOCK is held from open to close and released on every
// path, a lock held by another process fails the open, and an operation ended
// by a fatal assertion leaves the file for the next open to repair.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "state/state_db.hpp"
#include "support/process.hpp"

namespace tarvek {
namespace {

using test::ExternalFileLock;
using test::TempDir;

// Byte 9 of the file header holds the flags; bit 1 says the file must be
// repaired before use (set while a database is open).
bool recovery_flag_on_disk(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> header(16);
    in.read(header.data(), static_cast<std::streamsize>(header.size()));
    return (static_cast<unsigned char>(header[9]) & 0x02) != 0;
}

// Whether DB_OPEN_LOCK can be taken by another thread within a generous bound.
bool open_lock_is_free() {
    auto taken = std::async(std::launch::async, [] { auto guard = db_open_lock().lock_checked(); });
    return taken.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

template <engine::KeyCodec K, engine::ValueCodec V>
DbResult<void> read_table(const std::string& path, TableSpec<K, V> spec) {
    auto db = open_state_db(path);
    if (!db) return std::unexpected(db.error());
    auto transaction = db->begin_read();
    if (!transaction) return std::unexpected(transaction.error());
    auto table = open_table(*transaction, spec);
    if (!table) return std::unexpected(table.error());
    return {};
}

TEST(StateDb, FirstOpenCreatesDirectoryFileAndTablesWithTheirTypes) {
    TempDir dir;
    const std::string path = dir.path() + "/not/yet/state.qorm";
    {
        auto db = open_state_db(path);
        ASSERT_TRUE(db) << db.error().display();
        ASSERT_TRUE(create_state_tables(*db));
        ASSERT_TRUE(ensure_cook_index_table(*db));
        ASSERT_TRUE(create_target_registry_table(*db));
        // Creating again finds them and still commits.
        ASSERT_TRUE(create_state_tables(*db));
    }
    EXPECT_FALSE(recovery_flag_on_disk(path));
    // Each opens read-only with exactly its stored key and value types.
    EXPECT_TRUE(read_table(path, DAEMON_BUILDS));
    EXPECT_TRUE(read_table(path, DAEMON_EVENTS));
    EXPECT_TRUE(read_table(path, DAEMON_META));
    EXPECT_TRUE(read_table(path, DAEMON_VELLOW_LINK));
    EXPECT_TRUE(read_table(path, TARGET_REGISTRY_TARGETS));
    EXPECT_TRUE(read_table(path, COOK_INDEX_V2));
    const auto wrong_types = read_table(path, TableSpec<engine::U64, engine::U64>{"daemon_builds"});
    ASSERT_FALSE(wrong_types);
    EXPECT_TRUE(std::holds_alternative<DbError::Table>(wrong_types.error().value()));
    const auto v1 = read_table(path, COOK_INDEX_V1);
    ASSERT_FALSE(v1);
    EXPECT_EQ(v1.error().display(), "qorm table error: Table 'cook_index_v1' does not exist");
    EXPECT_FALSE(recovery_flag_on_disk(path));
}

TEST(StateDb, StateTablesAreCreatedAllOrNone) {
    TempDir dir;
    const std::string path = dir.path() + "/state.qorm";
    {
        // daemon_meta already exists with other types.
        auto db = open_state_db(path);
        ASSERT_TRUE(db);
        auto transaction = db->begin_write();
        ASSERT_TRUE(transaction);
        ASSERT_TRUE(open_table(*transaction, TableSpec<engine::U64, engine::U64>{"daemon_meta"}));
        ASSERT_TRUE(commit(std::move(*transaction)));
        const auto created = create_state_tables(*db);
        ASSERT_FALSE(created);
        EXPECT_TRUE(std::holds_alternative<DbError::Table>(created.error().value()));
        EXPECT_EQ(created.error().debug().rfind("Table(", 0), 0u);
    }
    // daemon_builds and daemon_events came first, and are not there.
    EXPECT_FALSE(read_table(path, DAEMON_BUILDS));
    EXPECT_FALSE(read_table(path, DAEMON_EVENTS));
}

TEST(StateDb, LockHeldByAnotherProcessFailsEveryOpenAndLeavesTheOpenLockFree) {
    TempDir dir;
    const std::string path = dir.path() + "/state.qorm";
    ExternalFileLock holder(path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto db = open_state_db(path);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().display(), "qorm database error: Database already open. Cannot acquire lock.");
        EXPECT_EQ(db.error().debug(), "Database(DatabaseAlreadyOpen)");
        EXPECT_TRUE(open_lock_is_free());
    }
    const auto registry = open_target_registry(path);
    ASSERT_FALSE(registry);
    EXPECT_EQ(registry.error().debug(), "Database(DatabaseAlreadyOpen)");
    holder.release();
    EXPECT_TRUE(open_target_registry(path));
}

TEST(StateDb, DirectoryThatCannotBeCreatedIsAnIoErrorWithoutTheLock) {
    TempDir dir;
    std::ofstream(dir.path() + "/file") << "x";
    const auto db = open_state_db(dir.path() + "/file/state.qorm");
    ASSERT_FALSE(db);
    EXPECT_TRUE(std::holds_alternative<DbError::Io>(db.error().value()));
    EXPECT_EQ(db.error().display().rfind("IO error: ", 0), 0u);
    EXPECT_TRUE(open_lock_is_free());
}

TEST(StateDb, HoldsTheOpenLockFromOpenToClose) {
    TempDir dir;
    const std::string path = dir.path() + "/state.qorm";
    auto db = open_state_db(path);
    ASSERT_TRUE(db);
    auto second = std::async(std::launch::async, [&] { return open_state_db(path).has_value(); });
    // The second open waits for the lock (a bounded look, not a timing claim:
    // it cannot finish while the first database is open).
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    { auto closing = std::move(*db); }
    EXPECT_TRUE(second.get());
}

TEST(StateDb, FatalAssertionMidOperationLeavesTheFileForTheNextOpenToRepair) {
    TempDir dir;
    const std::string path = dir.path() + "/state.qorm";
    {
        auto db = open_state_db(path);
        ASSERT_TRUE(db);
        ASSERT_TRUE(create_state_tables(*db));
        auto transaction = db->begin_write();
        ASSERT_TRUE(transaction);
        {
            auto meta = open_table(*transaction, DAEMON_META);
            ASSERT_TRUE(meta);
            ASSERT_TRUE(meta->insert("next_event_id", 7));
        }
        ASSERT_TRUE(commit(std::move(*transaction)));
    }
    // The operation dies between its insert and its commit.
    try {
        auto db = open_state_db(path);
        ASSERT_TRUE(db);
        auto transaction = db->begin_write();
        ASSERT_TRUE(transaction);
        auto meta = open_table(*transaction, DAEMON_META);
        ASSERT_TRUE(meta);
        ASSERT_TRUE(meta->insert("next_event_id", 99));
        fatal("broken invariant in the middle of an operation");
    } catch (const FatalAssertion&) {
    }
    EXPECT_TRUE(recovery_flag_on_disk(path));  // no closing commit, no clean close
    EXPECT_TRUE(db_open_lock().is_poisoned());
    EXPECT_TRUE(open_lock_is_free());

    // The next operation repairs the file and sees the last commit.
    {
        auto db = open_state_db(path);
        ASSERT_TRUE(db) << db.error().display();
        ASSERT_TRUE(create_state_tables(*db));
        auto transaction = db->begin_read();
        ASSERT_TRUE(transaction);
        auto meta = open_table(*transaction, DAEMON_META);
        ASSERT_TRUE(meta);
        auto value = meta->get("next_event_id");
        ASSERT_TRUE(value && *value);
        EXPECT_EQ((*value)->value(), 7u);
    }
    EXPECT_FALSE(recovery_flag_on_disk(path));
    db_open_lock().clear_poison();
}

}  // namespace
}  // namespace tarvek
