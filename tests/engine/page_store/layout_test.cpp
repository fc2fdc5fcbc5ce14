/*
 * Checks DatabaseLayout's geometry. A file is one header page, then full regions of header pages
 * plus a fixed number of data pages, then an optional smaller trailing region. calculate builds a
 * layout from a wanted byte count, and recalculate rebuilds one from a file length. The tests also
 * cover region addresses, page run offsets and the fatal assertions on bad arguments.
 */
#include "engine/page_store/layout.hpp"

#include <gtest/gtest.h>

#include "support/expect_fatal.hpp"

namespace tarvek::engine {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// For example, "new file geometry" asks for 1052672 bytes, which is 257 pages and less than one
// region. The result is a trailing region of 257 data pages and a length of 4096 + 257 * 4096 =
// 1056768. A request of exactly one region's size still stays trailing, while two regions' worth
// becomes two full regions.
TEST(DatabaseLayout, CalculateCases) {
    struct Case {
        const char* name;
        std::uint64_t desired;
        std::uint32_t capacity, header_pages, page_size;
        std::uint32_t full_regions;
        // One byte past two regions needs one more data page, and with one header page that adds 2
        // pages to the file.
        std::uint32_t trailing_pages;  // 0 = none
        std::uint64_t len;
    };
    const Case cases[] = {
        {"one MiB with region headers", MiB, 1u << 20, 2, 4096, 0, 256, 4096 + (2 + 256) * 4096ull},
        {"new file geometry", 1052672, 1u << 20, 0, 4096, 0, 257, 1056768},
        {"a single byte", 1, 16, 0, 4096, 0, 1, 2 * 4096},
        {"exactly one region stays trailing", 16 * 4096, 16, 0, 4096, 0, 16, 17 * 4096},
        {"exactly two regions", 2 * 16 * 4096, 16, 0, 4096, 2, 0, 33 * 4096},
        {"two regions and a byte", 2 * 16 * 4096 + 1, 16, 1, 4096, 2, 1, 4096 + 2 * 17 * 4096 + 2 * 4096},
        {"default regions beyond 4 GiB", (4ull << 30) * 3 + 5000, 1u << 20, 0, 4096, 3, 2,
         4096 + 3 * (4ull << 30) + 2 * 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto layout = DatabaseLayout::calculate(c.desired, c.capacity, c.header_pages, c.page_size);
        EXPECT_EQ(layout.num_full_regions(), c.full_regions);
        EXPECT_EQ(layout.trailing_region_data_pages(), c.trailing_pages);
        EXPECT_EQ(layout.len(), c.len);
        // Rounding up to whole pages can give more usable bytes than asked for, never fewer.
        EXPECT_GE(layout.usable_bytes(), c.desired);
        // The full-region geometry is kept even when the layout has no full region.
        EXPECT_EQ(layout.full_region_layout(), RegionLayout(c.capacity, c.header_pages, c.page_size));
    }
}

TEST(DatabaseLayout, RegionAddressesAndPageRuns) {
    // Three full regions of 16 pages behind 2 header pages, a trailing one of 5.
    const DatabaseLayout layout(RegionLayout(16, 2, 512), 3, RegionLayout(5, 2, 512));
    EXPECT_EQ(layout.num_regions(), 4u);
    // Region 0 starts after the single file header page, and each full region spans 2 + 16 = 18
    // pages of 512 bytes.
    EXPECT_EQ(layout.region_base_address(0), 512u);
    EXPECT_EQ(layout.region_base_address(2), 512u + 2 * 18 * 512);
    EXPECT_EQ(layout.region_layout(1).num_pages(), 16u);
    EXPECT_EQ(layout.region_layout(3).num_pages(), 5u);
    EXPECT_EQ(layout.len(), 512u + 3 * 18 * 512 + 7 * 512);
    EXPECT_EQ(layout.usable_bytes(), (3 * 16 + 5) * 512u);
    EXPECT_EQ(layout.region_layout(0).data_section_begin(), 2 * 512u);
    EXPECT_EQ(layout.region_layout(0).data_section_end(), 18 * 512u);
    // Run 3 of order 2 in region 1: 4 pages in, behind the region header.
    EXPECT_EQ(layout.page_run_offset(1, 3, 2), 512u + 18 * 512 + 2 * 512 + 3 * (512u << 2));
    // Region 3 is the trailing region after the three full ones; an order-0 run is one page, so
    // run 4 starts 4 pages into its data.
    EXPECT_EQ(layout.page_run_offset(3, 4, 0), 512u + 3 * 18 * 512 + 2 * 512 + 4 * 512);
    EXPECT_EQ(RegionLayout(256, 0, 4096).debug(),
              "RegionLayout { num_pages: 256, header_pages: 0, page_size: 4096 }");
}

TEST(DatabaseLayout, RecalculateInvertsLen) {
    // Every layout whose trailing region is below capacity comes back as is.
    for (std::uint32_t header_pages : {0u, 2u}) {
        for (std::uint32_t full = 0; full < 4; ++full) {
            for (std::uint32_t trailing = 0; trailing < 16; ++trailing) {
                if (full == 0 && trailing == 0) {
                    continue;
                }
                std::optional<RegionLayout> tail;
                if (trailing > 0) {
                    tail = RegionLayout(trailing, header_pages, 4096);
                }
                const DatabaseLayout layout(RegionLayout(16, header_pages, 4096), full, tail);
                // The arguments are file length, header pages per region, data pages per full
                // region and page size.
                EXPECT_EQ(DatabaseLayout::recalculate(layout.len(), header_pages, 16, 4096), layout)
                    << layout.debug();
            }
        }
    }
    // A trailing region of exactly capacity reads back as one full region.
    const auto single = DatabaseLayout::calculate(16 * 4096, 16, 0, 4096);
    const auto back = DatabaseLayout::recalculate(single.len(), 0, 16, 4096);
    EXPECT_EQ(back.num_full_regions(), 1u);
    EXPECT_FALSE(back.trailing_region_layout().has_value());
    EXPECT_EQ(back.len(), single.len());
}

TEST(DatabaseLayout, RecalculateIgnoresPartialRegion) {
    // One full region (2 header + 16 data pages), then a remainder that ends
    // inside the next region's header, right after it, or one page into it.
    const std::uint64_t base = 4096 + 18 * 4096;
    struct Case {
        std::uint64_t extra;
        std::uint32_t trailing_pages;
    };
    // A trailing region needs its 2 header pages and at least one data page, so anything shorter
    // than 3 pages is dropped. 5 * 4096 + 100 gives 3 data pages, and the last 100 bytes are
    // ignored.
    for (const Case c : {Case{0, 0}, Case{4096, 0}, Case{2 * 4096, 0}, Case{3 * 4096 - 1, 0},
                         Case{3 * 4096, 1}, Case{5 * 4096 + 100, 3}}) {
        const auto layout = DatabaseLayout::recalculate(base + c.extra, 2, 16, 4096);
        EXPECT_EQ(layout.num_full_regions(), 1u) << c.extra;
        EXPECT_EQ(layout.trailing_region_data_pages(), c.trailing_pages) << c.extra;
    }
}

TEST(DatabaseLayoutDeathTest, BrokenArgumentsAreFatal) {
    // A zero region capacity and a zero wanted size both end up as a request for zero pages.
    EXPECT_FATAL(DatabaseLayout::calculate(4096, 0, 0, 4096), "assertion failed: num_pages > 0");
    EXPECT_FATAL(DatabaseLayout::calculate(0, 16, 0, 4096), "assertion failed: num_pages > 0");
    const DatabaseLayout one(RegionLayout(16, 0, 4096), 1, std::nullopt);
    EXPECT_FATAL(one.region_layout(1), "assertion failed: region < self.num_regions()");
    const DatabaseLayout none(RegionLayout(16, 0, 4096), 0, std::nullopt);
    // len() of a layout with no regions trips the same region-index assertion as an out-of-range
    // region_layout.
    EXPECT_FATAL(none.len(), "assertion failed: region < self.num_regions()");
    // A page size of zero reaches a division.
    EXPECT_FATAL(DatabaseLayout::recalculate(1u << 20, 0, 16, 0), "divisor of zero");
    // More regions than 32 bits can count.
    EXPECT_FATAL(DatabaseLayout::calculate(~std::uint64_t{0}, 1, 0, 1), "region count does not fit");
}

}  // namespace
}  // namespace tarvek::engine
