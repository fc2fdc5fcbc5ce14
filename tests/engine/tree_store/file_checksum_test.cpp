// Finalisation and verification over a database file: pages the write
// buffer spilled to the file mid-transaction are finalised all the same, and
// verification of the committed file catches a byte changed on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/tree_store/tree_checksums.hpp"
#include "support/engine/tree_file.hpp"
#include "tree_harness.hpp"

namespace tarvek::engine::test {
namespace {

constexpr std::uint32_t kPageSize = 512;
// Small enough that the write buffer spills dirty pages to the file.
constexpr std::uint64_t kCacheSize = 64 * 1024;

std::expected<bool, StorageError> verify_image(const std::vector<std::uint8_t>& image,
                                               const TreeHeader& root) {
    auto pages = open_tree_file(FaultDisk::create(image), kPageSize, kCacheSize);
    EXPECT_TRUE(pages);
    EXPECT_EQ(data_root(*pages), root);
    return verify_tree_checksums(RawTree{root, 8, std::nullopt, pages, ReadHint::Clean}, root.root,
                                 root.checksum);
}

TEST(FileChecksums, CommittedTreeVerifiesUntilAByteChangesOnDisk) {
    auto disk = FaultDisk::create();
    auto pages = open_tree_file(disk, kPageSize, kCacheSize);
    ASSERT_TRUE(pages);
    ASSERT_TRUE(begin_writable(*pages).has_value());
    MutableTree tree(std::nullopt, kU64Bytes, pages, nullptr, std::make_shared<FreedPageList>(),
                     std::make_shared<PageTracker>(PageTracker::Track{}));
    for (std::uint64_t k = 0; k < 400; ++k) {
        ASSERT_TRUE(tree.insert(u64_key(k), filled(40, static_cast<std::uint8_t>(k))).has_value());
    }
    auto root = finalize_checksums(tree);
    ASSERT_TRUE(root.has_value() && root->has_value()) << (root ? "" : root.error().debug());
    ASSERT_TRUE(commit_data_root(*pages, *root, 1).has_value());

    auto image = disk->durable_image();
    EXPECT_EQ(verify_image(image, **root), true);

    // One byte of one stored value.
    const ByteVec value = filled(40, 123);
    auto at = std::search(image.begin(), image.end(), value.begin(), value.end());
    ASSERT_NE(at, image.end());
    *(at + 17) ^= 0x40;
    EXPECT_EQ(verify_image(image, **root), false);
}

}  // namespace
}  // namespace tarvek::engine::test
