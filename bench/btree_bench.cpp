// B-tree point lookups and inserts within one write transaction, over the
// in-memory page store the tree tests use (so the numbers are the tree's own
// cost, without the page cache or the file).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "../tests/support/engine/memory_pages.hpp"
#include "base/bytes.hpp"
#include "engine/tree_store/btree.hpp"

namespace tarvek::engine {
namespace {

constexpr TreeLayout kLayout = tree_layout_of<U64, ByteStr>();

std::array<std::uint8_t, 8> key_bytes(std::uint64_t k) {
    std::array<std::uint8_t, 8> out;
    store_u64(out.data(), k);
    return out;
}

struct Tree {
    std::shared_ptr<test::MemoryPages> pages = std::make_shared<test::MemoryPages>(4096);
    MutableTree tree{std::nullopt,
                     kLayout,
                     pages,
                     nullptr,
                     std::make_shared<FreedPageList>(),
                     std::make_shared<PageTracker>(PageTracker::Track{})};
};

// A tree of n keys 0, 2, 4, ... with 16-byte values, built once per size.
Tree& tree_of(std::size_t n) {
    static std::map<std::size_t, std::unique_ptr<Tree>> trees;
    auto& slot = trees[n];
    if (!slot) {
        slot = std::make_unique<Tree>();
        const std::vector<std::uint8_t> value(16, 7);
        for (std::uint64_t k = 0; k < n; ++k) (void)slot->tree.insert(key_bytes(2 * k), value);
    }
    return *slot;
}

void BM_PointLookup(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    Tree& t = tree_of(n);
    auto reader = t.tree.reader();
    std::mt19937_64 rng(42);
    for (auto _ : state) {
        auto found = reader->get(key_bytes(2 * (rng() % n)));
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointLookup)->RangeMultiplier(10)->Range(1000, 1000000);

void insert_benchmark(benchmark::State& state, bool random) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = i;
    if (random) std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
    const std::vector<std::uint8_t> value(16, 1);
    for (auto _ : state) {
        Tree t;  // one write transaction: every page after the first insert is its own
        for (std::uint64_t k : keys) benchmark::DoNotOptimize(t.tree.insert(key_bytes(k), value));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

void BM_InsertSequential(benchmark::State& state) {
    insert_benchmark(state, false);
}
void BM_InsertRandom(benchmark::State& state) {
    insert_benchmark(state, true);
}
BENCHMARK(BM_InsertSequential)->RangeMultiplier(10)->Range(1000, 100000);
BENCHMARK(BM_InsertRandom)->RangeMultiplier(10)->Range(1000, 100000);

}  // namespace
}  // namespace tarvek::engine
