// LMDB as a peer: one environment file (MDB_NOSUBDIR), one integer-keyed
// database, default durability (every commit syncs).

#include <lmdb.h>

#include <cstring>
#include <string>

#include "bench/peers/peer.hpp"

namespace tarvek::bench {
namespace {

constexpr std::string_view NAME = "LMDB";

// Dies on any code other than MDB_SUCCESS, naming the call; MDB_NOTFOUND counts too, so callers
// that expect it test for it first.
void check(int rc, std::string_view what) {
    if (rc != MDB_SUCCESS) die(NAME, std::string(what) + ": " + mdb_strerror(rc));
}

// Points at the caller's 8-byte key without copying, so the key must outlive the MDB_val; the
// const_cast only fits MDB_val's non-const pointer.
MDB_val val_of(const std::uint64_t& key) { return MDB_val{sizeof key, const_cast<std::uint64_t*>(&key)}; }

MDB_val val_of(std::span<const std::uint8_t> bytes) {
    return MDB_val{bytes.size(), const_cast<std::uint8_t*>(bytes.data())};
}

// Owns one environment and the handle of its main database; copies are deleted because two of them
// would close the same environment.
class Environment {
public:
    // A map large enough for every workload; the file only grows as pages
    // are used.
    Environment(const std::filesystem::path& file, std::size_t map_size) {
        check(mdb_env_create(&env_), "mdb_env_create");
        check(mdb_env_set_mapsize(env_, map_size), "mdb_env_set_mapsize");
        // MDB_NOSUBDIR makes the path the data file itself, with LMDB's lock file placed beside
        // it.
        check(mdb_env_open(env_, file.c_str(), MDB_NOSUBDIR, 0644), "mdb_env_open");
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
    ~Environment() { mdb_env_close(env_); }

    // Flags 0 give a write transaction, MDB_RDONLY a read one; the caller must commit or abort
    // what is returned.
    MDB_txn* begin(unsigned flags) {
        MDB_txn* txn = nullptr;
        check(mdb_txn_begin(env_, nullptr, flags, &txn), "mdb_txn_begin");
        return txn;
    }
    // Opens the main database inside `txn`; the handle stays valid after it.
    MDB_dbi open_dbi(MDB_txn* txn) {
        // A null name is the unnamed main database; MDB_CREATE needs a write transaction, which is
        // why open() begins one and commits it.
        check(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY | MDB_CREATE, &dbi_), "mdb_dbi_open");
        return dbi_;
    }
    MDB_dbi dbi() const noexcept { return dbi_; }

private:
    MDB_env* env_ = nullptr;
    MDB_dbi dbi_ = 0;
};

class LmdbPeer final : public Peer {
public:
    std::string name() const override { return std::string(NAME); }

    void open(const std::filesystem::path& dir) override {
        file_ = dir / "data.mdb";
        env_.emplace(file_, std::size_t{16} << 30);
        MDB_txn* txn = env_->begin(0);
        env_->open_dbi(txn);
        check(mdb_txn_commit(txn), "mdb_txn_commit");
    }

    // mdb_put with flags 0 replaces a key already present; the one commit makes the whole load
    // durable at once.
    void load(std::span<const std::uint64_t> keys, std::span<const std::uint8_t> value) override {
        MDB_txn* txn = env_->begin(0);
        MDB_val v = val_of(value);
        for (const std::uint64_t& key : keys) {
            MDB_val k = val_of(key);
            check(mdb_put(txn, env_->dbi(), &k, &v, 0), "mdb_put");
        }
        check(mdb_txn_commit(txn), "mdb_txn_commit");
    }

    // Counts the data file only, not the lock file beside it.
    FileSpace file_space() override { return space_of({file_}); }

    // Each thread's read transaction is its own (the default thread-local
    // reader slots).
    bool concurrent_reads() const override { return true; }

    std::uint64_t point_reads(std::span<const std::uint64_t> keys, std::size_t value_size) override {
        MDB_txn* txn = env_->begin(MDB_RDONLY);
        std::uint64_t found = 0;
        for (const std::uint64_t& key : keys) {
            MDB_val k = val_of(key);
            MDB_val v{};
            const int rc = mdb_get(txn, env_->dbi(), &k, &v);
            // Skipped before check, which would otherwise die on MDB_NOTFOUND.
            if (rc == MDB_NOTFOUND) continue;
            check(rc, "mdb_get");
            // Adds 1 only on a matching length: with value_size 100, a 100-byte value counts and a
            // 50-byte one does not.
            found += v.mv_size == value_size;
        }
        // Aborted, not committed: the read transaction has nothing to write, and aborting frees
        // its reader slot.
        mdb_txn_abort(txn);
        return found;
    }

    std::uint64_t scan() override {
        MDB_txn* txn = env_->begin(MDB_RDONLY);
        MDB_cursor* cursor = nullptr;
        check(mdb_cursor_open(txn, env_->dbi(), &cursor), "mdb_cursor_open");
        std::uint64_t count = 0;
        std::uint64_t previous = 0;
        MDB_val k{};
        MDB_val v{};
        for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc != MDB_NOTFOUND;
             rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
            check(rc, "mdb_cursor_get");
            std::uint64_t key = 0;
            std::memcpy(&key, k.mv_data, sizeof key);
            // MDB_INTEGERKEY returns keys in numeric order; the first key is not compared, since
            // previous starts at 0 and key 0 is valid.
            if (count > 0 && key <= previous) die(NAME, "scan out of order");
            previous = key;
            ++count;
        }
        // The cursor belongs to the transaction, so it is closed before the transaction ends.
        mdb_cursor_close(cursor);
        mdb_txn_abort(txn);
        return count;
    }

    void small_transaction(std::uint64_t key, std::span<const std::uint8_t> value) override {
        MDB_txn* txn = env_->begin(0);
        MDB_val k = val_of(key);
        MDB_val v = val_of(value);
        check(mdb_put(txn, env_->dbi(), &k, &v, 0), "mdb_put");
        check(mdb_txn_commit(txn), "mdb_txn_commit");
    }

    void remove(std::span<const std::uint64_t> keys) override {
        MDB_txn* txn = env_->begin(0);
        for (const std::uint64_t& key : keys) {
            MDB_val k = val_of(key);
            // An absent key returns MDB_NOTFOUND, which check turns into die().
            check(mdb_del(txn, env_->dbi(), &k, nullptr), "mdb_del");
        }
        check(mdb_txn_commit(txn), "mdb_txn_commit");
    }

    void close() override { env_.reset(); }

    void daemon_cycle(const std::filesystem::path& dir, std::uint64_t key,
                      std::span<const std::uint8_t> row) override {
        // A separate 64 MiB environment (64 << 20) opened and closed on every call, so each cycle
        // pays the full setup as well as a synced commit.
        Environment env(dir / "daemon.mdb", std::size_t{64} << 20);
        MDB_txn* txn = env.begin(0);
        MDB_val k = val_of(key);
        MDB_val v = val_of(row);
        check(mdb_put(txn, env.open_dbi(txn), &k, &v, 0), "mdb_put");
        check(mdb_txn_commit(txn), "mdb_txn_commit");
    }

private:
    std::filesystem::path file_;
    std::optional<Environment> env_;
};

}  // namespace

std::unique_ptr<Peer> make_lmdb_peer() { return std::make_unique<LmdbPeer>(); }

}  // namespace tarvek::bench
