#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "engine/tree_store/leaf_reader.hpp"

namespace tarvek::engine::test {
namespace {

// A file left by a process that died after three commits: "shared" is
// written once, "t" by every commit. The last commit's directory root is its
// own page; the root of "shared" belongs to both commit slots.
struct CrashedFile {
    std::vector<std::uint8_t> image;
    PageNumber newest_directory_root;
    PageNumber shared_table_root;
};

CrashedFile crashed_after_three_commits(bool last_two_phase) {
    auto disk = FaultDisk::create();
    Opener opener;
    auto db = opener.open(disk);
    EXPECT_TRUE(db.has_value());
    EXPECT_TRUE(commit_rows(*db, {{"shared", {{1, "s"}}}, {"t", {{1, "a"}}}}).has_value());
    EXPECT_TRUE(commit_rows(*db, {{"t", {{2, "b"}}}}).has_value());
    EXPECT_TRUE(commit_rows(*db, {{"t", {{3, "c"}}}}, last_two_phase).has_value());
    const auto shared = table_root_page(*db, "shared");
    return {disk->durable_image(), DatabaseTestPeer::pages(*db)->data_root()->root,
            shared.value_or(PageNumber{})};
}

// Flips the last stored byte of the leaf `page` (a value byte, covered by
// the page's checksum). Directory leaves have variable-width keys, the
// tables here u64 keys.
void damage_leaf(std::vector<std::uint8_t>& image, PageNumber page, FixedWidth key_width) {
    const std::uint64_t offset = page_offset(image, page);
    ASSERT_LT(offset + kDbPageSize, image.size() + 1);
    const Bytes bytes(image.data() + offset, kDbPageSize);
    ASSERT_EQ(bytes[0], 1) << "not a leaf";
    const LeafReader leaf(bytes, key_width, std::nullopt);
    image[offset + leaf.total_length() - 1] ^= 0x5A;
}

TEST(DatabaseRepair, FallsBackToTheOlderSlotWhenTheNewestTreesAreDamaged) {
    CrashedFile crashed = crashed_after_three_commits(false);
    ASSERT_NO_FATAL_FAILURE(damage_leaf(crashed.image, crashed.newest_directory_root, std::nullopt));
    auto disk = FaultDisk::create(crashed.image);
    Opener opener;
    {
        auto db = opener.open(disk);
        ASSERT_TRUE(db.has_value()) << db.error().debug();
        EXPECT_EQ(opener.progress, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
        // The unacknowledged-looking newest commit is gone; the one before is
        // served whole.
        EXPECT_EQ(read_rows(*db, "t"), (Rows{{1, "a"}, {2, "b"}}));
        EXPECT_EQ(read_rows(*db, "shared"), (Rows{{1, "s"}}));
        auto verified = DatabaseTestPeer::verify_root_checksums(*DatabaseTestPeer::pages(*db));
        ASSERT_TRUE(verified.has_value());
        EXPECT_TRUE(*verified);
        ASSERT_TRUE(commit_rows(*db, {{"t", {{4, "d"}}}}).has_value());
    }
    auto reopened = opener.open(disk);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().debug();
    EXPECT_TRUE(opener.progress.empty());
    EXPECT_EQ(read_rows(*reopened, "t"), (Rows{{1, "a"}, {2, "b"}, {4, "d"}}));
}

TEST(DatabaseRepair, DamageItCannotRepairFailsTheOpen) {
    struct Case {
        const char* what;
        bool last_two_phase;
        bool damage_shared;
        std::string text;
        std::vector<double> progress;
    };
    const Case cases[] = {
        {"a page both slots use",
         false,
         true,
         "DB corrupted: Failed to repair database. All roots are corrupted",
         {0.0, 0.3}},
        {"the newest trees after a two-phase commit",
         true,
         false,
         "DB corrupted: Primary is corrupted despite 2-phase commit",
         {0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CrashedFile crashed = crashed_after_three_commits(c.last_two_phase);
        ASSERT_NO_FATAL_FAILURE(
            c.damage_shared ? damage_leaf(crashed.image, crashed.shared_table_root, U64::fixed_width)
                            : damage_leaf(crashed.image, crashed.newest_directory_root, std::nullopt));
        Opener opener;
        auto db = opener.open(FaultDisk::create(crashed.image));
        ASSERT_FALSE(db.has_value());
        ASSERT_TRUE(db.error().is<DatabaseError::Storage>()) << db.error().debug();
        EXPECT_EQ(db.error().display(), c.text);
        EXPECT_EQ(opener.progress, c.progress);
    }
}

// Pages that a commit released but that stay reserved until a later commit
// processes them are listed in the page-list tables; a repair must keep them
// allocated, or the next commit would hand them out twice.
TEST(DatabaseRepair, KeepsThePagesThePageListsHold) {
    auto disk = FaultDisk::create();
    Opener opener;
    auto db = opener.open(disk);
    ASSERT_TRUE(db.has_value());
    Rows rows;
    for (std::uint64_t k = 0; k < 60; ++k) rows[k] = std::string(40, static_cast<char>('a' + k % 26));
    ASSERT_TRUE(commit_rows(*db, {{"t", rows}}).has_value());
    ASSERT_TRUE(commit_rows(*db, {{"t", {{5, "changed"}}}}).has_value());

    auto reopened = opener.open(FaultDisk::create(disk->durable_image()));
    ASSERT_TRUE(reopened.has_value()) << reopened.error().debug();
    ASSERT_FALSE(opener.progress.empty());
    auto& pages = *DatabaseTestPeer::pages(*reopened);
    const auto repaired = allocator_dump(pages);
    ASSERT_TRUE(pages.reset_allocators().has_value());
    for (auto root : {pages.data_root(), pages.system_root()}) {
        auto directory = TableTreeReader::create(root, pages.tree_pages(), TransactionGuard::detached());
        ASSERT_TRUE(directory.has_value());
        ASSERT_TRUE(
            directory->visit_all_pages([&](PageNumber p) { pages.mark_page_allocated(p); }).has_value());
    }
    EXPECT_NE(allocator_dump(pages), repaired) << "the page lists held no page";
    ASSERT_TRUE(DatabaseTestPeer::rebuild_allocators(pages).has_value());
    EXPECT_EQ(allocator_dump(pages), repaired);
}

}  // namespace
}  // namespace tarvek::engine::test
