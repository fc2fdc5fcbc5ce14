/*
 * Checks FaultDisk, the test backend that records every call, fails a chosen call once or from
 * then on, and keeps synced data apart from pending changes so that it can build deterministic
 * crash images. The second test pins down the crash model: 512-byte sectors land whole or not at
 * all, synced bytes survive, and the length change may or may not land.
 */
#include <gtest/gtest.h>

#include <set>

#include "support/engine/fault_backend.hpp"

namespace tarvek::engine::test {
namespace {

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

TEST(FaultDisk, FailsTheChosenCallOnceOrFromThenOn) {
    auto disk = FaultDisk::create(filled(4096, 0));
    auto backend = disk->backend();
    std::vector<std::uint8_t> buf(16);
    // Only the second Read fails; the third succeeds again.
    disk->fail_nth(BackendOp::Read, 2);
    EXPECT_TRUE(backend->read(0, buf).has_value());
    EXPECT_FALSE(backend->read(0, buf).has_value());
    EXPECT_TRUE(backend->read(0, buf).has_value());

    // Always fails the first Write and every later one; other kinds such as SyncData are
    // unaffected.
    disk->fail_nth(BackendOp::Write, 1, FailMode::Always);
    EXPECT_FALSE(backend->write(0, buf).has_value());
    EXPECT_FALSE(backend->write(0, buf).has_value());
    EXPECT_TRUE(backend->sync_data().has_value());
    // Failed calls still count and are recorded: six calls in all, three reads, two writes and one
    // sync, with entries 1 and 3 being the failed read and the first write.
    EXPECT_EQ(disk->count(BackendOp::Write), 2u);
    const auto calls = disk->calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[1], (BackendCall{BackendOp::Read, 0, 16, true}));
    EXPECT_EQ(calls[3], (BackendCall{BackendOp::Write, 0, 16, true}));
    EXPECT_EQ(disk->image(), filled(4096, 0));  // failed writes change nothing
}

TEST(FaultDisk, CrashImagesKeepSyncedDataAndMixUnsyncedChanges) {
    auto disk = FaultDisk::create(filled(2048, 0));
    auto backend = disk->backend();
    ASSERT_TRUE(backend->write(0, filled(1024, 1)).has_value());
    ASSERT_TRUE(backend->sync_data().has_value());
    const std::size_t synced_calls = disk->call_count();
    // Bytes 512 to 2047 cover sectors 1 to 3; together with set_len these are the two unsynced
    // changes.
    ASSERT_TRUE(backend->write(512, filled(1536, 2)).has_value());  // three sectors
    ASSERT_TRUE(backend->set_len(4096).has_value());
    EXPECT_EQ(disk->pending_changes(), 2u);

    std::vector<std::uint8_t> durable = filled(2048, 0);
    std::fill_n(durable.begin(), 1024, 1);
    EXPECT_EQ(disk->durable_image(), durable);
    // A crash right after the sync keeps none of the pending changes.
    EXPECT_EQ(disk->crash_image_after(synced_calls, 99), durable);

    std::set<std::vector<std::uint8_t>> outcomes;
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        const auto image = disk->crash_image(seed);
        EXPECT_EQ(image, disk->crash_image(seed)) << "not deterministic, seed " << seed;
        ASSERT_TRUE(image.size() == 2048 || image.size() == 4096) << "seed " << seed;
        // Sector 0 was fully synced by the first write, so it always matches. Each later sector is
        // either all 2 or its durable value: 1 for sector 1, 0 for sectors 2 and 3.
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + 512, durable.begin())) << "seed " << seed;
        for (std::size_t sector = 1; sector < 4; ++sector) {
            const std::uint8_t first = image[sector * 512];
            const bool whole = std::all_of(image.begin() + sector * 512, image.begin() + (sector + 1) * 512,
                                           [&](auto b) { return b == first; });
            EXPECT_TRUE(whole) << "sector " << sector << " torn inside, seed " << seed;
            EXPECT_TRUE(first == 2 || first == durable[sector * 512]) << "seed " << seed;
        }
        outcomes.insert(image);
    }
    // Lost, whole and torn writes, with and without the length change.
    EXPECT_GE(outcomes.size(), 8u);
    // Some seed must lose the write, with or without the length change.
    EXPECT_TRUE(outcomes.count(durable) || outcomes.count([&] {
        auto grown = durable;
        grown.resize(4096);
        return grown;
    }()));
}

}  // namespace
}  // namespace tarvek::engine::test
