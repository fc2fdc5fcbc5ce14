// A remove that fails part-way: the root slot stays, committed pages stay
// (in memory and on the file, also in any image a crash could leave), and
// the transaction's trees refuse every further change.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "support/engine/tree_file.hpp"
#include "tree_harness.hpp"

namespace tarvek::engine::test {
namespace {

void expect_refuses_changes(MutableTree& tree) {
    EXPECT_TRUE(tree.failed());
    auto insert = tree.insert(u64_key(1), filled(1, 1));
    ASSERT_FALSE(insert.has_value());
    EXPECT_TRUE(insert.error().is<StorageError::PreviousIo>());
    auto remove = tree.remove(u64_key(1));
    ASSERT_FALSE(remove.has_value());
    EXPECT_TRUE(remove.error().is<StorageError::PreviousIo>());
}

TEST(RemoveFailure, EveryFailingCallLeavesTheRootAndCommittedPages) {
    for (auto kind : {MemoryPages::Call::Read, MemoryPages::Call::Write, MemoryPages::Call::Allocate}) {
        std::size_t failures_seen = 0;
        for (std::uint64_t nth = 1; nth < 40; ++nth) {
            SCOPED_TRACE(::testing::Message()
                         << "call kind " << static_cast<int>(kind) << ", failing call " << nth);
            TreeHarness h(512, kU64Bytes);
            for (std::uint64_t k = 0; k < 120; ++k)
                h.insert(u64_key(k), filled(40, static_cast<std::uint8_t>(k)));
            h.commit();
            // Changes of this transaction, so that in-place edits, immediate
            // frees and merges of new pages are on the paths too.
            for (std::uint64_t k = 0; k < 120; k += 3) h.remove(u64_key(k));
            std::map<PageNumber, PageChecksum> committed;
            for (PageNumber p : h.pages().allocated()) {
                if (!h.pages().uncommitted(p)) committed.emplace(p, h.pages().digest_of(p));
            }

            h.pages().fail_from(kind, nth);
            bool failed = false;
            std::optional<TreeHeader> root;
            for (std::uint64_t k = 1; k < 120 && !failed; k += 2) {
                root = h.tree().root();
                failed = !h.tree().remove(u64_key(k)).has_value();
            }
            h.pages().heal();
            if (!failed) break;  // the removes no longer reach the failing call
            ++failures_seen;

            EXPECT_EQ(h.tree().root(), root);
            expect_refuses_changes(h.tree());
            for (const auto& [page, digest] : committed) {
                ASSERT_TRUE(h.pages().is_allocated(page)) << "committed page freed: " << page.to_string();
                EXPECT_EQ(h.pages().digest_of(page), digest)
                    << "committed page changed: " << page.to_string();
            }
        }
        EXPECT_GT(failures_seen, 0u);
    }
}

// A failed rebuild gives nothing back: the committed leaf is neither freed
// nor listed.
TEST(RemoveFailure, AFailedRebuildNeitherFreesNorListsTheLeaf) {
    TreeHarness h(512, kU64Bytes);
    for (std::uint64_t k = 0; k < 5; ++k) h.insert(u64_key(k), filled(60, 1));
    h.commit();
    const PageNumber leaf = h.tree().root()->root;
    h.pages().fail_from(MemoryPages::Call::Allocate, 1);
    ASSERT_FALSE(h.tree().remove(u64_key(2)).has_value());
    EXPECT_TRUE(h.pages().is_allocated(leaf));
    EXPECT_TRUE(h.freed().empty());
}

constexpr std::uint32_t kPageSize = 512;
// Small enough that the write buffer spills dirty pages to the file in the
// middle of a transaction.
constexpr std::uint64_t kCacheSize = 64 * 1024;

using Pairs = std::vector<std::pair<ByteVec, ByteVec>>;

Pairs committed_contents(const std::vector<std::uint8_t>& image,
                         const std::optional<TreeHeader>& expected_root) {
    return committed_file_contents(image, expected_root, kPageSize, kCacheSize);
}

TEST(FileRemoveFailure, NothingOfAFailedRemoveReachesTheFile) {
    for (BackendOp op : {BackendOp::Read, BackendOp::Write}) {
        std::size_t failures_seen = 0;
        for (std::uint64_t nth : {1, 2, 3, 5, 8, 13, 21}) {
            SCOPED_TRACE(::testing::Message() << backend_op_name(op) << " call " << nth << " fails");
            auto disk = FaultDisk::create();
            auto pages = open_tree_file(disk, kPageSize, kCacheSize);
            ASSERT_TRUE(pages);
            ASSERT_TRUE(begin_writable(*pages).has_value());
            auto freed = std::make_shared<FreedPageList>();
            auto tracker = std::make_shared<PageTracker>(PageTracker::Track{});
            MutableTree tree(std::nullopt, kU64Bytes, pages, nullptr, freed, tracker);

            Pairs committed;
            for (std::uint64_t k = 0; k < 600; ++k) {
                const ByteVec value = filled(100, static_cast<std::uint8_t>(k));
                ASSERT_TRUE(tree.insert(u64_key(k), value).has_value());
                committed.emplace_back(u64_key(k), value);
            }
            auto root = *tree.root();
            root.checksum = finalize_for_commit(*pages, root.root, kU64Bytes);
            tree.set_root(root);
            ASSERT_TRUE(commit_data_root(*pages, root, 1).has_value());

            // The next transaction removes most of the tree, the device
            // failing somewhere on the way (page reads of committed pages,
            // or spills of the write buffer).
            clear_read_cache(*pages);
            disk->fail_nth(op, nth, FailMode::Always);
            bool failed = false;
            for (std::uint64_t k = 0; k < 600 && !failed; ++k) {
                failed = !tree.remove(u64_key(k * 7 % 600)).has_value();
            }
            disk->clear_failures();
            if (!failed) break;
            ++failures_seen;

            expect_refuses_changes(tree);
            EXPECT_EQ(committed_contents(disk->durable_image(), root), committed);
            for (std::uint64_t seed = 1; seed <= 3; ++seed) {
                EXPECT_EQ(committed_contents(disk->crash_image(seed), root), committed)
                    << "crash seed " << seed;
            }
        }
        EXPECT_GT(failures_seen, 0u) << backend_op_name(op) << " failures never reached a remove";
    }
}

}  // namespace
}  // namespace tarvek::engine::test
