#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>

#include "page_manager_fixture.hpp"

namespace tarvek::engine::test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build looks for memory errors, not for more crash images.
constexpr std::uint64_t kImagesPerCommitCrash = 2;
#else
constexpr std::uint64_t kImagesPerCommitCrash = 4;
#endif

// A scripted run of write transactions, crashed after every backend call with
// several crash images each: the file always reopens, with the roots of a
// commit no older than the last acknowledged one and no newer than the last
// one started.
TEST(PageManagerCrash, EveryCrashPointReopensWithARecentCommit) {
    // Hundreds of megabyte-sized crash images: keep them on the heap instead
    // of mapping and faulting in fresh memory for each.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    constexpr std::uint64_t kSmallCache = 16 * 4096;  // dirty pages reach the file early too
    auto disk = FaultDisk::create();
    auto opened = PageManager::open(disk->backend(), true, kPageSize, std::nullopt, kSmallCache, false);
    ASSERT_TRUE(opened.has_value());
    PageManager& pm = **opened;
    ASSERT_TRUE(pm.begin_writable());
    const std::size_t script_start = disk->call_count();

    struct Commit {
        TransactionId id;
        std::size_t started;  // calls made before the commit
        std::size_t acked;    // calls made when it returned
    };
    std::vector<Commit> commits;
    std::uint32_t trailing_before = 0;
    bool shrunk = false;
    std::vector<PageNumber> live;
    PageTracker ignoring;  // records nothing
    auto tracker = ignoring.lock();
    for (TransactionId id = 1; id <= 7; ++id) {
        // Transaction 3 grows the file; transaction 5 frees most pages, so
        // the commit after it shrinks the file.
        const int runs = id == 3 ? 40 : 4;
        const std::uint64_t run_size = id == 3 ? 8 * 4096 : 4096 << (id % 2);
        for (int i = 0; i < runs; ++i)
            live.push_back(allocate_filled(pm, run_size, static_cast<std::uint8_t>(id)));
        if (id == 5) {
            while (live.size() > 4) {
                pm.free(live.back(), tracker);
                live.pop_back();
            }
        }
        const std::size_t started = disk->call_count();
        const bool two_phase = id % 3 == 0;
        const ShrinkPolicy shrink = id == 6 ? ShrinkPolicy::AllFree : ShrinkPolicy::HalfFree;
        ASSERT_TRUE(pm.durable_commit(root(id), root(50 + id), id, two_phase, shrink));
        commits.push_back({id, started, disk->call_count()});
        const std::uint32_t trailing = pm.header_snapshot().trailing_region_data_pages;
        if (id == 3) {
            EXPECT_GT(trailing, trailing_before);  // grown
        }
        shrunk |= id > 3 && trailing < trailing_before;
        trailing_before = trailing;
    }

    EXPECT_TRUE(shrunk);
    for (std::size_t calls = script_start; calls <= disk->call_count(); ++calls) {
        TransactionId acked = 0, started = 0;
        bool in_commit = false;
        for (const Commit& c : commits) {
            if (c.acked <= calls) acked = c.id;
            if (c.started < calls) started = c.id;
            in_commit |= c.started < calls && calls <= c.acked;
        }
        // Crashes inside a commit get several images; those between commits,
        // where only early-written dirty pages are pending, one.
        for (std::uint64_t seed = 0; seed < (in_commit ? kImagesPerCommitCrash : 1); ++seed) {
            SCOPED_TRACE("crash after call " + std::to_string(calls) + ", seed " + std::to_string(seed));
            auto reopened = open_pm(FaultDisk::create(disk->crash_image_after(calls, seed)), false);
            ASSERT_TRUE(reopened.has_value()) << reopened.error().debug();
            EXPECT_TRUE((*reopened)->needs_recovery());
            auto id = (*reopened)->get_latest_transaction_id();
            ASSERT_TRUE(id.has_value());
            EXPECT_GE(*id, acked);
            EXPECT_LE(*id, std::max(acked, started));
            if (*id > 0) {
                EXPECT_EQ((*reopened)->get_data_root(), root(*id));
                EXPECT_EQ((*reopened)->get_system_root(), root(50 + *id));
            }
        }
    }
}

// Slot 1's stored bytes with its checksum broken.
std::vector<std::uint8_t> with_torn_slot(std::vector<std::uint8_t> image, std::size_t slot,
                                         TransactionId id) {
    const auto bytes = CommitSlot{3, root(id), std::nullopt, id}.to_bytes();
    std::memcpy(image.data() + 64 + slot * COMMIT_SLOT_SIZE, bytes.data(), bytes.size());
    image[64 + slot * COMMIT_SLOT_SIZE + 9] ^= 0x40;  // inside the data root
    return image;
}

std::vector<std::uint8_t> slot_bytes(const std::vector<std::uint8_t>& image, std::size_t slot) {
    const auto begin = image.begin() + 64 + static_cast<std::ptrdiff_t>(slot * COMMIT_SLOT_SIZE);
    return {begin, begin + COMMIT_SLOT_SIZE};
}

TEST(PageManagerCrash, ATornSlotStaysTornUntilACommitFillsIt) {
    auto disk = FaultDisk::create();
    {
        auto pm = must_open(disk);
        ASSERT_TRUE(pm->begin_writable());
        ASSERT_TRUE(pm->durable_commit(root(1), std::nullopt, 1, false, ShrinkPolicy::Off));  // slot 1
        ASSERT_TRUE(pm->durable_commit(root(2), std::nullopt, 2, false, ShrinkPolicy::Off));  // slot 0
    }
    for (const std::size_t torn : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE("torn slot " + std::to_string(torn));
        // A torn write of a newer commit: as the secondary it must lose, as
        // the primary it falls back to the other slot.
        const auto image = with_torn_slot(disk->image(), torn, 9);
        const TransactionId intact = torn == 0 ? 1 : 2;

        auto first = FaultDisk::create(image);
        auto pm = open_pm(first, false);
        ASSERT_TRUE(pm.has_value());
        EXPECT_EQ((*pm)->get_latest_transaction_id(), intact);
        // The recovery rewrite kept the damaged bytes...
        EXPECT_EQ(slot_bytes(first->durable_image(), torn), slot_bytes(image, torn));
        // ...so a crash now still chooses the intact slot.
        auto second = open_pm(FaultDisk::create(first->durable_image()), false);
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ((*second)->get_latest_transaction_id(), intact);
        EXPECT_EQ((*second)->get_data_root(), root(intact));

        // The end of a repair and the next open for writing keep them too.
        ASSERT_TRUE((*pm)->reset_allocators());
        ASSERT_TRUE((*pm)->clear_recovery_flag());
        ASSERT_TRUE((*pm)->begin_writable());
        EXPECT_EQ(slot_bytes(first->durable_image(), torn), slot_bytes(image, torn));
        // A commit fills the slot with a whole one.
        ASSERT_TRUE((*pm)->durable_commit(root(10), std::nullopt, 10, true, ShrinkPolicy::Off));
        const DiskHeader h = parse_header(first->durable_image());
        EXPECT_EQ(h.repair, RepairInfo{});
        EXPECT_EQ(h.header.slots[torn].transaction_id, 10u);
        auto third = open_pm(FaultDisk::create(first->durable_image()), false);
        ASSERT_TRUE(third.has_value());
        EXPECT_EQ((*third)->get_data_root(), root(10));
    }
}

}  // namespace
}  // namespace tarvek::engine::test
