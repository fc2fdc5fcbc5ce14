#include "engine/page_store/region.hpp"

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "support/expect_fatal.hpp"

namespace tarvek::engine {
namespace {

// Orders whose tracker bit for `region` is clear.
std::vector<std::uint8_t> clear_orders(const RegionTracker& tracker, std::uint32_t region) {
    std::vector<std::uint8_t> orders;
    for (std::uint8_t k = 0; k < REGION_TRACKER_ORDERS; ++k) {
        if (!tracker.order_tracker(k).get(region)) {
            orders.push_back(k);
        }
    }
    return orders;
}

std::vector<std::uint8_t> orders_up_to(std::uint8_t last) {
    std::vector<std::uint8_t> orders;
    for (std::uint8_t k = 0; k <= last; ++k) {
        orders.push_back(k);
    }
    return orders;
}

TEST(RegionTracker, EmptyTrackerRecord) {
    const RegionTracker tracker(0);
    EXPECT_EQ(tracker.len(), 1000u);
    const auto bytes = tracker.to_bytes();
    ASSERT_EQ(bytes.size(), 4036u);
    EXPECT_EQ(tracker.serialized_len(), bytes.size());
    EXPECT_EQ(load_u32(bytes.data()), 21u);
    for (std::size_t k = 0; k < 21; ++k) {
        EXPECT_EQ(load_u32(bytes.data() + 4 + 4 * k), 188u);  // lengths, not end offsets
    }
    const auto back = RegionTracker::from_bytes(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->to_bytes(), bytes);

    const auto damaged = [&](auto&& change) {
        auto copy = bytes;
        change(copy);
        const auto result = RegionTracker::from_bytes(copy);
        return !result.has_value() && result.error().template is<StorageError::Corrupted>();
    };
    EXPECT_TRUE(damaged([](auto& b) { b.resize(3); }));
    EXPECT_TRUE(damaged([](auto& b) { b.pop_back(); }));
    EXPECT_TRUE(damaged([](auto& b) { store_u32(b.data(), 20); }));
    EXPECT_TRUE(damaged([](auto& b) { store_u32(b.data() + 4, 189); }));
    EXPECT_TRUE(damaged([](auto& b) { store_u32(b.data() + 4, 0xFFFFFFF0u); }));
}

TEST(Allocators, NewClearsTrackerBitsUpToEachRegionsLargestOrder) {
    // Two full regions of 2^20 pages and a trailing one of 257.
    const DatabaseLayout layout(RegionLayout(1u << 20, 0, 4096), 2, RegionLayout(257, 0, 4096));
    const Allocators allocators(layout);
    ASSERT_EQ(allocators.regions.size(), 3u);
    EXPECT_EQ(allocators.regions[0].max_order(), 20);
    EXPECT_EQ(clear_orders(allocators.tracker, 0), orders_up_to(20));
    EXPECT_EQ(clear_orders(allocators.tracker, 2), orders_up_to(20));
    EXPECT_EQ(allocators.regions[2].free_pages_at_end(), 257u);
    EXPECT_EQ(allocators.tracker.find_free(20), 0u);
    for (std::uint32_t r : {3u, 999u}) {
        EXPECT_TRUE(clear_orders(allocators.tracker, r).empty()) << r;
    }
    // Records of a fresh 257-page region and a full region.
    EXPECT_EQ(allocators.regions[2].to_bytes().size(), 800u);
    EXPECT_EQ(allocators.regions[0].to_bytes().size(), 266960u);
    EXPECT_EQ(allocators.regions[2].serialized_len(), 800u);
    EXPECT_EQ(allocators.regions[0].serialized_len(), 266960u);

    // A small layout caps the order: 16-page regions have orders 0 to 4.
    const Allocators small(DatabaseLayout(RegionLayout(16, 0, 4096), 1, RegionLayout(3, 0, 4096)));
    EXPECT_EQ(clear_orders(small.tracker, 0), orders_up_to(4));
    EXPECT_EQ(clear_orders(small.tracker, 1), orders_up_to(4));
}

TEST(Allocators, ResizeToGrowth) {
    // The trailing region doubles: the tracker learns its new largest run.
    Allocators allocators(DatabaseLayout(RegionLayout(1u << 20, 0, 4096), 0, RegionLayout(257, 0, 4096)));
    for (int i = 0; i < 257; ++i) {
        ASSERT_TRUE(allocators.regions[0].alloc(0).has_value());
    }
    allocators.tracker.mark_full(0, 0);
    allocators.resize_to(DatabaseLayout(RegionLayout(1u << 20, 0, 4096), 0, RegionLayout(514, 0, 4096)));
    EXPECT_EQ(allocators.regions[0].len(), 514u);
    EXPECT_EQ(allocators.regions[0].free_pages_at_end(), 257u);
    // Pages 257..513: the largest free run is 256..511 minus page 256, so
    // order 7 (384..511) is the highest.
    EXPECT_EQ(clear_orders(allocators.tracker, 0), orders_up_to(7));
    EXPECT_EQ(allocators.regions[0].alloc(0), 257u);

    // Region count growth: the trailing region becomes full and a new
    // trailing region appears.
    Allocators grow(DatabaseLayout(RegionLayout(16, 0, 4096), 0, RegionLayout(5, 0, 4096)));
    grow.tracker.mark_full(0, 0);
    grow.resize_to(DatabaseLayout(RegionLayout(16, 0, 4096), 1, RegionLayout(2, 0, 4096)));
    ASSERT_EQ(grow.regions.size(), 2u);
    EXPECT_EQ(grow.regions[0].len(), 16u);
    EXPECT_EQ(clear_orders(grow.tracker, 0), orders_up_to(4));  // pages 0..15 merged into one run
    EXPECT_EQ(clear_orders(grow.tracker, 1), orders_up_to(1));

    // Beyond 1000 regions the tracker bitmaps grow (new bits set).
    Allocators many(DatabaseLayout(RegionLayout(1, 0, 512), 1000, std::nullopt));
    EXPECT_EQ(many.tracker.len(), 1000u);
    many.resize_to(DatabaseLayout(RegionLayout(1, 0, 512), 1002, std::nullopt));
    EXPECT_EQ(many.tracker.len(), 1002u);
    EXPECT_EQ(clear_orders(many.tracker, 1001), orders_up_to(0));
    EXPECT_EQ(many.regions.size(), 1002u);
}

TEST(Allocators, ResizeToShrink) {
    const RegionLayout full(16, 0, 4096);
    Allocators allocators(DatabaseLayout(full, 2, RegionLayout(9, 0, 4096)));
    const Allocators unchanged = allocators;
    allocators.resize_to(DatabaseLayout(full, 2, RegionLayout(9, 0, 4096)));
    EXPECT_EQ(allocators.tracker, unchanged.tracker);

    // Drop the trailing region and cut region 1 to 6 pages.
    allocators.resize_to(DatabaseLayout(full, 1, RegionLayout(6, 0, 4096)));
    ASSERT_EQ(allocators.regions.size(), 2u);
    EXPECT_EQ(allocators.regions[1].len(), 6u);
    EXPECT_EQ(allocators.regions[1].free_pages_at_end(), 6u);
    EXPECT_TRUE(clear_orders(allocators.tracker, 2).empty());
    // The cut region keeps its tracker bits; allocation corrects them.
    EXPECT_EQ(clear_orders(allocators.tracker, 1), orders_up_to(4));
    EXPECT_FALSE(allocators.regions[1].alloc(3).has_value());
    EXPECT_EQ(allocators.regions[1].alloc(2), 0u);
}

TEST(AllocatorsDeathTest, BrokenResizesAreFatal) {
    // A region that the new layout makes smaller than its allocator, while
    // the region count grows.
    const auto grow_into_smaller = [] {
        Allocators allocators(DatabaseLayout(RegionLayout(16, 0, 4096), 2, std::nullopt));
        allocators.resize_to(DatabaseLayout(RegionLayout(8, 0, 4096), 5, std::nullopt));
    };
    EXPECT_FATAL(grow_into_smaller(), "assertion failed: new_region.num_pages() >= allocator.len()");
    // Shrinking over a page that is still allocated.
    const auto shrink_over_used = [] {
        Allocators allocators(DatabaseLayout(RegionLayout(16, 0, 4096), 0, RegionLayout(8, 0, 4096)));
        allocators.regions[0].record_alloc(7, 0);
        allocators.resize_to(DatabaseLayout(RegionLayout(16, 0, 4096), 0, RegionLayout(4, 0, 4096)));
    };
    EXPECT_FATAL(shrink_over_used(), "assertion failed: bit < self.len");
    RegionTracker tracker(4);
    EXPECT_FATAL(tracker.mark_full(21, 0), "assertion failed: order < self.order_trackers.len()");
}

}  // namespace
}  // namespace tarvek::engine
