// An insert that fails part-way on a database file: nothing of it reaches
// the durable file, nor any file a crash could leave, and the transaction's
// trees refuse every further change.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "support/engine/tree_file.hpp"
#include "tree_harness.hpp"

namespace tarvek::engine::test {
namespace {

constexpr std::uint32_t kPageSize = 512;
// Small enough that the write buffer spills dirty pages to the file in the
// middle of a transaction.
constexpr std::uint64_t kCacheSize = 64 * 1024;

using Pairs = std::vector<std::pair<ByteVec, ByteVec>>;

Pairs committed_contents(const std::vector<std::uint8_t>& image,
                         const std::optional<TreeHeader>& expected_root) {
    return committed_file_contents(image, expected_root, kPageSize, kCacheSize);
}

TEST(FileInsertFailure, NothingOfAFailedInsertReachesTheFile) {
    for (BackendOp op : {BackendOp::Read, BackendOp::Write}) {
        std::size_t failures_seen = 0;
        for (std::uint64_t nth : {1, 2, 3, 5, 8, 13, 21, 34}) {
            SCOPED_TRACE(::testing::Message() << backend_op_name(op) << " call " << nth << " fails");
            auto disk = FaultDisk::create();
            auto pages = open_tree_file(disk, kPageSize, kCacheSize);
            ASSERT_TRUE(pages);
            ASSERT_TRUE(begin_writable(*pages).has_value());
            auto freed = std::make_shared<FreedPageList>();
            auto tracker = std::make_shared<PageTracker>(PageTracker::Track{});
            MutableTree tree(std::nullopt, kU64Bytes, pages, nullptr, freed, tracker);

            Pairs committed;
            for (std::uint64_t k = 0; k < 200; ++k) {
                ASSERT_TRUE(
                    tree.insert(u64_key(k * 10), filled(40, static_cast<std::uint8_t>(k))).has_value());
                committed.emplace_back(u64_key(k * 10), filled(40, static_cast<std::uint8_t>(k)));
            }
            auto root = *tree.root();
            root.checksum = finalize_for_commit(*pages, root.root, kU64Bytes);
            tree.set_root(root);
            ASSERT_TRUE(commit_data_root(*pages, root, 1).has_value());

            // The next transaction: some changes, then a failing device.
            for (std::uint64_t k = 0; k < 200; k += 9) {
                ASSERT_TRUE(tree.insert(u64_key(k * 10 + 1), filled(30, 1)).has_value());
            }
            clear_read_cache(*pages);
            disk->fail_nth(op, nth, FailMode::Always);
            bool failed = false;
            // Enough new data to spill the write buffer many times over.
            for (std::uint64_t k = 0; k < 400 && !failed; ++k) {
                failed = !tree.insert(u64_key(k * 5 + 2), filled(400, 2)).has_value();
            }
            disk->clear_failures();
            if (!failed) break;  // this kind of call no longer fails an insert
            ++failures_seen;

            EXPECT_TRUE(tree.failed());
            auto refused = tree.insert(u64_key(5), filled(1, 1));
            ASSERT_FALSE(refused.has_value());
            EXPECT_TRUE(refused.error().is<StorageError::PreviousIo>());

            EXPECT_EQ(committed_contents(disk->durable_image(), root), committed);
            for (std::uint64_t seed = 1; seed <= 3; ++seed) {
                EXPECT_EQ(committed_contents(disk->crash_image(seed), root), committed)
                    << "crash seed " << seed;
            }
        }
        // Reads of committed pages and spills of the write buffer both happen
        // inside the inserts.
        EXPECT_GT(failures_seen, 0u) << backend_op_name(op) << " failures never reached an insert";
    }
}

}  // namespace
}  // namespace tarvek::engine::test
