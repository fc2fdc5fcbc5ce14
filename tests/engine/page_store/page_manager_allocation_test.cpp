#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "page_manager_fixture.hpp"
#include "support/expect_fatal.hpp"

namespace tarvek::engine::test {
namespace {

class PageManagerAllocation : public ::testing::Test {
protected:
    void SetUp() override {
        pm_ = must_open(disk_);
        ASSERT_TRUE(pm_);
        ASSERT_TRUE(pm_->begin_writable());
    }
    std::expected<void, StorageError> commit(TransactionId id) {
        return pm_->durable_commit(root(id), std::nullopt, id, false, ShrinkPolicy::Off);
    }

    std::shared_ptr<FaultDisk> disk_ = FaultDisk::create();
    std::shared_ptr<PageManager> pm_;
    PageTracker tracker_;  // records nothing
};

TEST_F(PageManagerAllocation, RequestSizesPickTheRunOrder) {
    // The new region is a run of 256 pages and one of a single page; the
    // smallest run that serves is taken, split down as needed.
    EXPECT_EQ(allocate_filled(*pm_, 0, 1), (PageNumber{0, 256, 0}));
    EXPECT_EQ(allocate_filled(*pm_, 4096, 1), (PageNumber{0, 0, 0}));
    EXPECT_EQ(allocate_filled(*pm_, 4097, 1), (PageNumber{0, 1, 1}));
    EXPECT_EQ(allocate_filled(*pm_, 3 * 4096, 1), (PageNumber{0, 1, 2}));
    auto big = pm_->allocate(3 * 4096);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->memory().size(), 4u * 4096);
}

TEST_F(PageManagerAllocation, The258thPageGrowsTheFileAndSyncsTheNewLength) {
    std::set<PageNumber> pages;
    for (std::uint32_t i = 0; i < 257; ++i) pages.insert(allocate_filled(*pm_, 4096, 1));
    ASSERT_EQ(pages.size(), 257u);
    EXPECT_EQ(pages.rbegin()->page_index, 256u);
    EXPECT_EQ(disk_->image().size(), kNewFileLen);
    const std::size_t before = disk_->call_count();
    EXPECT_EQ(allocate_filled(*pm_, 4096, 1), (PageNumber{0, 257, 0}));
    EXPECT_EQ(disk_->image().size(), 2109440u);
    EXPECT_EQ(pm_->header_snapshot().trailing_region_data_pages, 514u);

    // The length change is durable before anything can name it.
    const auto calls = disk_->calls();
    auto set_len = std::find_if(calls.begin() + before, calls.end(),
                                [](const BackendCall& c) { return c.op == BackendOp::SetLen; });
    ASSERT_NE(set_len, calls.end());
    EXPECT_EQ(set_len->offset, 2109440u);
    ASSERT_NE(set_len + 1, calls.end());
    EXPECT_EQ((set_len + 1)->op, BackendOp::SyncData);
    EXPECT_EQ(disk_->durable_image().size(), 2109440u);
}

TEST_F(PageManagerAllocation, FreeingNowOnlyWhatThisTransactionAllocated) {
    const PageNumber committed = allocate_filled(*pm_, 4096, 1);
    ASSERT_TRUE(commit(1));
    EXPECT_FALSE(pm_->uncommitted(committed));
    {
        auto tracker = tracker_.lock();
        EXPECT_FALSE(pm_->free_if_uncommitted(committed, tracker));
    }

    const PageNumber fresh = allocate_filled(*pm_, 4096, 2);
    EXPECT_TRUE(pm_->uncommitted(fresh));
    {
        auto tracker = tracker_.lock();
        EXPECT_TRUE(pm_->free_if_uncommitted(fresh, tracker));
    }
    EXPECT_FALSE(pm_->uncommitted(fresh));
    // The run is free again, and the committed one is not.
    EXPECT_EQ(allocate_filled(*pm_, 4096, 3), fresh);

    // An abort gives back everything allocated since the commit.
    std::set<PageNumber> allocated;
    for (int i = 0; i < 5; ++i) allocated.insert(allocate_filled(*pm_, 4096 << (i % 3), 4));
    ASSERT_TRUE(pm_->release_uncommitted_pages());
    for (const PageNumber& p : allocated) EXPECT_FALSE(pm_->uncommitted(p)) << p.to_string();
    EXPECT_EQ(allocate_filled(*pm_, 4096, 5), fresh);
}

TEST_F(PageManagerAllocation, AFreedRunComesBackAsZerosAndIsNeverWritten) {
    allocate_filled(*pm_, 4096, 1);  // the single-page run at the region's end
    ASSERT_TRUE(commit(1));
    // An order-1 run, freed, then an order-0 run at the same offset: no stale
    // bytes, and no clash between the two run lengths in the caches.
    const PageNumber pair = allocate_filled(*pm_, 8192, 0xAB);
    ASSERT_EQ(pair, (PageNumber{0, 0, 1}));
    PageTracker tracking(PageTracker::Track{});
    {
        auto tracker = tracking.lock();
        tracker.record(pair);
        EXPECT_TRUE(pm_->free_if_uncommitted(pair, tracker));
        EXPECT_TRUE(std::get<PageTracker::Track>(tracker.state()).empty());
    }
    auto single = pm_->allocate(4096);
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->page_number(), (PageNumber{0, 0, 0}));
    EXPECT_TRUE(std::all_of(single->memory().begin(), single->memory().end(), [](auto b) { return b == 0; }));
    single = std::unexpected(StorageError::corrupted("released"));
    ASSERT_TRUE(commit(2));
    // The second page of the freed run never reached the file.
    const auto image = disk_->image();
    EXPECT_TRUE(
        std::all_of(image.begin() + 2 * 4096, image.begin() + 3 * 4096, [](auto b) { return b == 0; }));
}

TEST_F(PageManagerAllocation, RepairMarksRunsThatAllocationThenSkips) {
    ASSERT_TRUE(pm_->reset_allocators());
    pm_->mark_page_allocated(PageNumber{0, 0, 1});
    pm_->mark_page_allocated(PageNumber{0, 3, 0});
    EXPECT_EQ(allocate_filled(*pm_, 4096, 1), (PageNumber{0, 2, 0}));
    EXPECT_EQ(allocate_filled(*pm_, 4096, 1), (PageNumber{0, 256, 0}));
    EXPECT_EQ(allocate_filled(*pm_, 4096, 1), (PageNumber{0, 4, 0}));
    EXPECT_EQ(allocate_filled(*pm_, 8192, 1), (PageNumber{0, 3, 1}));
}

TEST_F(PageManagerAllocation, AFailedGrowthLeavesTheLayoutAndForbidsCommits) {
    for (int i = 0; i < 257; ++i) allocate_filled(*pm_, 4096, 1);
    disk_->fail_nth(BackendOp::SetLen, 1);
    auto page = pm_->allocate(4096);
    ASSERT_FALSE(page.has_value());
    EXPECT_TRUE(page.error().is<StorageError::Io>());
    EXPECT_TRUE(pm_->needs_recovery());
    EXPECT_EQ(pm_->header_snapshot().trailing_region_data_pages, 257u);
    EXPECT_EQ(disk_->image().size(), kNewFileLen);
    EXPECT_FATAL((void)commit(1), "assertion failed: !self.needs_recovery.load(Ordering::Acquire)");
    EXPECT_FATAL((void)pm_->release_uncommitted_pages(),
                 "assertion failed: !self.needs_recovery.load(Ordering::Acquire)");
}

TEST_F(PageManagerAllocation, AFailedSyncOfTheGrownLengthFailsTheGrowth) {
    for (int i = 0; i < 257; ++i) allocate_filled(*pm_, 4096, 1);
    disk_->fail_nth(BackendOp::SyncData, 1);
    auto page = pm_->allocate(4096);
    ASSERT_FALSE(page.has_value());
    EXPECT_TRUE(pm_->needs_recovery());
    EXPECT_EQ(pm_->header_snapshot().trailing_region_data_pages, 257u);
}

TEST(PageManagerGrowth, EveryOrderFitsAfterGrowthAtSeveralFillLevels) {
    // Regions of 4096 pages of 512 bytes (largest order 12) keep the runs
    // small while the file passes from one trailing region to full regions.
    constexpr std::uint64_t kRegionSize = 512 << 12;
    for (std::uint32_t fill : {0u, 3u, 3000u}) {
        for (std::uint8_t order = 0; order <= 12; ++order) {
            auto disk = FaultDisk::create();
            auto pm = open_pm(disk, true, kRegionSize, false, 512);
            ASSERT_TRUE(pm.has_value());
            for (std::uint32_t i = 0; i < fill; ++i) ASSERT_TRUE((*pm)->allocate(512));
            // Fill the file up to the brim for this order, then one more.
            const auto layout = (*pm)->header_snapshot().layout();
            for (int grown = 0; grown < 2;) {
                const auto before = (*pm)->header_snapshot().layout().len();
                auto page = (*pm)->allocate(std::uint64_t{512} << order);
                ASSERT_TRUE(page.has_value()) << "fill " << fill << " order " << int(order);
                EXPECT_EQ(page->page_number().page_order, order);
                if ((*pm)->header_snapshot().layout().len() != before) ++grown;
            }
            EXPECT_GT((*pm)->header_snapshot().layout().len(), layout.len());
        }
    }
}

}  // namespace
}  // namespace tarvek::engine::test
