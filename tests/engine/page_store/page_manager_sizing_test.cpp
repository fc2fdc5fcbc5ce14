#include "engine/page_store/page_manager_sizing.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace tarvek::engine {
namespace {

TEST(PageManagerSizing, SizesMapToTheSmallestSufficientOrder) {
    const std::tuple<std::uint64_t, std::uint32_t> cases[] = {
        {0, 0},    {1, 0},        {4096, 0},     {4097, 1},        {8192, 1},
        {8193, 2}, {3 * 4096, 2}, {5 * 4096, 3}, {1ull << 32, 20},
    };
    for (auto [size, order] : cases) {
        EXPECT_EQ(order_for_size(size, 4096), order) << "size " << size;
    }
}

TEST(PageManagerSizing, GrowthDoublesSmallFilesAndAddsWholeRegionsToLargeOnes) {
    constexpr std::uint64_t full = 16 * 4096;
    // Only a trailing region: at least double it, more when the run is large.
    EXPECT_EQ(growth_target_bytes(0, 257 * 4096, full, 4096), 514 * 4096);
    EXPECT_EQ(growth_target_bytes(0, 2 * 4096, full, 8 * 4096), 18 * 4096);
    // Full regions and no trailing region: one more full region.
    EXPECT_EQ(growth_target_bytes(2, 0, full, 4096), 3 * full);
    // A trailing region with room for the run: it becomes full.
    EXPECT_EQ(growth_target_bytes(1, 4 * 4096, full, 4096), 2 * full);
    // Little room left in the trailing region: one more full region after it.
    EXPECT_EQ(growth_target_bytes(1, 14 * 4096, full, 4096), 3 * full);
    EXPECT_EQ(growth_target_bytes(1, 4 * 4096, full, 6 * 4096), 3 * full);
}

TEST(PageManagerSizing, ShrinkDecision) {
    struct Case {
        ShrinkPolicy mode;
        std::uint32_t free_at_end, region_pages, regions, expected;
    };
    const Case cases[] = {
        // A trailing region of 1000 pages with 400 or 600 free at its end.
        {ShrinkPolicy::HalfFree, 400, 1000, 1, 0},
        {ShrinkPolicy::HalfFree, 600, 1000, 1, 300},
        {ShrinkPolicy::AllFree, 400, 1000, 1, 400},
        {ShrinkPolicy::AllFree, 600, 1000, 1, 600},
        {ShrinkPolicy::Off, 600, 1000, 1, 0},
        {ShrinkPolicy::AllFree, 0, 1000, 1, 0},
        // Exactly half free counts as half.
        {ShrinkPolicy::HalfFree, 500, 1000, 1, 250},
        {ShrinkPolicy::HalfFree, 2, 5, 1, 1},
        // A wholly free last region goes when it is not the only one.
        {ShrinkPolicy::HalfFree, 1000, 1000, 2, 1000},
        {ShrinkPolicy::AllFree, 1000, 1000, 3, 1000},
        // The only region keeps a page with AllFree and loses half with HalfFree.
        {ShrinkPolicy::AllFree, 1000, 1000, 1, 999},
        {ShrinkPolicy::HalfFree, 1001, 1001, 1, 500},
        {ShrinkPolicy::AllFree, 1, 1, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pages_to_shrink(c.mode, c.free_at_end, c.region_pages, c.regions), c.expected)
            << "mode " << static_cast<int>(c.mode) << " free " << c.free_at_end << " of " << c.region_pages
            << " regions " << c.regions;
    }
}

}  // namespace
}  // namespace tarvek::engine
