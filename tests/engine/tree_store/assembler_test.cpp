#include <gtest/gtest.h>

#include <vector>

#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/node_assembler.hpp"
#include "engine/tree_store/node_checksum.hpp"
#include "fake_allocator.hpp"
#include "node_fixtures.hpp"

namespace tarvek::engine {
namespace {

using test::bytes_of;
using test::FakeAllocator;
using test::u64_bytes;

TEST(LeafAssembler, OversizedPairsSplitOnePerLeaf) {
    FakeAllocator mem;
    PageTracker tracker = PageTracker::tracking();
    const std::vector<std::uint8_t> k1 = u64_bytes(1), k2 = u64_bytes(2);
    const std::vector<std::uint8_t> big(4000, 0xAB);
    LeafAssembler a(2, 8, std::nullopt, mem, tracker);
    a.push(k1, big);
    a.push(k2, big);
    EXPECT_EQ(a.size(), 8028u);
    ASSERT_TRUE(a.needs_split());
    std::expected<NodeSplit, StorageError> split = std::move(a).build_split();
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(U64::from_bytes(split->separator), 1u);
    for (const WritablePage* page : {&split->left, &split->right}) {
        const LeafReader r(page->memory(), 8, std::nullopt);
        EXPECT_EQ(r.num_pairs(), 1u);
        EXPECT_EQ(r.total_length(), 4016u);
    }
    EXPECT_EQ(U64::from_bytes(LeafReader(split->right.memory(), 8, std::nullopt).key_at(0)), 2u);
    const auto& tracked = std::get<PageTracker::Track>(tracker.lock().state());
    EXPECT_EQ(tracked.size(), 2u);
    EXPECT_TRUE(tracked.contains(split->left.page_number()));
}

TEST(LeafAssembler, OnePairIsNeverSplitAndGetsAMultiPageRun) {
    FakeAllocator mem;
    PageTracker tracker;
    const std::vector<std::uint8_t> key = u64_bytes(7);
    const std::vector<std::uint8_t> value(10000, 1);
    LeafAssembler a(1, 8, std::nullopt, mem, tracker);
    a.push(key, value);
    EXPECT_FALSE(a.needs_split());
    std::expected<WritablePage, StorageError> page = std::move(a).build();
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(mem.last_requested, 10016u);
    EXPECT_EQ(page->page_number().page_order, 2);
    EXPECT_EQ(page->memory().size(), 4u * 4096);
    EXPECT_EQ(LeafReader(page->memory(), 8, std::nullopt).total_length(), 10016u);
}

TEST(LeafAssembler, SplitPointTable) {
    struct Case {
        std::vector<std::size_t> lengths;
        std::size_t left;
    };
    const Case cases[] = {
        {{1, 1, 1, 100}, 3},  // half is 51: the cap at n - 1 applies
        {{100, 1, 1, 1}, 1},
        {{10, 10}, 1},
        {{5, 5, 5, 5}, 2},
        {{0, 0, 0}, 1},  // nothing to balance: at least one pair goes left
        {{3, 4, 5, 6, 7}, 3},
    };
    for (const Case& c : cases) EXPECT_EQ(leaf_split_count(c.lengths), c.left);
}

TEST(LeafAssembler, SplitBuildsBothHalvesFromAnExistingLeaf) {
    FakeAllocator mem(64);
    PageTracker tracker;
    const std::vector<test::Pair> pairs = {{bytes_of("a"), bytes_of("1")},     {bytes_of("b"), bytes_of("22")},
                                           {bytes_of("c"), bytes_of("333")},   {bytes_of("d"), bytes_of("4444")},
                                           {bytes_of("e"), bytes_of("55555")}, {bytes_of("f"), bytes_of("666666")}};
    const std::vector<std::uint8_t> source = test::build_leaf(pairs, std::nullopt, std::nullopt, 0);
    const LeafReader reader(source, std::nullopt, std::nullopt);
    LeafAssembler a(6, std::nullopt, std::nullopt, mem, tracker);
    a.push_all_except(reader, 1);  // drop "b"
    ASSERT_EQ(a.num_pairs(), 5u);
    EXPECT_EQ(a.size(), 4 + 40 + 5 + 19u);  // 68 > 64
    ASSERT_TRUE(a.needs_split());
    std::expected<NodeSplit, StorageError> split = std::move(a).build_split();
    ASSERT_TRUE(split.has_value());
    // Pair sizes 2, 4, 5, 6, 7: half of 24 is 12, first reached after 4 pairs.
    EXPECT_EQ(as_text(split->separator), "e");
    EXPECT_EQ(LeafReader(split->left.memory(), std::nullopt, std::nullopt).num_pairs(), 4u);
    const LeafReader right(split->right.memory(), std::nullopt, std::nullopt);
    ASSERT_EQ(right.num_pairs(), 1u);
    EXPECT_EQ(as_text(right.entry(0)->value), "666666");
}

TEST(LeafAssembler, FailedSecondAllocationReturnsTheErrorAndKeepsTheLeftPageRecorded) {
    FakeAllocator mem;
    mem.fail_call = 2;
    PageTracker tracker = PageTracker::tracking();
    const std::vector<std::uint8_t> big(4000, 1);
    const std::vector<std::uint8_t> ka = bytes_of("a"), kb = bytes_of("b");  // the assembler borrows them
    LeafAssembler a(2, std::nullopt, std::nullopt, mem, tracker);
    a.push(ka, big);
    a.push(kb, big);
    std::expected<NodeSplit, StorageError> split = std::move(a).build_split();
    ASSERT_FALSE(split.has_value());
    EXPECT_TRUE(split.error().is<StorageError::PreviousIo>());
    EXPECT_EQ(std::get<PageTracker::Track>(tracker.lock().state()).size(), 1u);
    // The written left page went back to the write buffer.
    const std::optional<PageBuffer> left = mem.written(0);
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(LeafReader(left->bytes(), std::nullopt, std::nullopt).num_pairs(), 1u);
}

std::vector<std::vector<std::uint8_t>> numbered_keys(std::size_t n) {
    std::vector<std::vector<std::uint8_t>> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(u64_bytes(10 * (i + 1)));
    return keys;
}

TEST(BranchAssembler, SplitTable) {
    struct Case {
        std::size_t keys;
        std::size_t left_keys;
        std::size_t right_keys;
    };
    for (const Case c : {Case{5, 2, 2}, Case{4, 2, 1}, Case{3, 1, 1}}) {
        FakeAllocator mem(64);
        PageTracker tracker;
        const auto keys = numbered_keys(c.keys);
        BranchAssembler a(c.keys + 1, 8, mem, tracker);
        for (std::size_t i = 0; i <= c.keys; ++i) {
            a.push_child(PageNumber{1, static_cast<std::uint32_t>(i), 0}, PageChecksum{i, 0});
        }
        for (const auto& k : keys) a.push_key(k);
        EXPECT_TRUE(a.needs_split());
        std::expected<NodeSplit, StorageError> split = std::move(a).build_split();
        ASSERT_TRUE(split.has_value());
        const std::size_t s = c.keys / 2;
        EXPECT_EQ(U64::from_bytes(split->separator), 10 * (s + 1));
        const BranchReader left(split->left.memory(), 8);
        const BranchReader right(split->right.memory(), 8);
        EXPECT_EQ(left.num_keys(), c.left_keys);
        EXPECT_EQ(right.num_keys(), c.right_keys);
        EXPECT_EQ(left.child_page(s), (PageNumber{1, static_cast<std::uint32_t>(s), 0}));
        EXPECT_EQ(right.child_page(0), (PageNumber{1, static_cast<std::uint32_t>(s + 1), 0}));
        EXPECT_EQ(right.child_checksum(c.right_keys), (PageChecksum{c.keys, 0}));
        EXPECT_EQ(U64::from_bytes(*right.key_at(0)), 10 * (s + 2));
        EXPECT_EQ(mem.last_requested, 32 + 32 * c.right_keys);
    }
}

TEST(BranchAssembler, TwoKeysNeverSplitAndPushAllRoundTrips) {
    FakeAllocator mem(32);
    PageTracker tracker;
    const std::vector<std::uint8_t> m = bytes_of("m"), t = bytes_of("t");
    BranchAssembler a(3, std::nullopt, mem, tracker);
    a.push_child(PageNumber{0, 1, 0}, PageChecksum{1, 1});
    a.push_key(m);
    a.push_child(PageNumber{0, 2, 0}, PageChecksum{2, 2});
    a.push_key(t);
    a.push_child(PageNumber{0, 3, 3}, CHECKSUM_PENDING);
    EXPECT_EQ(a.size(), 32 + 56 + 2u);
    EXPECT_FALSE(a.needs_split());
    std::expected<WritablePage, StorageError> page = std::move(a).build();
    ASSERT_TRUE(page.has_value());

    BranchAssembler copy(3, std::nullopt, mem, tracker);
    copy.push_all(BranchReader(page->memory(), std::nullopt));
    auto [children, keys] = std::move(copy).into_parts();
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[2], (BranchChild{PageNumber{0, 3, 3}, CHECKSUM_PENDING}));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(as_text(keys[1]), "t");
    EXPECT_TRUE(branch_checksum_writable(*page, std::nullopt).has_value());
}

TEST(NodeAssemblerDeathTest, BrokenContractsAreFatal) {
    EXPECT_FATAL(
        {
            FakeAllocator mem;
            PageTracker tracker(PageTracker::Closed{});
            LeafAssembler a(1, 8, 8, mem, tracker);
            const auto k = u64_bytes(1);
            a.push(k, k);
            (void)std::move(a).build();
        },
        "Page tracker is closed");
    EXPECT_FATAL(
        {
            FakeAllocator mem;
            PageTracker tracker;
            BranchAssembler a(2, 8, mem, tracker);
            a.push_child(PageNumber{}, PageChecksum{});
            a.push_child(PageNumber{}, PageChecksum{});
            (void)std::move(a).build();
        },
        "left == right");
    EXPECT_FATAL(
        {
            FakeAllocator mem;
            PageTracker tracker;
            BranchAssembler a(3, 8, mem, tracker);
            const auto keys = numbered_keys(2);
            for (int i = 0; i < 3; ++i) a.push_child(PageNumber{}, PageChecksum{});
            for (const auto& k : keys) a.push_key(k);
            (void)std::move(a).build_split();
        },
        "assertion failed: self.keys.len() >= 3");
    EXPECT_FATAL(
        {
            PageTracker tracker = PageTracker::tracking();
            auto locked = tracker.lock();
            locked.record(PageNumber{0, 1, 0});
            locked.record(PageNumber{0, 1, 0});
        },
        "assertion failed: x.insert(page)");
}

}  // namespace
}  // namespace tarvek::engine
