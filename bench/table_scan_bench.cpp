// Full scans of a typed table in a read transaction, over a real database
// file: the workload of peer_compare's "full scan" (u64 keys, 100-byte
// values, loaded in shuffled order in one write transaction) without the
// rest of that program, so that a profiler sees the scan alone.
//
//   table_scan_bench --benchmark_filter='/1000000'   the size peer_compare uses

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/database/db.hpp"
#include "engine/database/table.hpp"

namespace tarvek::engine {
namespace {

constexpr std::string_view TABLE = "kv";
constexpr std::size_t VALUE_SIZE = 100;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "table_scan_bench: %s failed\n", what);
        std::abort();
    }
}

// A database of the n keys 0 .. n-1, inserted in shuffled order, built once
// per size in a fresh directory under the system's temporary directory and
// removed at exit.
struct Loaded {
    std::filesystem::path dir;
    std::optional<Database> db;

    explicit Loaded(std::uint64_t n) {
        dir = std::filesystem::temp_directory_path() /
              ("table_scan_bench." + std::to_string(::getpid()) + "." + std::to_string(n));
        std::filesystem::create_directories(dir);
        auto opened = DatabaseBuilder().create((dir / "data.qorm").string());
        check(opened.has_value(), "open");
        db.emplace(std::move(*opened));
        const std::vector<std::uint8_t> value(VALUE_SIZE, 7);
        auto txn = db->begin_write();
        check(txn.has_value(), "begin_write");
        {
            auto table = txn->open_table<U64, ByteStr>(TABLE);
            check(table.has_value(), "open_table");
            std::vector<std::uint64_t> keys(n);
            std::iota(keys.begin(), keys.end(), std::uint64_t{0});
            std::shuffle(keys.begin(), keys.end(), std::mt19937_64(42));
            for (const std::uint64_t k : keys) check(table->insert(k, value).has_value(), "insert");
        }
        check(std::move(*txn).commit().has_value(), "commit");
    }
    ~Loaded() {
        db.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

Loaded& loaded(std::uint64_t n) {
    static std::map<std::uint64_t, std::unique_ptr<Loaded>> databases;
    auto& slot = databases[n];
    if (!slot) slot = std::make_unique<Loaded>(n);
    return *slot;
}

// Times full scans of the table of state.range(0) pairs: `walk(range,
// visit)` goes through the range calling visit(key, value) for each entry.
template <class Walk>
void time_scans(benchmark::State& state, Walk&& walk) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    Database& db = *loaded(n).db;
    for (auto _ : state) {
        auto txn = db.begin_read();
        check(txn.has_value(), "begin_read");
        auto table = txn->open_table<U64, ByteStr>(TABLE);
        check(table.has_value(), "open_table");
        auto range = table->iter();
        check(range.has_value(), "iter");
        std::uint64_t count = 0;
        std::uint64_t bytes = 0;
        walk(*range, [&](const auto& key, const auto& value) {
            check(key.value() == count, "key order");
            bytes += value.value().size();
            ++count;
        });
        check(count == n && bytes == n * VALUE_SIZE, "scan count");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

// Entry by entry through next(), each entry with its page reference.
void BM_TableScan(benchmark::State& state) {
    time_scans(state, [](auto& range, auto&& visit) {
        for (;;) {
            auto entry = range.next();
            check(entry.has_value(), "next");
            if (!*entry) break;
            visit((*entry)->first, (*entry)->second);
        }
    });
}
BENCHMARK(BM_TableScan)->Arg(20000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The same scan through for_each: the entries are visited in place, without
// a page reference each.
void BM_TableScanVisit(benchmark::State& state) {
    time_scans(state, [](auto& range, auto&& visit) {
        auto scanned = range.for_each([&](const auto& key, const auto& value) {
            visit(key, value);
            return true;
        });
        check(scanned.has_value(), "for_each");
    });
}
BENCHMARK(BM_TableScanVisit)->Arg(20000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvek::engine
