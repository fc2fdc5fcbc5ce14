/*
 * Tests PageManager's commit, close and saved-allocator-state paths on a FaultDisk. FaultDisk
 * records every backend call, can fail the nth call of a given kind, and keeps both the written
 * and the durable image. A durable commit writes the non-primary slot, syncs, and flips the
 * primary slot. needs_recovery forbids further commits after a failure. close clears the on-disk
 * recovery flag only when its sync succeeds. The last tests run readers beside the writer and
 * check that a failure under the state lock poisons later calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "page_manager_fixture.hpp"
#include "support/engine/memory_allocator_state_table.hpp"
#include "support/expect_fatal.hpp"

namespace tarvek::engine::test {
namespace {

class PageManagerCommit : public ::testing::Test {
protected:
    // Tests that change the region size call this again after replacing disk_.
    void open(std::optional<std::uint64_t> region_size = std::nullopt) {
        pm_ = must_open(disk_, region_size);
        ASSERT_TRUE(pm_);
        ASSERT_TRUE(pm_->begin_writable());
    }
    void SetUp() override { open(); }

    // Counts SyncData calls from index call onward; callers take call_count() before the step they
    // measure.
    std::size_t syncs_since(std::size_t call) const {
        const auto calls = disk_->calls();
        return std::count_if(calls.begin() + call, calls.end(),
                             [](const BackendCall& c) { return c.op == BackendOp::SyncData; });
    }

    std::shared_ptr<FaultDisk> disk_ = FaultDisk::create();
    std::shared_ptr<PageManager> pm_;
};

TEST_F(PageManagerCommit, DurableCommitsAlternateThePrimarySlotAndRecordTwoPhase) {
    const bool two_phase[] = {false, true, true, false};
    for (TransactionId id = 1; id <= 4; ++id) {
        const std::size_t before = disk_->call_count();
        allocate_filled(*pm_, 4096, static_cast<std::uint8_t>(id));
        ASSERT_TRUE(pm_->durable_commit(root(id), root(100 + id), id, two_phase[id - 1], ShrinkPolicy::Off));
        // A two-phase commit syncs twice, once for the new slot and once for the flip; a plain
        // commit syncs once.
        EXPECT_EQ(syncs_since(before), two_phase[id - 1] ? 2u : 1u) << id;

        const DiskHeader h = parse_header(disk_->durable_image());
        // Each commit flips the primary slot of the new header (0): id 1 leaves slot 1 primary, id
        // 2 slot 0, and so on.
        EXPECT_EQ(h.header.primary_slot, id % 2) << id;
        EXPECT_EQ(h.header.two_phase_commit, two_phase[id - 1]) << id;
        // The durable header keeps the recovery flag set while the manager is open for writing.
        EXPECT_TRUE(h.header.recovery_required);
        // The new primary slot holds version 3, both roots and the commit's id, while the other
        // slot keeps the previous commit (id 0 before the first).
        EXPECT_EQ(h.header.primary(), (CommitSlot{3, root(id), root(100 + id), id})) << id;
        EXPECT_EQ(h.header.secondary().transaction_id, id - 1) << id;
        EXPECT_EQ(pm_->get_last_durable_transaction_id(), id);
        EXPECT_EQ(pm_->get_data_root(), root(id));
        EXPECT_EQ(pm_->get_system_root(), root(100 + id));
        EXPECT_EQ(pm_->used_two_phase_commit(), two_phase[id - 1]);
    }
}

TEST_F(PageManagerCommit, TwoPhaseMakesTheNewSlotDurableBeforeFlippingThePrimary) {
    ASSERT_TRUE(pm_->durable_commit(root(1), std::nullopt, 1, false, ShrinkPolicy::Off));
    const std::size_t before = disk_->call_count();
    ASSERT_TRUE(pm_->durable_commit(root(2), std::nullopt, 2, true, ShrinkPolicy::Off));
    const auto calls = disk_->calls();
    auto first_sync = std::find_if(calls.begin() + before, calls.end(),
                                   [](const BackendCall& c) { return c.op == BackendOp::SyncData; });
    ASSERT_NE(first_sync, calls.end());
    // Right after the first sync: slot 0 holds the new commit, slot 1 is
    // still primary and the two-phase bit is as the last commit left it.
    const DiskHeader mid = parse_header(disk_->crash_image_after(first_sync - calls.begin() + 1, 0));
    EXPECT_EQ(mid.header.primary_slot, 1);
    EXPECT_FALSE(mid.header.two_phase_commit);
    EXPECT_EQ(mid.header.slots[0].transaction_id, 2u);
    EXPECT_EQ(mid.header.slots[1].transaction_id, 1u);
}

TEST_F(PageManagerCommit, NonDurableCommitsStayInMemoryUntilADurableOne) {
    ASSERT_TRUE(pm_->durable_commit(root(1), std::nullopt, 1, false, ShrinkPolicy::Off));
    const auto on_disk = disk_->image();

    const PageNumber page = allocate_filled(*pm_, 4096, 7);
    ASSERT_TRUE(pm_->non_durable_commit(root(2), root(3), 2));
    const auto after = disk_->image();
    // 320 bytes are the 64-byte header plus both 128-byte slots, so a non-durable commit writes
    // neither.
    EXPECT_TRUE(std::equal(on_disk.begin(), on_disk.begin() + 320, after.begin()));
    EXPECT_EQ(pm_->get_latest_transaction_id(), 2u);
    EXPECT_EQ(pm_->get_last_durable_transaction_id(), 1u);
    EXPECT_EQ(pm_->get_data_root(), root(2));
    EXPECT_EQ(pm_->get_system_root(), root(3));
    // Its pages may be freed at once by a later transaction of this process.
    EXPECT_FALSE(pm_->uncommitted(page));
    EXPECT_TRUE(pm_->unpersisted(page));
    const PageNumber other = allocate_filled(*pm_, 4096, 8);
    ASSERT_TRUE(pm_->non_durable_commit(root(4), std::nullopt, 4));
    EXPECT_TRUE(pm_->free_if_unpersisted(other));
    // A second free of the same page returns false, because the first one already dropped it.
    EXPECT_FALSE(pm_->free_if_unpersisted(other));

    ASSERT_TRUE(pm_->durable_commit(root(5), std::nullopt, 5, false, ShrinkPolicy::Off));
    EXPECT_FALSE(pm_->unpersisted(page));
    EXPECT_EQ(pm_->get_latest_transaction_id(), 5u);
    EXPECT_EQ(parse_header(disk_->durable_image()).header.primary().transaction_id, 5u);
}

TEST_F(PageManagerCommit, ShrinkingCutsTheFileAfterTheSync) {
    // The new file's only region (257 pages) is free: HalfFree cuts 128 pages.
    std::size_t before = disk_->call_count();
    ASSERT_TRUE(pm_->durable_commit(root(1), std::nullopt, 1, false, ShrinkPolicy::HalfFree));
    EXPECT_EQ(disk_->image().size(), 4096u + 129 * 4096);
    auto calls = disk_->calls();
    // The cut comes after the header sync, as the last call.
    ASSERT_EQ(calls.back().op, BackendOp::SetLen);
    EXPECT_EQ(calls[calls.size() - 2].op, BackendOp::SyncData);
    EXPECT_EQ(parse_header(disk_->durable_image()).header.trailing_region_data_pages, 129u);

    // AllFree keeps one page; Off and a used last page keep everything.
    ASSERT_TRUE(pm_->durable_commit(root(2), std::nullopt, 2, false, ShrinkPolicy::AllFree));
    // AllFree keeps one data page, so the file is the header page plus one page.
    EXPECT_EQ(disk_->image().size(), 2u * 4096);
    EXPECT_EQ(allocate_filled(*pm_, 4096, 1), (PageNumber{0, 0, 0}));
    before = disk_->call_count();
    ASSERT_TRUE(pm_->durable_commit(root(3), std::nullopt, 3, false, ShrinkPolicy::AllFree));
    EXPECT_EQ(disk_->image().size(), 2u * 4096);
    calls = disk_->calls();
    // Once the only page is in use nothing can be cut, so the commit issues no SetLen.
    EXPECT_TRUE(std::none_of(calls.begin() + before, calls.end(),
                             [](const BackendCall& c) { return c.op == BackendOp::SetLen; }));
}

TEST(PageManagerShrink, AWhollyFreeLastRegionGoesWhenItIsNotTheOnlyOne) {
    // Regions of 64 pages: a new file holds four full regions and a trailing
    // region of one page.
    auto disk = FaultDisk::create();
    // A new file has 257 data pages, which with 64-page regions is four full regions plus a
    // trailing region of one page.
    auto pm = must_open(disk, 64 * 4096);
    ASSERT_TRUE(pm && pm->begin_writable());
    EXPECT_EQ(pm->header_snapshot().num_full_regions, 4u);
    EXPECT_EQ(pm->header_snapshot().trailing_region_data_pages, 1u);
    ASSERT_TRUE(pm->durable_commit(root(1), std::nullopt, 1, false, ShrinkPolicy::HalfFree));
    EXPECT_EQ(pm->header_snapshot().num_full_regions, 4u);
    // The first HalfFree commit drops the one-page trailing region.
    EXPECT_EQ(pm->header_snapshot().trailing_region_data_pages, 0u);
    ASSERT_TRUE(pm->durable_commit(root(2), std::nullopt, 2, false, ShrinkPolicy::HalfFree));
    // The second removes the wholly free last full region, leaving three.
    EXPECT_EQ(pm->header_snapshot().num_full_regions, 3u);
    EXPECT_EQ(disk->image().size(), 4096u + 3 * 64 * 4096);
    // Pages of the removed regions are out of range now.
    EXPECT_FALSE(pm->get_page(PageNumber{3, 0, 0}, ReadHint::MaybeDirty).has_value());
}

TEST_F(PageManagerCommit, AFailedCommitKeepsTheLiveHeaderAndLeavesTheFileToRecovery) {
    ASSERT_TRUE(pm_->durable_commit(root(1), std::nullopt, 1, false, ShrinkPolicy::Off));
    // The first sync belongs to the commit, so the commit fails before its header is durable.
    disk_->fail_nth(BackendOp::SyncData, 1);
    auto failed = pm_->durable_commit(root(2), std::nullopt, 2, false, ShrinkPolicy::Off);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<StorageError::Io>());
    EXPECT_TRUE(pm_->needs_recovery());
    // The in-memory state stays at commit 1.
    EXPECT_EQ(pm_->get_last_durable_transaction_id(), 1u);
    EXPECT_EQ(pm_->get_data_root(), root(1));
    EXPECT_FATAL((void)pm_->non_durable_commit(root(3), std::nullopt, 3),
                 "assertion failed: !self.needs_recovery.load(Ordering::Acquire)");

    // Close leaves the recovery flag set, and the next open repairs.
    ASSERT_TRUE(pm_->close());
    EXPECT_TRUE(pm_->closed());
    EXPECT_EQ(disk_->calls().back().op, BackendOp::Close);
    // The durable image still carries the recovery flag, so reopening it calls for recovery.
    auto reopened = open_pm(FaultDisk::create(disk_->durable_image()), false);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_TRUE((*reopened)->needs_recovery());
}

TEST_F(PageManagerCommit, CloseClearsTheRecoveryFlagUnlessItsSyncFails) {
    ASSERT_TRUE(pm_->durable_commit(root(1), std::nullopt, 1, true, ShrinkPolicy::Off));
    ASSERT_TRUE(pm_->close());
    // 0x05 is primary slot 1 with two-phase set; the recovery bit 0x02 is cleared by close.
    EXPECT_EQ(parse_header(disk_->durable_image()).flags, 0x05);  // primary slot 1, two-phase
    auto later = pm_->get_page(PageNumber{0, 0, 0}, ReadHint::MaybeDirty);
    ASSERT_FALSE(later.has_value());
    EXPECT_TRUE(later.error().is<StorageError::DatabaseClosed>());
    auto clean = open_pm(FaultDisk::create(disk_->durable_image()), false);
    ASSERT_TRUE(clean.has_value());
    EXPECT_FALSE((*clean)->needs_recovery());

    // The first flush and sync of close fails: the flag stays, the file closes.
    auto disk = FaultDisk::create();
    auto pm = must_open(disk);
    ASSERT_TRUE(pm->begin_writable());
    // The first sync is close's own, so close still returns success while the written image keeps
    // the recovery bit.
    disk->fail_nth(BackendOp::SyncData, 1);
    ASSERT_TRUE(pm->close());
    EXPECT_EQ(parse_header(disk->image()).flags & 0x02, 0x02);
    EXPECT_TRUE(pm->closed());
}

TEST_F(PageManagerCommit, ClearingTheRecoveryFlagEndsARepair) {
    ASSERT_TRUE(pm_->durable_commit(root(1), std::nullopt, 1, false, ShrinkPolicy::Off));
    // The image after a commit still has the recovery flag that begin_writable set, so this open
    // needs repair.
    auto pm = open_pm(FaultDisk::create(disk_->image()), false);
    ASSERT_TRUE(pm.has_value());
    ASSERT_TRUE((*pm)->needs_recovery());
    ASSERT_TRUE((*pm)->reset_allocators());
    // Only after the allocators are rebuilt is the recovery flag cleared.
    ASSERT_TRUE((*pm)->clear_recovery_flag());
    EXPECT_FALSE((*pm)->needs_recovery());
    EXPECT_FALSE((*pm)->header_snapshot().recovery_required);
    ASSERT_TRUE((*pm)->durable_commit(root(2), std::nullopt, 2, true, ShrinkPolicy::Off));
    ASSERT_TRUE((*pm)->begin_writable());
    // begin_writable asserts the recovery flag is clear, and the first call sets it again, so a
    // second call is fatal.
    EXPECT_FATAL((void)(*pm)->begin_writable(), "assertion failed: !state.header.recovery_required");
}

// --- the saved allocator state ------------------------------------------------------

// Saves the allocator state for transaction `id` as the closing commit does.
void save_state(PageManager& pm, MemoryAllocatorStateTable& table, TransactionId id) {
    // A false result means the state grew past what was reserved; the entries are dropped and the
    // reservation is redone. The loop ends only once a save fits.
    for (;;) {
        auto regions = pm.reserve_allocator_state(table, id);
        ASSERT_TRUE(regions.has_value());
        auto saved = pm.try_save_allocator_state(table, *regions);
        ASSERT_TRUE(saved.has_value());
        if (*saved) return;
        table.entries().clear();
    }
}

TEST_F(PageManagerCommit, SavedAllocatorStateRestoresTheAllocatorsAtTheNextOpen) {
    std::vector<PageNumber> used;
    // 300 runs of 1, 2 or 4 pages, then every seventh is freed, so the state holds gaps of mixed
    // sizes.
    for (int i = 0; i < 300; ++i) used.push_back(allocate_filled(*pm_, 4096 << (i % 3), 1));
    PageTracker ignoring;  // records nothing
    auto tracker = ignoring.lock();
    for (int i = 0; i < 300; i += 7) pm_->free(used[i], tracker);
    MemoryAllocatorStateTable table;
    // An empty table is not a valid saved state, but this is reported as false rather than as an
    // error.
    EXPECT_EQ(pm_->is_valid_allocator_state(table), false);
    save_state(*pm_, table, 1);
    EXPECT_EQ(table.entries().size(), 3u);
    ASSERT_TRUE(pm_->durable_commit(root(1), std::nullopt, 1, true, ShrinkPolicy::AllFree));
    // The saved state is valid once a durable commit carries the same transaction id.
    EXPECT_EQ(pm_->is_valid_allocator_state(table), true);
    ASSERT_TRUE(pm_->close());

    auto reopened = open_pm(FaultDisk::create(disk_->image()), false);
    ASSERT_TRUE(reopened.has_value());
    auto& pm = **reopened;
    ASSERT_EQ(pm.is_valid_allocator_state(table), true);
    // Loading the saved state rebuilds the allocators, which this test expects to leave no
    // recovery needed.
    ASSERT_TRUE(pm.load_allocator_state(table));
    EXPECT_FALSE(pm.needs_recovery());
    ASSERT_TRUE(pm.begin_writable());
    // The same runs come out in the same order as from the saving manager.
    for (int i = 0; i < 60; ++i) {
        const std::uint64_t size = 4096 << (i % 4);
        auto a = allocate_filled(*pm_, size, 2);
        EXPECT_EQ(allocate_filled(pm, size, 2), a) << i;
        // Each run handed out is either new or one of the freed ones, whose indexes are multiples
        // of 7.
        EXPECT_TRUE(std::find(used.begin(), used.end(), a) == used.end() ||
                    (std::find(used.begin(), used.end(), a) - used.begin()) % 7 == 0);
    }

    // Any later commit makes the saved state stale.
    ASSERT_TRUE(pm.durable_commit(root(2), std::nullopt, 2, false, ShrinkPolicy::Off));
    EXPECT_EQ(pm.is_valid_allocator_state(table), false);
}

TEST_F(PageManagerCommit, SavingReportsAStateThatOutgrewItsReservation) {
    MemoryAllocatorStateTable table;
    // The inserts allocate, here enough to grow the trailing region: its
    // record outgrows the placeholder measured before.
    table.before_insert = [&]() -> std::expected<void, StorageError> {
        // Only while the trailing region still has its 257 pages, so the growth happens once.
        if (pm_->header_snapshot().trailing_region_data_pages == 257) {
            for (int i = 0; i < 258; ++i) allocate_filled(*pm_, 4096, 1);
        }
        return {};
    };
    auto regions = pm_->reserve_allocator_state(table, 1);
    ASSERT_TRUE(regions.has_value());
    // False tells the caller that the state outgrew its reservation, rather than returning an
    // error.
    EXPECT_EQ(pm_->try_save_allocator_state(table, *regions), false);
    // A new reservation fits.
    table.entries().clear();
    save_state(*pm_, table, 1);

    // A region added after the reservation.
    disk_ = FaultDisk::create();
    // 16-page regions, so the 400 allocations below add regions that the reservation did not
    // count.
    open(16 * 4096);
    MemoryAllocatorStateTable small;
    small.before_insert = [&]() -> std::expected<void, StorageError> {
        if (small.entries().empty()) {
            for (int i = 0; i < 400; ++i) allocate_filled(*pm_, 4096, 1);
        }
        return {};
    };
    regions = pm_->reserve_allocator_state(small, 1);
    ASSERT_TRUE(regions.has_value());
    EXPECT_EQ(pm_->try_save_allocator_state(small, *regions), false);
}

TEST_F(PageManagerCommit, DamagedSavedStateIsCorruption) {
    MemoryAllocatorStateTable table;
    save_state(*pm_, table, 1);
    ASSERT_TRUE(pm_->durable_commit(root(1), std::nullopt, 1, true, ShrinkPolicy::Off));

    auto short_id = table;
    // A transaction id shorter than 8 bytes is reported as corruption, not as a stale state.
    short_id.entries()[AllocatorStateKey::transaction_id()].resize(7);
    auto id_check = pm_->is_valid_allocator_state(short_id);
    ASSERT_FALSE(id_check.has_value());
    EXPECT_TRUE(id_check.error().is<StorageError::Corrupted>());

    auto no_tracker = table;
    no_tracker.entries().erase(AllocatorStateKey::region_tracker());
    auto loaded = pm_->load_allocator_state(no_tracker);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().display(),
              "DB corrupted: Saved allocator state is damaged: the region tracker is missing");

    // A later commit makes it stale; loading it then is a broken invariant.
    ASSERT_TRUE(pm_->non_durable_commit(root(2), std::nullopt, 2));
    // After any later commit the state is stale, and load_allocator_state asserts that it is
    // valid.
    EXPECT_FATAL((void)pm_->load_allocator_state(table),
                 "assertion failed: self.is_valid_allocator_state(tree)?");
}

}  // namespace
}  // namespace tarvek::engine::test

namespace tarvek::engine::test {
namespace {

// Readers of the latest commit run beside the writer's commits: every root
// they see names a page that holds what its commit wrote.
TEST(PageManagerConcurrency, ReadersSeeWholeCommitsWhileTheWriterCommits) {
    auto disk = FaultDisk::create();
    auto pm = must_open(disk);
    ASSERT_TRUE(pm && pm->begin_writable());
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // Before the first commit there is no root, and the reader just tries again.
                const auto root = pm->get_data_root();
                if (!root) continue;
                auto page = pm->get_page(root->root, ReadHint::Clean);
                // The writer fills each page with its id and stores the id as the root's length,
                // so the first byte must equal the length truncated to 8 bits.
                if (!page || page->memory()[0] != static_cast<std::uint8_t>(root->length)) ++mismatches;
            }
        });
    }
    for (TransactionId id = 1; id <= 200; ++id) {
        const PageNumber page = allocate_filled(*pm, 4096, static_cast<std::uint8_t>(id));
        // Even ids use two-phase commit, so readers see both commit paths.
        ASSERT_TRUE(pm->durable_commit(TreeHeader{page, PageChecksum{}, id}, std::nullopt, id, id % 2 == 0,
                                       ShrinkPolicy::Off));
    }
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tarvek::engine::test

namespace tarvek::engine::test {
namespace {

TEST(PageManagerPoison, AFailureUnderTheStateLockPoisonsItsIdAccessorsAndClose) {
    auto disk = FaultDisk::create();
    auto pm = must_open(disk);
    ASSERT_TRUE(pm);
    std::string text;
    try {
        // Order 21 is above max_order; the test expects this assertion to fire under the state
        // lock and poison it.
        pm->mark_page_allocated(PageNumber{0, 0, 21});
    } catch (const FatalAssertion& e) {
        text = e.text();
    }
    EXPECT_EQ(text, "assertion failed: order <= self.max_order");
    // Transaction-id accessors report the poisoned lock as an error.
    for (const auto& id : {pm->get_latest_transaction_id(), pm->get_last_durable_transaction_id()}) {
        ASSERT_FALSE(id.has_value());
        EXPECT_TRUE(id.error().is<StorageError::LockPoisoned>());
    }
    auto closed = pm->close();
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(closed.error().is<StorageError::LockPoisoned>());
    // A failed close leaves the manager open.
    EXPECT_FALSE(pm->closed());
    // get_data_root has no error result, so the poisoned lock is fatal there.
    EXPECT_FATAL((void)pm->get_data_root(), "lock poisoned");
}

}  // namespace
}  // namespace tarvek::engine::test
