// This engine as a peer: one table of u64 keys and byte-string values in a
// database opened through a counting storage backend, so that the syncs and
// length changes of every workload can be read off.

#include <utility>

#include "bench/peers/counting_backend.hpp"
#include "bench/peers/peer.hpp"
#include "engine/database/db.hpp"
#include "engine/database/table.hpp"
#include "engine/page_store/file_backend.hpp"
#include "engine/vocabulary/types.hpp"
#include "platform/file.hpp"

namespace tarvek::bench {
namespace {

constexpr std::string_view NAME = "tarvek";
constexpr std::string_view TABLE = "kv";


// Unwraps an expected, or dies with `what` and the error's display() text; the value is moved out
// of the result.
template <class T, class E>
T take(std::expected<T, E> result, std::string_view what) {
    if (!result) die(NAME, std::string(what) + ": " + result.error().display());
    return std::move(*result);
}

// The same for results that carry no value.
template <class E>
void take(std::expected<void, E> result, std::string_view what) {
    if (!result) die(NAME, std::string(what) + ": " + result.error().display());
}

// One counter set, counts_, is shared by the main database and every daemon_cycle database, so
// io_counts() sums the storage calls of both.
class TarvekPeer final : public Peer {
public:
    std::string name() const override { return std::string(NAME); }

    void open(const std::filesystem::path& dir) override {
        file_ = dir / "data.qorm";
        db_.emplace(open_counted(file_));
    }

    void load(std::span<const std::uint64_t> keys, std::span<const std::uint8_t> value) override {
        // The inner block ends the table before commit consumes the transaction through std::move.
        auto txn = take(db_->begin_write(), "begin_write");
        {
            auto table = take(txn.open_table<engine::U64, engine::ByteStr>(TABLE), "open_table");
            for (const std::uint64_t key : keys) take(table.insert(key, value), "insert");
        }
        take(std::move(txn).commit(), "commit");
    }

    FileSpace file_space() override { return space_of({file_}); }

    // Each point_reads call begins a read transaction of its own.
    bool concurrent_reads() const override { return true; }

    std::uint64_t point_reads(std::span<const std::uint64_t> keys, std::size_t value_size) override {
        auto txn = take(db_->begin_read(), "begin_read");
        auto table = take(txn.open_table<engine::U64, engine::ByteStr>(TABLE), "open_table");
        std::uint64_t found = 0;
        for (const std::uint64_t key : keys) {
            auto value = take(table.get(key), "get");
            // Only a present value of exactly `value_size` bytes adds 1.
            if (value) found += value->bytes().size() == value_size;
        }
        return found;
    }

    std::uint64_t scan() override {
        auto txn = take(db_->begin_read(), "begin_read");
        auto table = take(txn.open_table<engine::U64, engine::ByteStr>(TABLE), "open_table");
        auto range = take(table.iter(), "iter");
        std::uint64_t count = 0;
        std::uint64_t previous = 0;
        // next() yields entries until the range ends, then an empty one that stops the loop;
        // errors die in take.
        while (auto entry = take(range.next(), "next")) {
            const std::uint64_t key = entry->first.value();
            // The first key is not compared, since previous starts at 0.
            if (count > 0 && key <= previous) die(NAME, "scan out of order");
            previous = key;
            ++count;
        }
        return count;
    }

    void small_transaction(std::uint64_t key, std::span<const std::uint8_t> value) override {
        insert_one(*db_, key, value);
    }

    void remove(std::span<const std::uint64_t> keys) override {
        auto txn = take(db_->begin_write(), "begin_write");
        {
            auto table = take(txn.open_table<engine::U64, engine::ByteStr>(TABLE), "open_table");
            for (const std::uint64_t key : keys) {
                // A false result from remove dies as a missed key.
                if (!take(table.remove(key), "remove")) die(NAME, "remove missed a key");
            }
        }
        take(std::move(txn).commit(), "commit");
    }

    void close() override { db_.reset(); }

    void daemon_cycle(const std::filesystem::path& dir, std::uint64_t key,
                      std::span<const std::uint8_t> row) override {
        // A fresh database in state.qorm on every call, opened through the same counters, so its
        // syncs and length changes join the main database's totals; it closes when db leaves
        // scope.
        engine::Database db = open_counted(dir / "state.qorm");
        insert_one(db, key, row);
    }

    std::optional<IoCounts> io_counts() const override {
        // Each counter is loaded on its own, so the three need not form one snapshot while writes
        // run; the write count is not reported.
        return IoCounts{counts_->syncs.load(), counts_->set_lens.load(), counts_->bytes_written.load()};
    }

private:
    // Wraps the file in FileBackend, then in a CountingBackend sharing counts_, and hands that to
    // the builder, so every storage call the engine makes passes through the counters.
    engine::Database open_counted(const std::filesystem::path& path) {
        auto file = take(platform::File::open_or_create(path.string()), "open");
        auto backend = take(engine::FileBackend::create(std::move(file)), "lock");
        auto counted =
            std::make_unique<CountingBackend>(std::make_unique<engine::FileBackend>(std::move(backend)), counts_);
        return take(engine::DatabaseBuilder().open(std::move(counted)), "open database");
    }

    // Shared by small_transaction and daemon_cycle: one write transaction, one insert, one commit.
    static void insert_one(engine::Database& db, std::uint64_t key, std::span<const std::uint8_t> value) {
        auto txn = take(db.begin_write(), "begin_write");
        {
            auto table = take(txn.open_table<engine::U64, engine::ByteStr>(TABLE), "open_table");
            take(table.insert(key, value), "insert");
        }
        take(std::move(txn).commit(), "commit");
    }

    // Created with the peer, so io_counts() works before open() and after close().
    std::shared_ptr<BackendCounts> counts_ = std::make_shared<BackendCounts>();
    std::filesystem::path file_;
    std::optional<engine::Database> db_;
};

}  // namespace

std::unique_ptr<Peer> make_tarvek_peer() { return std::make_unique<TarvekPeer>(); }

}  // namespace tarvek::bench
