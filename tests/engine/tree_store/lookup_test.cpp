// Point lookups and the greatest pair, on hand-built trees.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "engine/tree_store/btree.hpp"
#include "hand_built_tree.hpp"

namespace tarvek::engine::test {
namespace {

// Opens a reader with no transaction guard and a pending checksum. The length is the pair count
// recorded in the header, and Clean is the default hint.
std::expected<TreeReader, StorageError> reader_over(const HandBuiltTree& tree, PageNumber root,
                                                    std::uint64_t length, ReadHint hint = ReadHint::Clean) {
    return TreeReader::create(TreeHeader{root, CHECKSUM_PENDING, length}, hint, nullptr, tree.pages(),
                              tree.layout());
}

TEST(Lookup, FindsEveryStoredKeyAndNothingElse) {
    ThreeLevelTree t;
    auto reader = reader_over(t.tree, t.root, 9);
    ASSERT_TRUE(reader.has_value());
    auto& pages = *t.tree.pages();
    // ThreeLevelTree holds the nine keys 10, 20, ..., 90, and the page reads of each lookup are
    // counted on the shared MemoryPages.
    for (std::uint64_t k = 10; k <= 90; k += 10) {
        const auto reads = pages.calls(MemoryPages::Call::Read);
        auto found = reader->get(u64_key(k));
        ASSERT_TRUE(found.has_value());
        ASSERT_TRUE(found->has_value()) << k;
        EXPECT_EQ(to_vec((*found)->bytes()), ThreeLevelTree::value_of(k));
        // The root is cached and a committed view keeps the branches it has
        // read: the leaf, and the middle branch on its first visit (10 is
        // the first key under b0, 50 the first under b1).
        const std::uint64_t expected = k == 10 || k == 50 ? 2 : 1;
        EXPECT_EQ(pages.calls(MemoryPages::Call::Read) - reads, expected) << k;
    }
    // Below every key, between two keys (and equal to a stale separator),
    // and above every key (down the last child of every level).
    for (std::uint64_t k : {0ull, 5ull, 25ull, 45ull, 55ull, 85ull, 95ull, ~0ull}) {
        auto found = reader->get(u64_key(k));
        ASSERT_TRUE(found.has_value());
        EXPECT_FALSE(found->has_value()) << k;
    }
}

// Under MaybeDirty no branch is kept, so every lookup, in both rounds, reads the middle branch and
// the leaf. Only the root, read at creation, is reused.
TEST(Lookup, AViewThatMayChangeReadsEveryLevelEveryTime) {
    ThreeLevelTree t;
    auto reader = reader_over(t.tree, t.root, 9, ReadHint::MaybeDirty);
    ASSERT_TRUE(reader.has_value());
    auto& pages = *t.tree.pages();
    for (int round = 0; round < 2; ++round) {
        for (std::uint64_t k = 10; k <= 90; k += 40) {
            const auto reads = pages.calls(MemoryPages::Call::Read);
            auto found = reader->get(u64_key(k));
            ASSERT_TRUE(found && found->has_value()) << k;
            EXPECT_EQ(to_vec((*found)->bytes()), ThreeLevelTree::value_of(k));
            EXPECT_EQ(pages.calls(MemoryPages::Call::Read) - reads, 2u) << k;
        }
    }
}

// The greatest pair lives in the fifth and last leaf, and its key and value views both hold that
// leaf's page and share one buffer.
TEST(Lookup, LastPairComesFromTheLastLeafWithBothGuardsOnIt) {
    ThreeLevelTree t;
    auto reader = reader_over(t.tree, t.root, 9);
    ASSERT_TRUE(reader.has_value());
    auto last = reader->last();
    ASSERT_TRUE(last.has_value());
    ASSERT_TRUE(last->has_value());
    EXPECT_EQ(load_u64((*last)->key.bytes().data()), 90u);
    EXPECT_EQ(to_vec((*last)->value.bytes()), ThreeLevelTree::value_of(90));
    const auto& key_page = std::get<Page>((*last)->key.page().holder());
    const auto& value_page = std::get<Page>((*last)->value.page().holder());
    EXPECT_EQ(key_page.page_number, t.leaves[4]);
    EXPECT_TRUE(key_page.buffer.same_buffer(value_page.buffer));
}

// The probes surround the single key: empty, a prefix, the key itself, an extension and a greater
// key. Only the exact match is found.
TEST(Lookup, OnePairLeaf) {
    HandBuiltTree tree(kBytesBytes);
    const PageNumber leaf = tree.leaf({{bytes("key"), bytes("value")}});
    auto reader = reader_over(tree, leaf, 1);
    ASSERT_TRUE(reader.has_value());
    for (const char* probe : {"", "ke", "key", "keyy", "kez"}) {
        auto found = reader->get(bytes(probe));
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->has_value(), std::string_view(probe) == "key") << probe;
    }
    auto last = reader->last();
    ASSERT_TRUE(last && last->has_value());
    EXPECT_EQ(as_text((*last)->key.bytes()), "key");
}

// With unit keys every key is empty and so all are equal, and the lookup lands on the middle of
// the three pairs, value 2.
TEST(Lookup, UnitKeysAnswerTheMiddlePair) {
    const TreeLayout unit_u64 = tree_layout_of<Unit, U64>();
    HandBuiltTree tree(unit_u64);
    const PageNumber leaf = tree.leaf({{{}, u64_key(1)}, {{}, u64_key(2)}, {{}, u64_key(3)}});
    auto reader = reader_over(tree, leaf, 3);
    ASSERT_TRUE(reader.has_value());
    auto found = reader->get({});
    ASSERT_TRUE(found && found->has_value());
    EXPECT_EQ(load_u64((*found)->bytes().data()), 2u);
}

// With no root, get and last both answer an empty optional without reading any page.
TEST(Lookup, EmptyTreeReadsNothing) {
    auto pages = std::make_shared<MemoryPages>(4096);
    MutableTree tree(std::nullopt, kU64Bytes, pages, nullptr, std::make_shared<FreedPageList>(),
                     std::make_shared<PageTracker>(PageTracker::Track{}));
    auto found = tree.get(u64_key(1));
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->has_value());
    auto last = tree.last();
    ASSERT_TRUE(last.has_value());
    EXPECT_FALSE(last->has_value());
    EXPECT_EQ(pages->calls(MemoryPages::Call::Read), 0u);
}

// The first read, the root's, fails during creation. The moved-in guard's reference is dropped
// with the failed call, and the page store keeps no extra holder.
TEST(Lookup, FailedRootReadReleasesTheHandles) {
    ThreeLevelTree t;
    auto owner = std::make_shared<int>(0);
    // A stand-in transaction guard whose count the test can watch.
    TransactionGuardRef guard(owner, nullptr);
    const auto guard_count = owner.use_count();
    const auto pages_count = t.tree.pages().use_count();
    t.tree.pages()->fail_from(MemoryPages::Call::Read, 1);
    auto reader = TreeReader::create(TreeHeader{t.root, CHECKSUM_PENDING, 9}, ReadHint::Clean,
                                     std::move(guard), t.tree.pages(), kU64Bytes);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(owner.use_count(), guard_count - 1);  // the caller's reference went with the call
    EXPECT_EQ(t.tree.pages().use_count(), pages_count);
}

TEST(Lookup, ReadFailureBelowTheRootIsReturned) {
    ThreeLevelTree t;
    auto reader = reader_over(t.tree, t.root, 9);
    ASSERT_TRUE(reader.has_value());
    // The root was read at creation, so the failing read comes below it on the path to 70, and get
    // returns the Io error instead of an empty answer.
    t.tree.pages()->fail_from(MemoryPages::Call::Read, 2);
    auto found = reader->get(u64_key(70));
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(found.error().is<StorageError::Io>());
}

}  // namespace
}  // namespace tarvek::engine::test
