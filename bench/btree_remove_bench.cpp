// B-tree removes in random order: all within one write transaction (pages of
// the transaction edited in place and freed at once), and one per
// transaction (every remove copies its path and lists the old pages). Over
// the in-memory page store the tree tests use, so the numbers are the tree's
// own cost.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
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
    std::shared_ptr<FreedPageList> freed = std::make_shared<FreedPageList>();
    std::shared_ptr<PageTracker> tracker = std::make_shared<PageTracker>(PageTracker::Track{});
    MutableTree tree{std::nullopt, kLayout, pages, nullptr, freed, tracker};

    explicit Tree(std::size_t n) {
        const std::vector<std::uint8_t> value(16, 7);
        for (std::uint64_t k = 0; k < n; ++k) (void)tree.insert(key_bytes(k), value);
    }

    // What a commit does to the pages: listed pages released, every page
    // committed (checksums are not computed here).
    void commit() {
        auto list = freed->mutex.lock();
        auto locked = tracker->lock();
        for (PageNumber p : freed->pages) pages->free(p, locked);
        freed->pages.clear();
        pages->commit();
    }
};

std::vector<std::uint64_t> shuffled_keys(std::size_t n) {
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = i;
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
    return keys;
}

void BM_RemoveRandomOneTransaction(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto keys = shuffled_keys(n);
    for (auto _ : state) {
        state.PauseTiming();
        auto t = std::make_unique<Tree>(n);
        state.ResumeTiming();
        for (std::uint64_t k : keys) benchmark::DoNotOptimize(t->tree.remove(key_bytes(k)));
        state.PauseTiming();
        t.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_RemoveRandomOneTransaction)->RangeMultiplier(10)->Range(1000, 100000);

void BM_RemoveRandomOnePerTransaction(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto keys = shuffled_keys(n);
    std::unique_ptr<Tree> t;
    std::size_t next = n;
    for (auto _ : state) {
        if (next == n) {
            state.PauseTiming();
            t.reset();
            t = std::make_unique<Tree>(n);
            t->commit();
            next = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(t->tree.remove(key_bytes(keys[next++])));
        t->commit();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoveRandomOnePerTransaction)->RangeMultiplier(10)->Range(1000, 100000);

}  // namespace
}  // namespace tarvek::engine
