/*
 * Tests the buddy allocator of one region. For each order k up to max_order it keeps a bitmap of
 * len >> k runs, where a clear bit marks a free, aligned run of 2^k pages; it splits runs to
 * allocate and merges buddies when they are freed. free_runs reads those bitmaps back, so a test
 * can compare exact free lists. A page-ownership Model drives random alloc, free, record_alloc and
 * resize, and check_region verifies the allocator against it after every step.
 */
#include "engine/page_store/buddy_allocator.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/bytes.hpp"
#include "support/expect_fatal.hpp"

namespace tarvek::engine {
namespace {

// The clear runs of each order, as (index) lists, order 0 first.
std::vector<std::vector<std::uint32_t>> free_runs(const BuddyAllocator& allocator) {
    // There is one list per order, from 0 to max_order, each listing the clear bits of that
    // order's bitmap. These are run indices, so run i of order k covers pages i << k up to ((i +
    // 1) << k) - 1.
    std::vector<std::vector<std::uint32_t>> runs(allocator.max_order() + 1u);
    for (std::uint8_t k = 0; k <= allocator.max_order(); ++k) {
        const auto& bitmap = allocator.order_bitmap(k);
        for (std::uint32_t i = 0; i < bitmap.len(); ++i) {
            if (!bitmap.get(i)) {
                runs[k].push_back(i);
            }
        }
    }
    return runs;
}

using Runs = std::vector<std::vector<std::uint32_t>>;

TEST(BuddyAllocator, SixteenPageRegionSplitsAndMerges) {
    BuddyAllocator allocator(16, 16);
    // A capacity of 16 pages gives a largest order of 4, and the whole region starts as a single
    // free run.
    EXPECT_EQ(allocator.max_order(), 4);
    EXPECT_EQ(free_runs(allocator), (Runs{{}, {}, {}, {}, {0}}));
    EXPECT_EQ(allocator.free_pages_at_end(), 16u);
    const auto fresh = allocator.to_bytes();
    // The header is 28 bytes: the order in byte 0, the length at 4 and five end offsets from 8.
    // Each of the five bitmaps fits one level, so its record is height, one end, len and one word:
    // 4 + 4 + 4 + 8 = 20 bytes, and 28 + 5 × 20 = 128.
    EXPECT_EQ(fresh.size(), 128u);
    EXPECT_EQ(load_u32(fresh.data() + 4), 16u);
    EXPECT_EQ(load_u32(fresh.data() + 8), 28u + 20);  // end of order 0's record

    // The order 4 run is split down to page 0, which leaves the other half free at each order:
    // pages 1, 2-3, 4-7 and 8-15.
    EXPECT_EQ(allocator.alloc(0), 0u);
    EXPECT_EQ(free_runs(allocator), (Runs{{1}, {1}, {1}, {1}, {}}));
    EXPECT_EQ(allocator.free_pages_at_end(), 15u);
    allocator.free(0, 0);
    // Freeing page 0 merges the buddies back up to order 4, which restores the exact fresh bytes.
    EXPECT_EQ(allocator.to_bytes(), fresh);

    // The last page allocated: nothing free at the end.
    allocator.record_alloc(15, 0);
    EXPECT_EQ(allocator.free_pages_at_end(), 0u);
    // record_alloc claims the named run rather than the first free one; splitting the region for
    // page 15 leaves pages 0-7, 8-11, 12-13 and 14 free.
    EXPECT_EQ(free_runs(allocator), (Runs{{14}, {6}, {2}, {0}, {}}));
}

TEST(BuddyAllocator, InitialRunsGrowthAndShrink) {
    // Five pages with a largest order of 2: runs [0, 4) and [4, 5).
    EXPECT_EQ(free_runs(BuddyAllocator(5, 4)), (Runs{{4}, {}, {0}}));

    // Three pages in a layout of 4-page regions, grown to 4: page 3 merges
    // with page 2 and then with pages 0 to 1.
    BuddyAllocator grow(3, 4);
    EXPECT_EQ(free_runs(grow), (Runs{{2}, {0}, {}}));
    grow.resize(4);
    EXPECT_EQ(free_runs(grow), (Runs{{}, {}, {0}}));
    EXPECT_EQ(grow.to_bytes(), BuddyAllocator(4, 4).to_bytes());

    // A free region of 8 pages cut to 6: [0, 4) and [4, 6), bits beyond the
    // new lengths set (the stored form's reader checks that).
    BuddyAllocator shrink(8, 8);
    shrink.resize(6);
    EXPECT_EQ(shrink.len(), 6u);
    EXPECT_EQ(free_runs(shrink), (Runs{{}, {2}, {0}, {}}));
    const auto bytes = shrink.to_bytes();
    ASSERT_TRUE(BuddyAllocator::from_bytes(bytes).has_value());
    // Cutting a fresh region gives the same bytes as building it at the new length, and the
    // capacity still sets the orders.
    EXPECT_EQ(bytes, BuddyAllocator(6, 8).to_bytes());
}

TEST(BuddyAllocator, FailedAllocChangesNothing) {
    BuddyAllocator allocator(6, 8);
    // Six pages hold order 2 run 0 and order 1 run 2, so after this call only pages 4 and 5 are
    // free.
    ASSERT_EQ(allocator.alloc(2), 0u);
    const auto before = allocator.to_bytes();
    EXPECT_FALSE(allocator.alloc(2).has_value());
    EXPECT_FALSE(allocator.alloc(3).has_value());
    // Order 9 is above this allocator's largest order of 3 and fails just like an order with no
    // free run.
    EXPECT_FALSE(allocator.alloc(9).has_value());
    EXPECT_EQ(allocator.to_bytes(), before);
    EXPECT_EQ(allocator.alloc(0), 4u);
}

// A region checked against a page-ownership model: which page belongs to
// which live run.
struct Model {
    std::vector<int> owner;  // -1 = free
    std::vector<std::pair<std::uint32_t, std::uint8_t>> live;

    // A run that reaches past the region's length counts as not free.
    bool run_free(std::uint32_t index, std::uint8_t order) const {
        const std::uint32_t first = index << order;
        for (std::uint32_t p = first; p < first + (1u << order); ++p) {
            if (p >= owner.size() || owner[p] != -1) {
                return false;
            }
        }
        return true;
    }
    void take(std::uint32_t index, std::uint8_t order) {
        const std::uint32_t first = index << order;
        for (std::uint32_t p = first; p < first + (1u << order); ++p) {
            owner[p] = static_cast<int>(live.size());
        }
        live.emplace_back(index, order);
    }
    void release(std::size_t which) {
        const auto [index, order] = live[which];
        for (std::uint32_t p = index << order; p < (index + 1) << order; ++p) {
            owner[p] = -1;
        }
        // Swap-removal moves the last run into the freed slot, so every owner is renumbered to
        // keep its value matching its position in live.
        live[which] = live.back();
        live.pop_back();
        for (std::size_t i = 0; i < live.size(); ++i) {
            const auto [ri, ro] = live[i];
            for (std::uint32_t p = ri << ro; p < (ri + 1) << ro; ++p) {
                owner[p] = static_cast<int>(i);
            }
        }
    }
};

void check_region(const BuddyAllocator& allocator, const Model& model, std::uint32_t seed, int step) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
    ASSERT_EQ(allocator.len(), model.owner.size());
    // Every free page lies in exactly one clear run, allocated pages in none,
    // and no two buddies below the largest order are both clear.
    std::vector<bool> covered(model.owner.size(), false);
    const auto runs = free_runs(allocator);
    for (std::uint8_t k = 0; k <= allocator.max_order(); ++k) {
        // Each order's bitmap has a bit only for whole runs: len >> k bits, so a trailing partial
        // run gets none.
        ASSERT_EQ(allocator.order_bitmap(k).len(), allocator.len() >> k);
        for (const std::uint32_t i : runs[k]) {
            for (std::uint32_t p = i << k; p < (i + 1) << k; ++p) {
                ASSERT_EQ(model.owner[p], -1) << "page " << p << " is both live and free";
                ASSERT_FALSE(covered[p]) << "page " << p << " is in two free runs";
                covered[p] = true;
            }
            // The check runs from the even member of each pair; two clear buddies would mean a
            // merge was missed.
            if (k < allocator.max_order() && (i & 1) == 0 && i + 1 < allocator.order_bitmap(k).len()) {
                ASSERT_TRUE(allocator.order_bitmap(k).get(i + 1)) << "buddies " << i << " of order " << +k;
            }
        }
    }
    std::uint32_t trailing_free = 0;
    for (std::uint32_t p = 0; p < model.owner.size(); ++p) {
        ASSERT_EQ(covered[p], model.owner[p] == -1) << "page " << p;
        // This counts the free pages after the last live one, and that count must equal
        // free_pages_at_end.
        trailing_free = model.owner[p] == -1 ? trailing_free + 1 : 0;
    }
    ASSERT_EQ(allocator.free_pages_at_end(), trailing_free);
    // The stored form round-trips byte for byte; its reader refuses clear bits
    // beyond any bitmap's length.
    const auto bytes = allocator.to_bytes();
    ASSERT_EQ(allocator.serialized_len(), bytes.size());
    const auto back = BuddyAllocator::from_bytes(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    ASSERT_EQ(back->to_bytes(), bytes);
}

TEST(BuddyAllocator, RandomOperationsMatchAPageModel) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        // Capacity 100 is not a power of two, so its largest order is rounded down to 6. The
        // starting length lies between 1 and the capacity.
        const std::uint32_t capacity = seed % 2 == 0 ? 128 : 100;  // max orders 7 and 6
        BuddyAllocator allocator(1 + rng() % capacity, capacity);
        Model model{std::vector<int>(allocator.len(), -1), {}};
        for (int step = 0; step < 700; ++step) {
            const std::uint32_t op = rng() % 100;
            if (op < 45) {
                const auto order = static_cast<std::uint8_t>(rng() % (allocator.max_order() + 2u));
                const auto got = allocator.alloc(order);
                if (got) {
                    ASSERT_TRUE(model.run_free(*got, order)) << "seed " << seed << " handed out a used run";
                    model.take(*got, order);
                } else {
                    // None only when no aligned run of that order is free.
                    for (std::uint64_t i = 0; (i + 1) << order <= model.owner.size(); ++i) {
                        ASSERT_FALSE(model.run_free(static_cast<std::uint32_t>(i), order))
                            << "seed " << seed << " missed a free run";
                    }
                }
            } else if (op < 85) {
                if (!model.live.empty()) {
                    const std::size_t which = rng() % model.live.size();
                    allocator.free(model.live[which].first, model.live[which].second);
                    model.release(which);
                }
            } else if (op < 95) {
                const auto order = static_cast<std::uint8_t>(rng() % (allocator.max_order() + 1u));
                const std::uint32_t runs = allocator.len() >> order;
                if (runs > 0) {
                    const std::uint32_t index = rng() % runs;
                    // record_alloc is only called on a run the model shows as free, since claiming
                    // a taken run is fatal.
                    if (model.run_free(index, order)) {
                        allocator.record_alloc(index, order);
                        model.take(index, order);
                    }
                }
            } else {
                // Resize to anything that keeps every live page.
                std::uint32_t used_end = 1;
                // used_end is one past the last live page and at least 1, so new_len lies between
                // used_end and the capacity and is never zero.
                for (std::uint32_t p = 0; p < model.owner.size(); ++p) {
                    if (model.owner[p] != -1) {
                        used_end = p + 1;
                    }
                }
                const std::uint32_t new_len = used_end + rng() % (capacity - used_end + 1);
                allocator.resize(new_len);
                model.owner.resize(new_len, -1);
            }
            check_region(allocator, model, seed, step);
            // An ASSERT inside check_region returns only from that helper, so the fatal failure is
            // checked here to end the test.
            if (HasFatalFailure()) {
                return;
            }
        }
        // Freeing everything merges back into the initial greedy runs.
        while (!model.live.empty()) {
            allocator.free(model.live.back().first, model.live.back().second);
            model.live.pop_back();
        }
        // Free runs do not depend on history: once everything is freed, the bytes equal those of a
        // fresh allocator with the same length and capacity.
        EXPECT_EQ(allocator.to_bytes(), BuddyAllocator(allocator.len(), capacity).to_bytes())
            << "seed " << seed;
    }
}

TEST(BuddyAllocator, DamagedRecordsAreCorrupted) {
    BuddyAllocator sample(16, 16);
    // Pages 0 and 1 are taken as order 1 run 0, so the sample's bitmaps differ from a fresh
    // region's.
    ASSERT_EQ(sample.alloc(1), 0u);
    const auto good = sample.to_bytes();
    ASSERT_TRUE(BuddyAllocator::from_bytes(good).has_value());
    std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases;
    cases.emplace_back("too short", std::vector<std::uint8_t>(good.begin(), good.begin() + 7));
    cases.emplace_back("truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1));
    auto edit = [&](const char* name, auto&& change) {
        auto bytes = good;
        change(bytes);
        cases.emplace_back(name, std::move(bytes));
    };
    edit("order above 20", [](auto& b) { b[0] = 21; });
    // Byte 0 holds the largest order; 9 claims more orders than this record holds.
    edit("offsets beyond the record", [](auto& b) { b[0] = 9; });
    edit("offsets out of order", [](auto& b) { store_u32(b.data() + 12, load_u32(b.data() + 8) - 1); });
    // The length at offset 4 no longer matches the lengths of the stored bitmaps.
    edit("bitmaps of another length", [](auto& b) { store_u32(b.data() + 4, 32); });
    // Offset 28 is the start of order 0's bitmap record, so this sets its height to 0, a bitmap
    // with no levels.
    edit("damaged bitmap", [](auto& b) { store_u32(b.data() + 28, 0); });
    for (const auto& [name, bytes] : cases) {
        const auto result = BuddyAllocator::from_bytes(bytes);
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_TRUE(result.error().is<StorageError::Corrupted>()) << name;
    }
}

TEST(BuddyAllocatorDeathTest, BadFreesAndRecordsAreFatal) {
    const auto with_alloc = [] {
        BuddyAllocator allocator(16, 16);
        EXPECT_EQ(allocator.alloc(1), 0u);  // pages 0 and 1
        return allocator;
    };
    // Run 1 of order 1 is pages 2 and 3, which are still free.
    EXPECT_FATAL(with_alloc().free(1, 1), "double free of page run 1 of order 1");
    EXPECT_FATAL(with_alloc().free(5, 0), "double free of page run 5 of order 0");
    // Run 0 of order 2 is pages 0 to 3, of which only pages 0 and 1 are taken.
    EXPECT_FATAL(with_alloc().free(0, 2), "free of page run 0 of order 2, which is partly free");
    {
        auto allocator = with_alloc();
        allocator.free(0, 1);
        EXPECT_FATAL(allocator.free(0, 1), "double free of page run 0 of order 1");
    }
    // Run 8 of order 1 starts at page 16, the region's length. Order 5 on the next line would
    // cover 32 pages.
    EXPECT_FATAL(with_alloc().free(8, 1), "free of page run 8 of order 1 beyond a region of 16 pages");
    EXPECT_FATAL(with_alloc().free(0, 5), "beyond a region of 16 pages");
    EXPECT_FATAL(with_alloc().record_alloc(0, 5), "assertion failed: order <= self.max_order");
    // Recording a run that is not free climbs past the largest order.
    EXPECT_FATAL(with_alloc().record_alloc(0, 0), "assertion failed: order <= self.max_order");
    EXPECT_FATAL(BuddyAllocator(16, 0), "assertion failed: max_page_capacity > 0");
}

}  // namespace
}  // namespace tarvek::engine
