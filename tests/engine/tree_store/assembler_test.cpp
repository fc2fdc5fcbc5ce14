/*
 * Tests the assemblers that build B-tree leaf and branch pages. LeafAssembler and BranchAssembler
 * collect pairs, or children and keys, and decide whether the node must split. They then build
 * either one page or two halves plus a separator key, allocating through FakeAllocator and
 * recording each new page in a PageTracker. A parameterized suite checks that the
 * section-at-a-time copies (leaf runs and branch splices) write byte for byte what LeafPageWriter
 * and BranchPageWriter write, for all four fixed or variable width combinations. Death tests cover
 * damaged source nodes and broken contracts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/tree_store/branch_writer.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/leaf_writer.hpp"
#include "engine/tree_store/node_assembler.hpp"
#include "engine/tree_store/node_checksum.hpp"
#include "fake_allocator.hpp"
#include "node_fixtures.hpp"

namespace tarvek::engine {
namespace {

using test::bytes_of;
using test::FakeAllocator;
using test::u64_bytes;

// Sizes follow a 4-byte header plus, per pair, the key, the value and a 4-byte end offset for the
// variable value: 4 + 2 * (8 + 4000 + 4) = 8028, and each half holds 4 + 8 + 4000 + 4 = 4016.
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
    // The separator is the last key of the left half (1), and the right half starts with key 2.
    EXPECT_EQ(U64::from_bytes(split->separator), 1u);
    for (const WritablePage* page : {&split->left, &split->right}) {
        const LeafReader r(page->memory(), 8, std::nullopt);
        EXPECT_EQ(r.num_pairs(), 1u);
        EXPECT_EQ(r.total_length(), 4016u);
    }
    EXPECT_EQ(U64::from_bytes(LeafReader(split->right.memory(), 8, std::nullopt).key_at(0)), 2u);
    // Both new pages are recorded in the tracking tracker, the left among them.
    const auto& tracked = std::get<PageTracker::Track>(tracker.lock().state());
    EXPECT_EQ(tracked.size(), 2u);
    EXPECT_TRUE(tracked.contains(split->left.page_number()));
}

// One pair of 4 + 8 + 10000 + 4 = 10016 bytes is requested as such, and the allocator returns an
// order-2 run of four 4096-byte pages, the smallest power-of-two run holding it; the leaf's total
// length stays 10016, not the run size.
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

// leaf_split_count gives the fewest leading pairs whose lengths sum to at least half the total
// (integer division), but at least 1 and at most n - 1; for {3, 4, 5, 6, 7} the total is 25, half
// is 12, and the prefix sums 3, 7, 12 reach it at 3 pairs.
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

// Both widths are variable, so each pair costs its key and value bytes plus two 4-byte end
// offsets; the 68 bytes of the five remaining pairs exceed the 64 given to the allocator and force
// a split.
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
    // As in the oversized case, the separator "e" is the last key of the left half, so only "f"
    // lands on the right.
    EXPECT_EQ(LeafReader(split->left.memory(), std::nullopt, std::nullopt).num_pairs(), 4u);
    const LeafReader right(split->right.memory(), std::nullopt, std::nullopt);
    ASSERT_EQ(right.num_pairs(), 1u);
    EXPECT_EQ(as_text(right.entry(0)->value), "666666");
}

// fail_call = 2 lets the first allocation (the left half) succeed and fails the second; the error
// surfaces as PreviousIo and the tracker holds only the left page, which is found as the
// allocator's write 0.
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

// Keys 10, 20, ..., 10n as 8-byte u64 encodings, so key i decodes to 10 * (i + 1).
std::vector<std::vector<std::uint8_t>> numbered_keys(std::size_t n) {
    std::vector<std::vector<std::uint8_t>> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(u64_bytes(10 * (i + 1)));
    return keys;
}

// A branch of n keys splits at s = n / 2: key s moves up as the separator, the left keeps keys
// 0..s-1 with children 0..s, and the right keeps the later keys with the remaining children; for n
// = 4 the separator is 30, the left holds 10 and 20, and the right holds 40.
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
        // The last request is for the right half, sized 32 + 32 per key with 8-byte keys: 64 bytes
        // for one key, 96 for two.
        EXPECT_EQ(mem.last_requested, 32 + 32 * c.right_keys);
    }
}

// With variable keys a branch costs 32 + 28 per key plus the key bytes, 90 here, above the 32
// given to the allocator; it is still built whole because a branch with fewer than three keys is
// never split.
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

    // Reading the built page back through push_all and into_parts gives the same three children,
    // including the CHECKSUM_PENDING one, and both keys in order.
    BranchAssembler copy(3, std::nullopt, mem, tracker);
    copy.push_all(BranchReader(page->memory(), std::nullopt));
    auto [children, keys] = std::move(copy).into_parts();
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[2], (BranchChild{PageNumber{0, 3, 3}, CHECKSUM_PENDING}));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(as_text(keys[1]), "t");
    // The checksum of the built page can be computed even though one child checksum is pending.
    EXPECT_TRUE(branch_checksum_writable(*page, std::nullopt).has_value());
}


// The section-at-a-time copies of the remove path must write exactly what
// the pair-by-pair writers write, and nothing else: the runs below start out
// filled with a marker byte, which must survive at byte 1 and past the node.
constexpr std::uint8_t MARKER = 0xEE;

// A set FixedWidth gives every key or value exactly that many bytes, while nullopt makes them
// variable; name labels the instantiated suite.
struct Widths {
    FixedWidth key;
    FixedWidth value;
    const char* name;
};

// The generator has a fixed seed, so every run replays the same random rounds.
class SectionCopy : public ::testing::TestWithParam<Widths> {
protected:
    std::vector<std::uint8_t> random_bytes(FixedWidth width, std::size_t max_len) {
        // A fixed width forces exactly that length; otherwise the length is uniform in 0..max_len,
        // so empty keys and values occur.
        const std::size_t len = width ? *width : std::uniform_int_distribution<std::size_t>(0, max_len)(rng_);
        std::vector<std::uint8_t> out(len);
        for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
        return out;
    }
    // Uniform in [0, n - 1]; n must be at least 1.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    std::mt19937 rng_{0x5ec7};
};

// A leaf of `pairs` written pair by pair into a marker-filled run.
std::vector<std::uint8_t> leaf_by_pairs(const std::vector<test::Pair>& pairs, const Widths& w, std::size_t run) {
    // LeafPageWriter takes the pair count and total key bytes up front, so they are summed before
    // any pair is written.
    std::size_t keys = 0;
    for (const auto& pair : pairs) keys += pair.first.size();
    std::vector<std::uint8_t> page(run, MARKER);
    LeafPageWriter writer(page, w.key, w.value, pairs.size(), keys);
    for (const auto& [k, v] : pairs) writer.append(k, v);
    writer.finish();
    return page;
}

// Each round drops one pair of a at a random index and places b's whole run first (odd rounds) or
// last, or leaves it out every third round; the expected pair list follows the same choices and is
// written pair by pair as the reference.
TEST_P(SectionCopy, LeafRunsWriteWhatTheLeafWriterWrites) {
    const Widths w = GetParam();
    for (int round = 0; round < 200; ++round) {
        // Two leaves; the result takes a run of each around one skipped pair,
        // in either order (what a merge and a rebuild without a pair do).
        std::vector<test::Pair> a(1 + below(20)), b(1 + below(20));
        for (auto* side : {&a, &b}) {
            for (auto& pair : *side) pair = {random_bytes(w.key, 12), random_bytes(w.value, 60)};
        }
        const std::vector<std::uint8_t> page_a = test::build_leaf(a, w.key, w.value, 0);
        const std::vector<std::uint8_t> page_b = test::build_leaf(b, w.key, w.value, 0);
        const LeafReader ra(page_a, w.key, w.value), rb(page_b, w.key, w.value);
        const std::size_t skip = below(a.size());
        const bool b_first = round % 2 == 1;
        const std::vector<LeafRun> a_runs = {leaf_run(ra, 0, skip), leaf_run(ra, skip + 1, a.size())};
        std::vector<LeafRun> runs = a_runs;
        std::vector<test::Pair> expected;
        if (b_first) expected.assign(b.begin(), b.end());
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (i != skip) expected.push_back(a[i]);
        }
        if (!b_first) expected.insert(expected.end(), b.begin(), b.end());
        if (round % 3 != 0) runs.insert(b_first ? runs.begin() : runs.end(), leaf_run(rb, 0, b.size()));
        // When b's run is left out, its pairs were already added to expected above and are erased
        // again here.
        if (round % 3 == 0) expected.erase(b_first ? expected.begin() : expected.end() - static_cast<std::ptrdiff_t>(b.size()),
                                           b_first ? expected.begin() + static_cast<std::ptrdiff_t>(b.size()) : expected.end());
        // A one-pair a whose pair is skipped, with b left out, leaves nothing to write, so the
        // round is skipped.
        if (expected.empty()) continue;
        const std::size_t run = 8192;
        const std::vector<std::uint8_t> want = leaf_by_pairs(expected, w, run);
        std::vector<std::uint8_t> got(run, MARKER);
        // leaf_runs_size must predict the node's exact length before the runs are written.
        ASSERT_EQ(leaf_runs_size(runs), LeafReader(want, w.key, w.value).total_length());
        write_leaf_runs(got, runs);
        ASSERT_EQ(got, want) << "round " << round;
    }
}

TEST_P(SectionCopy, BranchSplicesWriteWhatTheBranchWriterWrites) {
    const Widths w = GetParam();
    FakeAllocator mem;
    PageTracker tracker;
    // Children get distinct page indices and random checksums, so any misplaced child shows up in
    // the comparisons.
    auto child = [&](std::uint32_t i) {
        return BranchChild{PageNumber{0, i, 0}, PageChecksum{rng_(), rng_()}};
    };
    auto write_branch = [&](const std::vector<BranchChild>& children, const std::vector<std::vector<std::uint8_t>>& keys) {
        std::size_t key_bytes = 0;
        for (const auto& key : keys) key_bytes += key.size();
        // Pages are at least 8192 bytes and prefilled with MARKER, so bytes past the node must
        // come out unchanged.
        std::vector<std::uint8_t> page(std::max<std::size_t>(branch_size(keys.size(), key_bytes, w.key), 8192), MARKER);
        BranchPageWriter writer(page, w.key, keys.size());
        writer.write_first_child(children[0].page, children[0].checksum);
        for (std::size_t i = 0; i < keys.size(); ++i) writer.write_nth_key(keys[i], children[i + 1].page, children[i + 1].checksum, i);
        writer.finish();
        return page;
    };
    for (int round = 0; round < 200; ++round) {
        const std::size_t k = 1 + below(30);
        std::vector<BranchChild> children;
        std::vector<std::vector<std::uint8_t>> keys;
        for (std::size_t i = 0; i <= k; ++i) children.push_back(child(static_cast<std::uint32_t>(i)));
        for (std::size_t i = 0; i < k; ++i) keys.push_back(random_bytes(w.key, 20));
        const std::vector<std::uint8_t> old_page = write_branch(children, keys);
        const BranchReader old(old_page, w.key);
        // Children [lo, hi] (hi - lo at most 1) give way to one or two new ones.
        const std::size_t lo = below(k + 1);
        // hi is lo + 1 unless lo is the last child or the round is a multiple of four, in which
        // case a single child is replaced.
        const std::size_t hi = lo < k && round % 4 != 0 ? lo + 1 : lo;
        const std::size_t count = 1 + below(2);
        const BranchChild fresh[2] = {child(100), child(101)};
        const std::vector<std::uint8_t> new_key = random_bytes(w.key, 20);
        const Bytes new_keys[1] = {new_key};
        // Trace for k = 3, lo = 1, hi = 2, count = 1: the result is children c0, fresh0, c3 with
        // keys k0, k2, because k1 between the replaced children goes away; with count = 2 the new
        // key sits between the two fresh children.
        const BranchSplice splice(old, lo, hi, std::span(fresh, count), std::span(new_keys, count - 1));

        std::vector<BranchChild> want_children(children.begin(), children.begin() + static_cast<std::ptrdiff_t>(lo));
        want_children.insert(want_children.end(), fresh, fresh + count);
        want_children.insert(want_children.end(), children.begin() + static_cast<std::ptrdiff_t>(hi + 1), children.end());
        std::vector<std::vector<std::uint8_t>> want_keys(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(lo));
        if (count == 2) want_keys.push_back(new_key);
        want_keys.insert(want_keys.end(), keys.begin() + static_cast<std::ptrdiff_t>(hi), keys.end());
        ASSERT_EQ(splice.num_keys(), want_keys.size());

        BranchAssembler assembler(want_children.size(), w.key, mem, tracker);
        splice.push_into(assembler);
        // The splice must report the same size the assembler computes from the same children and
        // keys.
        ASSERT_EQ(splice.size(), assembler.size());
        const auto [pushed_children, pushed_keys] = std::move(assembler).into_parts();
        ASSERT_EQ(pushed_children, want_children);
        ASSERT_EQ(pushed_keys.size(), want_keys.size());
        for (std::size_t i = 0; i < want_keys.size(); ++i) ASSERT_TRUE(std::ranges::equal(pushed_keys[i], want_keys[i]));
        // A result of one child and no keys (k = 1, lo = 0, hi = 1, count = 1) has no branch page
        // to compare.
        if (want_keys.empty()) continue;

        const std::vector<std::uint8_t> want = write_branch(want_children, want_keys);
        // got is as long as want, so the MARKER bytes past the node are compared as well.
        std::vector<std::uint8_t> got(want.size(), MARKER);
        splice.write(got);
        ASSERT_EQ(got, want) << "round " << round << " lo " << lo << " hi " << hi << " count " << count;
    }
}

INSTANTIATE_TEST_SUITE_P(AllWidths, SectionCopy,
                         ::testing::Values(Widths{8, 8, "FixedFixed"}, Widths{8, std::nullopt, "FixedVar"},
                                           Widths{std::nullopt, 8, "VarFixed"},
                                           Widths{std::nullopt, std::nullopt, "VarVar"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NodeAssemblerDeathTest, SectionCopiesOfDamagedNodesAreFatal) {
    // A value end offset past the value section, in the middle of a run.
    std::vector<std::uint8_t> leaf = test::build_leaf(
        {{u64_bytes(1), bytes_of("a")}, {u64_bytes(2), bytes_of("bb")}, {u64_bytes(3), bytes_of("c")}}, 8,
        std::nullopt, 0);
    // 4000 overwrites the second of the three value end offsets that follow the 4-byte header, far
    // beyond the value bytes.
    store_u32(leaf.data() + 4 + 4, 4000);
    const LeafReader damaged(leaf, 8, std::nullopt);
    auto copy_leaf = [&] {
        const LeafRun runs[] = {leaf_run(damaged, 0, 3)};
        std::vector<std::uint8_t> out(4096);
        write_leaf_runs(out, runs);
    };
    EXPECT_FATAL(copy_leaf(), "malformed leaf");
    // A key end offset running backwards in a branch with variable-width keys.
    std::vector<std::uint8_t> branch(4096);
    BranchPageWriter writer(branch, std::nullopt, 3);
    writer.write_first_child(PageNumber{0, 1, 0}, PageChecksum{});
    for (std::size_t i = 0; i < 3; ++i) writer.write_nth_key(bytes_of("key"), PageNumber{0, 2, 0}, PageChecksum{}, i);
    // The second key's end offset becomes 1, below the first key's end of 3 ("key" is three
    // bytes).
    store_u32(branch.data() + branch_key_offsets_start(3) + 4, 1);
    auto splice_branch = [&] {
        const BranchReader reader(branch, std::nullopt);
        const BranchChild child{PageNumber{0, 9, 0}, PageChecksum{}};
        // Replacing only child 2 makes the splice copy the keys before it, the damaged one among
        // them.
        const BranchSplice splice(reader, 2, 2, std::span(&child, 1), {});
        std::vector<std::uint8_t> out(4096);
        splice.write(out);
    };
    EXPECT_FATAL(splice_branch(), "malformed branch");
}

// Each block breaks one contract the code checks: building through a closed tracker, a branch with
// two children and no key, a split of a branch with only two keys, and recording the same page
// twice.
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
