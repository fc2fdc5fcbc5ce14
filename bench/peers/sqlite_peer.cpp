// SQLite as a peer: a rowid table (the key is the INTEGER PRIMARY KEY) in WAL
// mode with synchronous=FULL, so every commit syncs the log.

#include <sqlite3.h>

#include <system_error>

#include "bench/peers/peer.hpp"

namespace tarvek::bench {
namespace {

constexpr std::string_view NAME = "SQLite";

// Owns one connection; the constructor switches it to WAL with full syncs and creates the kv
// table, dying with SQLite's message on any failure.
class Connection {
public:
    explicit Connection(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            fail("sqlite3_open_v2");
        }
        // journal_mode=WAL is stored in the database file, while synchronous applies to this
        // connection only, so every Connection sets it again.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        // INTEGER PRIMARY KEY makes k the rowid; IF NOT EXISTS keeps an existing table and its
        // rows on reopening.
        exec("CREATE TABLE IF NOT EXISTS kv (k INTEGER PRIMARY KEY, v BLOB NOT NULL)");
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // sqlite3_close_v2 defers the close while statements remain unfinalized, so Statements are
    // destroyed before their Connection.
    ~Connection() { sqlite3_close_v2(db_); }

    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
    }
    sqlite3* get() const noexcept { return db_; }
    [[noreturn]] void fail(std::string_view what) const { die(NAME, std::string(what) + ": " + sqlite3_errmsg(db_)); }

private:
    sqlite3* db_ = nullptr;
};

// Keeps a reference to its Connection for error messages, so it must not outlive that Connection.
class Statement {
public:
    Statement(Connection& connection, const char* sql) : connection_(connection) {
        if (sqlite3_prepare_v2(connection.get(), sql, -1, &stmt_, nullptr) != SQLITE_OK) connection.fail(sql);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    void bind_key(std::uint64_t key) {
        if (sqlite3_bind_int64(stmt_, 1, static_cast<sqlite3_int64>(key)) != SQLITE_OK) connection_.fail("bind");
    }
    void bind_blob(std::span<const std::uint8_t> bytes) {
        // SQLITE_STATIC tells SQLite not to copy the bytes, so the span must stay valid until the
        // statement has been stepped and rebound.
        if (sqlite3_bind_blob(stmt_, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC) != SQLITE_OK) {
            connection_.fail("bind");
        }
    }
    // SQLITE_ROW or SQLITE_DONE.
    int step() {
        const int rc = sqlite3_step(stmt_);
        // Every other result code dies here, so callers see only these two.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) connection_.fail("sqlite3_step");
        return rc;
    }
    // Steps once and resets, so the statement can be bound and run again; sqlite3_reset keeps the
    // bindings.
    void run() {
        step();
        reset();
    }
    void reset() { sqlite3_reset(stmt_); }
    sqlite3_stmt* get() const noexcept { return stmt_; }

private:
    Connection& connection_;
    sqlite3_stmt* stmt_ = nullptr;
};

class SqlitePeer final : public Peer {
public:
    std::string name() const override { return std::string(NAME); }

    void open(const std::filesystem::path& dir) override {
        file_ = dir / "data.sqlite";
        db_.emplace(file_);
    }

    void load(std::span<const std::uint64_t> keys, std::span<const std::uint8_t> value) override {
        // BEGIN wraps every insert in one transaction, so only COMMIT syncs; a key already present
        // breaks the primary key, step fails and the run dies.
        db_->exec("BEGIN");
        Statement insert(*db_, "INSERT INTO kv (k, v) VALUES (?1, ?2)");
        for (const std::uint64_t key : keys) {
            insert.bind_key(key);
            insert.bind_blob(value);
            insert.run();
        }
        db_->exec("COMMIT");
    }

    // The database and its log together.
    FileSpace file_space() override { return space_of({file_, file_.string() + "-wal"}); }

    std::uint64_t point_reads(std::span<const std::uint64_t> keys, std::size_t value_size) override {
        // concurrent_reads keeps the base default, so this runs on one thread; step gives
        // SQLITE_ROW for a present key and SQLITE_DONE for an absent one.
        Statement select(*db_, "SELECT v FROM kv WHERE k = ?1");
        std::uint64_t found = 0;
        for (const std::uint64_t key : keys) {
            select.bind_key(key);
            if (select.step() == SQLITE_ROW) {
                found += static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 0)) == value_size;
            }
            select.reset();
        }
        return found;
    }

    std::uint64_t scan() override {
        Statement select(*db_, "SELECT k, v FROM kv ORDER BY k");
        std::uint64_t count = 0;
        sqlite3_int64 previous = 0;
        while (select.step() == SQLITE_ROW) {
            const sqlite3_int64 key = sqlite3_column_int64(select.get(), 0);
            if (sqlite3_column_blob(select.get(), 1) == nullptr) die(NAME, "scan lost a value");
            if (count > 0 && key <= previous) die(NAME, "scan out of order");
            previous = key;
            ++count;
        }
        return count;
    }

    void small_transaction(std::uint64_t key, std::span<const std::uint8_t> value) override {
        // Prepared on the first call and kept for later ones, so each small transaction pays only
        // the step and its commit.
        if (!insert_) insert_.emplace(*db_, "INSERT INTO kv (k, v) VALUES (?1, ?2)");
        insert_->bind_key(key);
        insert_->bind_blob(value);
        insert_->run();  // autocommit: one durable transaction
    }

    void remove(std::span<const std::uint64_t> keys) override {
        db_->exec("BEGIN");
        Statement remove(*db_, "DELETE FROM kv WHERE k = ?1");
        for (const std::uint64_t key : keys) {
            remove.bind_key(key);
            remove.run();
            // sqlite3_changes gives the rows the last DELETE removed; anything but 1 means the key
            // was absent.
            if (sqlite3_changes(db_->get()) != 1) die(NAME, "remove missed a key");
        }
        db_->exec("COMMIT");
    }

    void close() override {
        // insert_ goes first: it refers to db_ and must be finalized while the connection is still
        // open.
        insert_.reset();
        db_.reset();
    }

    void daemon_cycle(const std::filesystem::path& dir, std::uint64_t key,
                      std::span<const std::uint8_t> row) override {
        // A fresh connection on every call, repeating the WAL, sync and table setup; insert is
        // declared after db and so is destroyed before it.
        Connection db(dir / "daemon.sqlite");
        Statement insert(db, "INSERT INTO kv (k, v) VALUES (?1, ?2)");
        insert.bind_key(key);
        insert.bind_blob(row);
        insert.run();
    }

private:
    std::filesystem::path file_;
    std::optional<Connection> db_;
    std::optional<Statement> insert_;
};

}  // namespace

std::unique_ptr<Peer> make_sqlite_peer() { return std::make_unique<SqlitePeer>(); }

}  // namespace tarvek::bench
