// Allocate/free throughput of one full region's buddy allocator at several
// fill levels.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/page_store/buddy_allocator.hpp"

namespace {

using tarvek::engine::BuddyAllocator;

constexpr std::uint32_t REGION_PAGES = 1u << 20;

// A full region with `percent` of its pages taken by single pages, with the
// free ones scattered: take a third more than the target (or everything),
// then free a random selection down to the target.
BuddyAllocator filled_region(std::int64_t percent) {
    BuddyAllocator allocator(REGION_PAGES, REGION_PAGES);
    const std::uint64_t target = std::uint64_t{REGION_PAGES} * percent / 100;
    const std::uint64_t first = std::min<std::uint64_t>(target + target / 3, REGION_PAGES);
    std::vector<std::uint32_t> taken;
    taken.reserve(first);
    for (std::uint64_t i = 0; i < first; ++i) {
        taken.push_back(*allocator.alloc(0));
    }
    std::mt19937 rng(42);
    std::shuffle(taken.begin(), taken.end(), rng);
    for (std::uint64_t i = 0; i < first - target; ++i) {
        allocator.free(taken[i], 0);
    }
    return allocator;
}

void BM_AllocFreeSinglePage(benchmark::State& state) {
    BuddyAllocator allocator = filled_region(state.range(0));
    for (auto _ : state) {
        const auto page = allocator.alloc(0);
        benchmark::DoNotOptimize(page);
        allocator.free(*page, 0);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_AllocFreeSinglePage)->Arg(0)->Arg(50)->Arg(90)->Arg(99);

void BM_AllocFreeMixedOrders(benchmark::State& state) {
    BuddyAllocator allocator = filled_region(state.range(0));
    std::mt19937 rng(7);
    std::vector<std::pair<std::uint32_t, std::uint8_t>> live;
    live.reserve(1024);
    for (auto _ : state) {
        if (live.size() < 512 || (live.size() < 1024 && rng() % 2 == 0)) {
            const auto order = static_cast<std::uint8_t>(rng() % 5);
            if (const auto page = allocator.alloc(order)) {
                live.emplace_back(*page, order);
            }
        } else {
            const std::size_t which = rng() % live.size();
            allocator.free(live[which].first, live[which].second);
            live[which] = live.back();
            live.pop_back();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocFreeMixedOrders)->Arg(0)->Arg(50)->Arg(90);

}  // namespace
