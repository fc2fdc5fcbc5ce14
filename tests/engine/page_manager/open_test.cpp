#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "engine/tree_store/page_store/file_backend.hpp"
#include "page_manager_fixture.hpp"
#include "support/expect_fatal.hpp"
#include "support/process.hpp"

namespace tarvek::engine::test {
namespace {

TEST(PageManagerOpen, CreatesANewFileInTwoHeaderWrites) {
    auto disk = FaultDisk::create();
    auto pm = must_open(disk);
    ASSERT_TRUE(pm);
    EXPECT_FALSE(pm->needs_recovery());

    const auto image = disk->durable_image();
    EXPECT_EQ(image.size(), kNewFileLen);
    EXPECT_EQ(image.size(), 1056768u);
    const DiskHeader h = parse_header(image);
    EXPECT_EQ(h.flags, 0x04);
    EXPECT_EQ(h.repair, RepairInfo{});
    EXPECT_EQ(h.header.trailing_region_data_pages, 257u);
    for (const CommitSlot& slot : h.header.slots) {
        EXPECT_EQ(slot, CommitSlot{});
    }

    // The first header write carries no magic; the second, after a sync, does.
    std::vector<std::size_t> header_writes;
    const auto calls = disk->calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op == BackendOp::Write && calls[i].offset == 0) header_writes.push_back(i);
    }
    ASSERT_EQ(header_writes.size(), 2u);
    EXPECT_EQ(calls[header_writes[0] + 1].op, BackendOp::SyncData);
    EXPECT_EQ(calls[header_writes[1] + 1].op, BackendOp::SyncData);
    const auto first = disk->crash_image_after(header_writes[0] + 2, 0);
    EXPECT_TRUE(std::all_of(first.begin(), first.begin() + 9, [](std::uint8_t b) { return b == 0; }));
}

// A process killed at any point of a creation leaves a file that the next
// open with creation allowed turns into the new, empty database: a file
// without the magic that can only be such a creation is created afresh.
TEST(PageManagerOpen, EveryCrashPointOfACreationReopensAsANewDatabase) {
    auto disk = FaultDisk::create();
    ASSERT_TRUE(must_open(disk));
    const auto created = disk->durable_image();
    std::size_t recreated = 0;
    for (std::size_t calls = 0; calls <= disk->call_count(); ++calls) {
        for (std::uint64_t seed = 0; seed < 6; ++seed) {
            SCOPED_TRACE("crash after call " + std::to_string(calls) + ", seed " + std::to_string(seed));
            const auto image = disk->crash_image_after(calls, seed);
            auto crashed = FaultDisk::create(image);
            auto pm = open_pm(crashed, true);
            ASSERT_TRUE(pm.has_value()) << pm.error().debug();
            EXPECT_FALSE((*pm)->needs_recovery());
            EXPECT_FALSE((*pm)->get_data_root().has_value());
            EXPECT_EQ((*pm)->get_latest_transaction_id(), 0u);
            EXPECT_EQ(crashed->durable_image(), created);
            recreated += !image.empty() && image != created;
        }
    }
    // The crash images included files of the new length with a zero header
    // page and files with the header but without the magic.
    EXPECT_GT(recreated, 0u);
}

TEST(PageManagerOpen, AnInterruptedCreationIsFinishedOnlyWhenCreationIsAllowed) {
    auto disk = FaultDisk::create();
    ASSERT_TRUE(must_open(disk));
    auto unfinished = disk->durable_image();
    std::fill(unfinished.begin(), unfinished.begin() + 9, 0);
    const std::vector<std::uint8_t> zeros(kNewFileLen, 0);
    for (const auto& image : {unfinished, zeros}) {
        auto refused = open_pm(FaultDisk::create(image), false);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().display(), "I/O error: invalid data");
    }
}

TEST(PageManagerOpen, RefusesFilesThatAreNotDatabases) {
    std::vector<std::uint8_t> foreign(4096, 0);
    std::memcpy(foreign.data(), "SQLite format 3", 15);
    // Files without the magic that are not an interrupted creation.
    auto created = FaultDisk::create();
    ASSERT_TRUE(must_open(created));
    auto unfinished = created->durable_image();
    std::fill(unfinished.begin(), unfinished.begin() + 9, 0);
    auto committed_to = unfinished;
    committed_to[64 + 1] = 1;  // a slot that is no longer empty
    auto trailing_byte = std::vector<std::uint8_t>(kNewFileLen, 0);
    trailing_byte[4095] = 1;  // header page not all zero
    const std::tuple<const char*, std::vector<std::uint8_t>, bool> cases[] = {
        {"empty without create", {}, false},
        {"5 bytes", {'q', 'o', 'r', 'm', 0x1A}, true},
        {"foreign magic", foreign, true},
        {"zeros of another length", std::vector<std::uint8_t>(kNewFileLen + 4096, 0), true},
        {"zero header page with a byte set", trailing_byte, true},
        {"unfinished header with a slot changed", committed_to, true},
    };
    for (const auto& [name, image, allow_create] : cases) {
        auto disk = FaultDisk::create(image);
        auto pm = open_pm(disk, allow_create);
        ASSERT_FALSE(pm.has_value()) << name;
        ASSERT_TRUE(pm.error().is<DatabaseError::Storage>()) << name;
        const auto& storage = std::get<DatabaseError::Storage>(pm.error().value()).error;
        ASSERT_TRUE(storage.is<StorageError::Io>()) << name;
        EXPECT_EQ(std::get<StorageError::Io>(storage.value()).error.kind(), IoErrorKind::InvalidData) << name;
        EXPECT_EQ(disk->image(), image) << name;
    }
}

TEST(PageManagerOpen, RefusesAnotherPageSizeAndAShortFile) {
    auto disk = FaultDisk::create();
    ASSERT_TRUE(must_open(disk));
    const auto image = disk->image();

    auto other_size = open_pm(FaultDisk::create(image), false, std::nullopt, false, 8192);
    ASSERT_FALSE(other_size.has_value());
    EXPECT_EQ(other_size.error().display(),
              "DB corrupted: Database page size 4096 differs from the requested 8192");

    auto shorter = image;
    shorter.resize(shorter.size() - 4096);
    auto short_file = open_pm(FaultDisk::create(shorter), false);
    ASSERT_FALSE(short_file.has_value());
    EXPECT_EQ(short_file.error().display(), "DB corrupted: Database file is shorter than its layout");
}

TEST(PageManagerOpen, AcceptsATrailingRegionAsLargeAsAFullOne) {
    // A layout may end in a trailing region of exactly a full region's pages.
    auto disk = FaultDisk::create();
    ASSERT_TRUE(must_open(disk));
    auto image = disk->image();
    image[20] = 1;  // region_max_data_pages := 257, the trailing region's size
    image[21] = 1;
    image[22] = 0;
    image[23] = 0;
    auto pm = open_pm(FaultDisk::create(image), false);
    ASSERT_TRUE(pm.has_value()) << pm.error().debug();
    EXPECT_FALSE((*pm)->needs_recovery());
    EXPECT_TRUE((*pm)->get_page(PageNumber{0, 256, 0}, ReadHint::Clean).has_value());

    image[28] = 2;  // a trailing region larger than a full one is damage
    auto damaged = open_pm(FaultDisk::create(image), false);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error().display(), "DB corrupted: Invalid region layout in the database header");
}

TEST(PageManagerOpenDeathTest, PageAndRegionSizesMustBePowersOfTwo) {
    EXPECT_FATAL((void)open_pm(FaultDisk::create(), true, std::nullopt, false, 4000),
                 "assertion failed: page_size.is_power_of_two() && page_size >= DB_HEADER_SIZE");
    EXPECT_FATAL((void)open_pm(FaultDisk::create(), true, std::nullopt, false, 256),
                 "assertion failed: page_size.is_power_of_two() && page_size >= DB_HEADER_SIZE");
    EXPECT_FATAL((void)open_pm(FaultDisk::create(), true, 3 * 4096),
                 "assertion failed: region_size.is_power_of_two()");
}

// The recovery path: the recovery flag, or a file longer than its layout.
TEST(PageManagerOpen, TakesTheRecoveryPathOnTheFlagAndOnALongerFile) {
    auto disk = FaultDisk::create();
    {
        auto pm = must_open(disk);
        ASSERT_TRUE(pm->begin_writable());
        ASSERT_TRUE(pm->durable_commit(root(1), std::nullopt, 1, false, ShrinkMode::Off));
    }  // dropped without close: the flag stays set on disk
    const auto flagged = disk->image();
    EXPECT_EQ(parse_header(flagged).flags, 0x03);

    auto refused = open_pm(FaultDisk::create(flagged), false, std::nullopt, /*fail_if_recovery_needed=*/true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<DatabaseError::RepairAborted>());

    auto reopened_disk = FaultDisk::create(flagged);
    auto reopened = open_pm(reopened_disk, false);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_TRUE((*reopened)->needs_recovery());
    EXPECT_EQ((*reopened)->get_data_root(), root(1));
    // The header was rewritten and synced, and still says a writer had the file.
    EXPECT_EQ(reopened_disk->durable_image(), flagged);

    // A clean file, grown by ten pages behind the engine's back.
    auto clean = FaultDisk::create();
    {
        auto pm = must_open(clean);
        ASSERT_TRUE(pm->begin_writable());
        ASSERT_TRUE(pm->close());
    }
    auto longer = clean->image();
    EXPECT_EQ(parse_header(longer).flags, 0x04);
    longer.resize(longer.size() + 10 * 4096);
    auto grown_disk = FaultDisk::create(longer);
    auto grown = open_pm(grown_disk, false);
    ASSERT_TRUE(grown.has_value());
    EXPECT_TRUE((*grown)->needs_recovery());
    EXPECT_EQ((*grown)->header_snapshot().trailing_region_data_pages, 267u);
    EXPECT_EQ(parse_header(grown_disk->durable_image()).header.trailing_region_data_pages, 267u);
}

TEST(PageManagerOpen, PageRunsLieWhereTheAddressRuleSays) {
    // r1.3/2 with 4096-byte pages and 2^20 data pages per region starts at
    // 2^32 + 4096 + 3 * 16384. A sparse file reaches it without using space.
    tarvek::test::TempDir dir;
    const std::string path = dir.path() + "/state.qorm";
    const std::uint64_t offset = (1ull << 32) + 4096 + 3 * 16384;
    {
        auto file = platform::File::open_or_create(path);
        ASSERT_TRUE(file.has_value());
        auto backend = FileBackend::create(std::move(*file));
        ASSERT_TRUE(backend.has_value());
        auto pm = PageManager::open(std::make_unique<FileBackend>(std::move(*backend)), true, 4096,
                                    std::nullopt, kCacheSize, false);
        ASSERT_TRUE(pm.has_value());
        ASSERT_TRUE((*pm)->close());
    }
    {
        auto file = platform::File::open_existing(path);
        ASSERT_TRUE(file.has_value());
        ASSERT_TRUE(file->set_len(4096 + (1ull << 32) + 16 * 4096));
        const std::uint8_t marker[4] = {0xDE, 0xAD, 0xBE, 0xEF};
        ASSERT_TRUE(file->write_at(offset, marker));
    }
    auto file = platform::File::open_existing(path);
    ASSERT_TRUE(file.has_value());
    auto backend = FileBackend::create(std::move(*file));
    ASSERT_TRUE(backend.has_value());
    auto pm = PageManager::open(std::make_unique<FileBackend>(std::move(*backend)), false, 4096, std::nullopt,
                                kCacheSize, false);
    ASSERT_TRUE(pm.has_value()) << pm.error().debug();
    auto page = (*pm)->get_page(PageNumber{1, 3, 2}, ReadHint::Clean);
    ASSERT_TRUE(page.has_value()) << page.error().debug();
    ASSERT_EQ(page->memory().size(), 16384u);
    EXPECT_EQ(page->memory()[0], 0xDE);
    EXPECT_EQ(page->memory()[3], 0xEF);
}

TEST(PageManagerOpen, PageNumbersOutsideTheLayoutAreCorruption) {
    auto disk = FaultDisk::create();
    auto pm = must_open(disk);
    ASSERT_TRUE(pm);
    const PageNumber outside[] = {
        {0, 257, 0},  // just past the trailing region
        {0, 128, 1},  // a two-page run whose second page is past it
        {1, 0, 0},    // a region that does not exist
        {0, 0, 21},   // an order no region has
        {0, 0, 31},
    };
    for (const PageNumber& page : outside) {
        const std::string text = "DB corrupted: Page " + page.to_string() + " is out of range";
        auto read = pm->get_page(page, ReadHint::MaybeDirty);
        ASSERT_FALSE(read.has_value()) << page.to_string();
        EXPECT_EQ(read.error().display(), text);
        auto write = pm->get_page_mut(page);
        ASSERT_FALSE(write.has_value()) << page.to_string();
        EXPECT_EQ(write.error().display(), text);
    }
    EXPECT_TRUE(pm->get_page(PageNumber{0, 256, 0}, ReadHint::MaybeDirty).has_value());
    EXPECT_TRUE(pm->get_page(PageNumber{0, 127, 1}, ReadHint::MaybeDirty).has_value());
    EXPECT_FALSE(pm->io_failed());
}

}  // namespace
}  // namespace tarvek::engine::test
