// Range iterators, cursors and page walks over hand-built trees.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/tree_store/btree_iters.hpp"
#include "hand_built_tree.hpp"

namespace tarvek::engine::test {
namespace {

// Keys here are u64 values stored in their first eight bytes.
std::uint64_t key_of(const RangeEntry& e) {
    return load_u64(e.key().data());
}

// Drains a range; fails the test on an error.
std::vector<std::uint64_t> drain(RangeIter& it) {
    // Calls next until it yields an empty optional, checking that each value is value_of(key). On
    // an error it returns the keys so far.
    std::vector<std::uint64_t> keys;
    for (;;) {
        auto entry = it.next();
        EXPECT_TRUE(entry.has_value()) << entry.error().debug();
        if (!entry || !entry->has_value()) return keys;
        EXPECT_EQ(to_vec((*entry)->value()), ThreeLevelTree::value_of(key_of(**entry)));
        keys.push_back(key_of(**entry));
    }
}

// Drains a range into its pairs, key and value bytes; fails the test on an
// error.
std::vector<std::pair<ByteVec, ByteVec>> drain_pairs(RangeIter& it) {
    // Like drain, but keeps whole key and value bytes and checks nothing about them.
    std::vector<std::pair<ByteVec, ByteVec>> pairs;
    for (;;) {
        auto entry = it.next();
        EXPECT_TRUE(entry.has_value()) << entry.error().debug();
        if (!entry || !entry->has_value()) return pairs;
        pairs.emplace_back(to_vec((*entry)->key()), to_vec((*entry)->value()));
    }
}

// kind selects the constructor; Full ignores both bounds and Upto ignores start. expected lists
// the keys in order.
struct RangeCase {
    std::string name;
    enum Kind { Full, Upto, Between, Inclusive, Exhausted } kind;
    std::uint64_t start;
    std::uint64_t end;
    std::vector<std::uint64_t> expected;
};

void PrintTo(const RangeCase& c, std::ostream* os) {
    *os << c.name;
}

class RangeTable : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeTable, AnswersExactlyTheKeysInRange) {
    const RangeCase& c = GetParam();
    ThreeLevelTree t;
    const auto& pages = t.tree.pages();
    const auto start = u64_key(c.start);
    const auto end = u64_key(c.end);
    const auto reads_before = pages->calls(MemoryPages::Call::Read);
    // Inclusive and Exhausted call the same constructor, with false and true as the flag. Per the
    // cases below, true drops the end key: 20..=70 yields up to 60, and 70..=70 yields nothing.
    std::expected<RangeIter, StorageError> it = [&] {
        const auto hint = ReadHint::Clean;
        switch (c.kind) {
            case RangeCase::Full:
                return RangeIter::new_full(t.root, kU64Bytes, pages, hint);
            case RangeCase::Upto:
                return RangeIter::new_upto(end, t.root, kU64Bytes, pages, hint);
            case RangeCase::Between:
                return RangeIter::new_between(start, end, t.root, kU64Bytes, pages, hint);
            case RangeCase::Inclusive:
                return RangeIter::new_between_inclusive(start, end, false, t.root, kU64Bytes, pages, hint);
            case RangeCase::Exhausted:
                return RangeIter::new_between_inclusive(start, end, true, t.root, kU64Bytes, pages, hint);
        }
        // Reached only for a kind outside the enum.
        return RangeIter::new_full(std::nullopt, kU64Bytes, pages, hint);
    }();
    ASSERT_TRUE(it.has_value());
    EXPECT_EQ(drain(*it), c.expected);
    // Finished ranges stay finished.
    auto again = it->next();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
    // A bounded range with start at or after end can be answered without reading a page. Empty
    // ranges such as 21..29 may still read pages before finding nothing.
    if (c.expected.empty() && c.kind != RangeCase::Full && c.kind != RangeCase::Upto && c.start >= c.end) {
        EXPECT_EQ(pages->calls(MemoryPages::Call::Read), reads_before) << "an empty range read pages";
    }
}

// The nine keys that ThreeLevelTree stores across its five leaves.
const std::vector<std::uint64_t> kAll = {10, 20, 30, 40, 50, 60, 70, 80, 90};

INSTANTIATE_TEST_SUITE_P(
    ThreeLevels, RangeTable,
    ::testing::Values(
        RangeCase{"full", RangeCase::Full, 0, 0, kAll},
        RangeCase{"upto_stored_key_excludes_it", RangeCase::Upto, 0, 50, {10, 20, 30, 40}},
        RangeCase{"upto_smallest_key_is_empty", RangeCase::Upto, 0, 10, {}},
        RangeCase{"upto_beyond_every_key", RangeCase::Upto, 0, 95, kAll},
        RangeCase{"between_stored_keys", RangeCase::Between, 20, 70, {20, 30, 40, 50, 60}},
        RangeCase{"start_between_leaves", RangeCase::Between, 25, 70, {30, 40, 50, 60}},
        RangeCase{"start_after_every_key_of_its_leaf", RangeCase::Between, 41, 95, {50, 60, 70, 80, 90}},
        RangeCase{"start_and_end_between_same_keys", RangeCase::Between, 21, 29, {}},
        RangeCase{"start_and_end_across_a_leaf_gap", RangeCase::Between, 41, 49, {}},
        RangeCase{"start_equal_end_is_empty", RangeCase::Between, 70, 70, {}},
        RangeCase{"start_after_end_is_empty", RangeCase::Between, 80, 5, {}},
        RangeCase{"one_leaf_front_and_back", RangeCase::Between, 70, 80, {70}},
        RangeCase{"inclusive_end", RangeCase::Inclusive, 20, 70, {20, 30, 40, 50, 60, 70}},
        RangeCase{"inclusive_single_key", RangeCase::Inclusive, 70, 70, {70}},
        RangeCase{"inclusive_unstored_end", RangeCase::Inclusive, 15, 65, {20, 30, 40, 50, 60}},
        RangeCase{"inclusive_everything", RangeCase::Inclusive, 0, 100, kAll},
        RangeCase{"inclusive_start_after_end", RangeCase::Inclusive, 71, 70, {}},
        RangeCase{"exhausted_drops_the_end", RangeCase::Exhausted, 20, 70, {20, 30, 40, 50, 60}},
        RangeCase{"exhausted_single_key_is_empty", RangeCase::Exhausted, 70, 70, {}}),
    [](const auto& info) { return info.param.name; });

// Every bound pair over leaves of several pairs each, against a filter of the
// stored keys: the ends of a range fall inside a leaf, on its edges and
// between leaves.
TEST(Range, EveryBoundPairMatchesAFilter) {
    // Three leaves hold 10–40, 50–80 and 90–120. The separators 45 and 85 are not stored keys.
    HandBuiltTree tree(kU64Bytes);
    std::vector<std::uint64_t> stored;
    std::vector<PageNumber> leaves;
    for (std::uint64_t first : {10, 50, 90}) {
        std::vector<std::pair<ByteVec, ByteVec>> pairs;
        for (std::uint64_t k = first; k < first + 40; k += 10) {
            pairs.emplace_back(u64_key(k), ThreeLevelTree::value_of(k));
            stored.push_back(k);
        }
        leaves.push_back(tree.leaf(pairs));
    }
    const PageNumber root = tree.branch(leaves, {u64_key(45), u64_key(85)});
    const auto& pages = tree.pages();
    // Bounds run from 5 to 125 in steps of 5, so they fall on stored keys, midway between keys,
    // and beyond both ends. That makes 25 × 25 × 2 = 1250 ranges.
    for (std::uint64_t start = 5; start <= 125; start += 5) {
        for (std::uint64_t end = 5; end <= 125; end += 5) {
            for (const bool inclusive : {false, true}) {
                SCOPED_TRACE(testing::Message() << start << (inclusive ? "..=" : "..") << end);
                auto it = inclusive ? RangeIter::new_between_inclusive(u64_key(start), u64_key(end), false, root,
                                                                       kU64Bytes, pages, ReadHint::Clean)
                                    : RangeIter::new_between(u64_key(start), u64_key(end), root, kU64Bytes,
                                                             pages, ReadHint::Clean);
                ASSERT_TRUE(it.has_value());
                std::vector<std::uint64_t> expected;
                for (const std::uint64_t k : stored) {
                    // The filter keeps start ≤ k < end, or k ≤ end when inclusive.
                    if (k >= start && (inclusive ? k <= end : k < end)) expected.push_back(k);
                }
                ASSERT_EQ(drain(*it), expected);
            }
        }
    }
}

// With no root, neither constructor nor iteration may read a page.
TEST(Range, EmptyTreeAnswersNothingWithoutReading) {
    auto pages = std::make_shared<MemoryPages>(4096);
    auto it = RangeIter::new_full(std::nullopt, kU64Bytes, pages, ReadHint::Clean);
    ASSERT_TRUE(it.has_value());
    EXPECT_TRUE(drain(*it).empty());
    auto upto = RangeIter::new_upto(u64_key(5), std::nullopt, kU64Bytes, pages, ReadHint::Clean);
    ASSERT_TRUE(upto.has_value());
    EXPECT_TRUE(drain(*upto).empty());
    EXPECT_EQ(pages->calls(MemoryPages::Call::Read), 0u);
}

TEST(Range, OneLeafTree) {
    HandBuiltTree tree(kStrU64);
    const PageNumber leaf =
        tree.leaf({{bytes("a"), u64_key(1)}, {bytes("b"), u64_key(2)}, {bytes("c"), u64_key(3)}});
    auto it = RangeIter::new_full(leaf, kStrU64, tree.pages(), ReadHint::Clean);
    ASSERT_TRUE(it.has_value());
    std::string keys;
    for (;;) {
        auto e = it->next();
        ASSERT_TRUE(e.has_value());
        if (!e->has_value()) break;
        keys += std::string(as_text((*e)->key()));
        // Values are 1, 2, 3 for "a", "b", "c", derived from the last key letter.
        EXPECT_EQ(load_u64((*e)->value().data()), static_cast<std::uint64_t>(keys.back() - 'a' + 1));
    }
    EXPECT_EQ(keys, "abc");
    // An inclusive range whose end is the leaf's last key.
    auto last = RangeIter::new_between_inclusive(bytes("b"), bytes("c"), false, leaf, kStrU64, tree.pages(),
                                                 ReadHint::Clean);
    ASSERT_TRUE(last.has_value());
    auto b = last->next();
    auto c = last->next();
    auto none = last->next();
    ASSERT_TRUE(b && c && none);
    EXPECT_EQ(as_text((*b)->key()), "b");
    EXPECT_EQ(as_text((*c)->key()), "c");
    EXPECT_FALSE(none->has_value());
}

// A range's pairs read back as LeafReader reads them, for every mix of fixed
// and variable key and value widths (a leaf's later pairs are read without a
// reader of their own).
struct LayoutCase {
    // Used as the test name and printed on failure.
    std::string name;
    TreeLayout layout;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class RangeLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RangeLayouts, EveryPairReadsBackWhole) {
    const TreeLayout& layout = GetParam().layout;
    // A value or key of the layout's width, or of a length that varies.
    const auto make = [](FixedWidth width, std::uint64_t i, std::uint8_t seed) {
        ByteVec out = filled(width ? *width : i % 7, seed);
        if (out.size() >= 8) store_u64(out.data() + out.size() - 8, i);  // the key order
        return out;
    };
    HandBuiltTree tree(layout);
    std::vector<std::pair<ByteVec, ByteVec>> stored;
    std::vector<PageNumber> leaves;
    std::vector<ByteVec> separators;
    for (std::uint64_t first = 0; first < 30; first += 10) {
        std::vector<std::pair<ByteVec, ByteVec>> pairs;
        for (std::uint64_t i = first; i < first + 10; ++i) {
            ByteVec key =
                layout.key_width() ? make(layout.key_width(), i, 1) : bytes(std::to_string(100 + i));
            pairs.emplace_back(std::move(key), make(layout.value_width, i, 3));
        }
        stored.insert(stored.end(), pairs.begin(), pairs.end());
        leaves.push_back(tree.leaf(pairs));
        // The separators are the first keys of the second and third leaves.
        if (first > 0) separators.push_back(pairs.front().first);
    }
    const PageNumber root = tree.branch(leaves, separators);
    auto it = RangeIter::new_full(root, layout, tree.pages(), ReadHint::Clean);
    ASSERT_TRUE(it.has_value());
    EXPECT_EQ(drain_pairs(*it), stored);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, RangeLayouts,
    ::testing::Values(LayoutCase{"u64_keys_byte_values", kU64Bytes},
                      LayoutCase{"byte_keys_byte_values", kBytesBytes},
                      LayoutCase{"text_keys_u64_values", kStrU64},
                      LayoutCase{"u64_keys_u64_values", tree_layout_of<U64, U64>()},
                      LayoutCase{"u64_keys_unit_values", tree_layout_of<U64, Unit>()},
                      LayoutCase{"byte_keys_unit_values", tree_layout_of<ByteStr, Unit>()}),
    [](const auto& info) { return info.param.name; });

// On a damaged leaf a range answers exactly the pairs LeafReader can read,
// skipping the rest, whichever pair of the leaf the damage hits.
TEST(Range, DamagedPairsAreSkippedAsTheLeafReaderSkipsThem) {
    // Writes value at byte offset at, as a u32 or, when u16 is set, as a u16.
    struct Damage {
        std::string name;
        std::size_t at;  // byte offset in the leaf
        std::uint32_t value;
        bool u16 = false;
    };
    // Leaves of 8 pairs, u64 keys and variable values: the value end offsets
    // lie at 4 + 4i, the keys from 36 on.
    const std::vector<Damage> damages = {
        {"first value ends beyond the page", 4, 5000},
        {"middle value ends beyond the page", 4 + 4 * 3, 5000},
        {"middle value runs backwards", 4 + 4 * 4, 40},
        {"last value ends beyond the page", 4 + 4 * 7, 5000},
        {"pair count beyond the page's tables", 2, 2000, true},
        {"pair count below the stored pairs", 2, 3, true},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        HandBuiltTree tree(kU64Bytes);
        std::vector<PageNumber> leaves;
        for (std::uint64_t first : {0, 10}) {
            std::vector<std::pair<ByteVec, ByteVec>> pairs;
            for (std::uint64_t k = first; k < first + 8; ++k) pairs.emplace_back(u64_key(k), filled(5 + k, 1));
            leaves.push_back(tree.leaf(pairs));
        }
        {
            auto page = tree.pages()->get_page_mut(leaves[0]);
            ASSERT_TRUE(page.has_value());
            std::uint8_t* at = page->memory_mut().data() + damage.at;
            // The damage goes into the first leaf only, before the branch over both leaves is
            // built.
            damage.u16 ? store_u16(at, static_cast<std::uint16_t>(damage.value)) : store_u32(at, damage.value);
        }
        const PageNumber root = tree.branch(leaves, {u64_key(10)});
        std::vector<std::pair<ByteVec, ByteVec>> expected;
        // Expected pairs come from LeafReader on the damaged pages themselves. The test therefore
        // asserts agreement with the reader, not a fixed count.
        for (const PageNumber leaf : leaves) {
            auto page = tree.pages()->get_page(leaf, ReadHint::Clean);
            ASSERT_TRUE(page.has_value());
            const LeafReader reader(page->memory(), kU64Bytes.key_width(), kU64Bytes.value_width);
            for (std::size_t i = 0; i < reader.num_pairs(); ++i) {
                if (auto e = reader.entry(i)) expected.emplace_back(to_vec(e->key), to_vec(e->value));
            }
        }
        auto it = RangeIter::new_full(root, kU64Bytes, tree.pages(), ReadHint::Clean);
        ASSERT_TRUE(it.has_value());
        EXPECT_EQ(drain_pairs(*it), expected);
        // Two leaves of eight pairs give 16. Fewer proves the damage made some pair unreadable.
        EXPECT_LT(expected.size(), 16u) << "the damage left every pair readable";
    }
}

// An entry moved out of the range still reads key 10 and its value after the range is destroyed.
TEST(Range, EntriesOutliveTheRange) {
    ThreeLevelTree t;
    std::optional<RangeEntry> kept;
    {
        auto it = RangeIter::new_full(t.root, kU64Bytes, t.tree.pages(), ReadHint::Clean);
        ASSERT_TRUE(it.has_value());
        auto first = it->next();
        ASSERT_TRUE(first && first->has_value());
        kept = std::move(**first);
    }
    EXPECT_EQ(key_of(*kept), 10u);
    EXPECT_EQ(to_vec(kept->value()), ThreeLevelTree::value_of(10));
}

TEST(Range, ReadFailureMidRangeEndsTheRange) {
    ThreeLevelTree t;
    auto& pages = *t.tree.pages();
    auto it = RangeIter::new_full(t.root, kU64Bytes, t.tree.pages(), ReadHint::Clean);
    ASSERT_TRUE(it.has_value());
    // 10 and 20 come from the first leaf; reaching 30 needs a read.
    for (std::uint64_t want : {10, 20}) {
        auto e = it->next();
        ASSERT_TRUE(e && e->has_value());
        EXPECT_EQ(key_of(**e), want);
    }
    // The next read, the one for the second leaf, fails.
    pages.fail_from(MemoryPages::Call::Read, 1);
    auto failed = it->next();
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<StorageError::Io>());
    // Even after the store is healed, the failed range stays finished.
    pages.heal();
    auto after = it->next();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
}

TEST(Range, ConstructorReadFailureIsReturned) {
    ThreeLevelTree t;
    auto& pages = *t.tree.pages();
    // The root read, then each level of the back cursor's descent.
    for (std::uint64_t nth = 1; nth <= 6; ++nth) {
        pages.fail_from(MemoryPages::Call::Read, nth);
        auto it = RangeIter::new_between(u64_key(20), u64_key(70), t.root, kU64Bytes, t.tree.pages(),
                                         ReadHint::Clean);
        EXPECT_FALSE(it.has_value()) << "failing read " << nth;
        pages.heal();
    }
    // Each failed constructor must have released its share of the page store, leaving the tree as
    // the only owner.
    EXPECT_EQ(t.tree.pages().use_count(), 1) << "a failed constructor kept the page store";
}

// Seeks to 90 and steps backward to the start. The cursor also stops on branch levels, so only
// leaf positions add keys.
TEST(Cursor, StepsBackwardAcrossEveryLevel) {
    ThreeLevelTree t;
    auto& pages = *t.tree.pages();
    auto root = pages.get_page(t.root, ReadHint::Clean);
    ASSERT_TRUE(root.has_value());
    auto seek =
        RangeCursor::seek_end(std::move(*root), {}, u64_key(90), true, kU64Bytes, pages, ReadHint::Clean);
    ASSERT_TRUE(seek.has_value());
    EXPECT_TRUE(seek->flag);
    RangeCursor cursor = std::move(seek->cursor);
    std::vector<std::uint64_t> keys;
    while (!cursor.is_end()) {
        if (cursor.is_leaf()) {
            const LeafReader leaf(cursor.page().memory(), kU64Bytes.key_width(), kU64Bytes.value_width);
            keys.push_back(load_u64(leaf.key_at(cursor.index()).data()));
        }
        ASSERT_TRUE(cursor.step(Direction::Backward, pages, ReadHint::Clean).has_value());
    }
    EXPECT_EQ(keys, (std::vector<std::uint64_t>{90, 80, 70, 60, 50, 40, 30, 20, 10}));
}

TEST(Cursor, ExhaustedLevelsAreDropped) {
    ThreeLevelTree t;
    auto& pages = *t.tree.pages();
    auto root = pages.get_page(t.root, ReadHint::Clean);
    ASSERT_TRUE(root.has_value());
    // The last key sits under the last child of every level: no parents kept.
    auto seek = RangeCursor::seek_start(std::move(*root), {}, u64_key(90), kU64Bytes, pages, ReadHint::Clean);
    ASSERT_TRUE(seek.has_value());
    EXPECT_TRUE(seek->flag);
    EXPECT_TRUE(seek->cursor.parents().empty());
    auto first = pages.get_page(t.root, ReadHint::Clean);
    // Descending to the first leaf keeps two parent levels, each at index 1.
    auto front = RangeCursor::first_leaf(std::move(*first), {}, kU64Bytes, pages, ReadHint::Clean);
    ASSERT_TRUE(front.has_value());
    ASSERT_EQ(front->parents().size(), 2u);
    EXPECT_EQ(front->parents()[0].index, 1u);
    EXPECT_EQ(front->parents()[1].index, 1u);
}

// Pre-order over the same tree as the visitor test; a one-leaf tree yields that leaf and then
// ends.
TEST(PageWalk, VisitsEveryPageOnceInPreOrder) {
    ThreeLevelTree t;
    auto walk = TreePageWalk::create(t.root, kU64Bytes, t.tree.pages(), ReadHint::Clean);
    ASSERT_TRUE(walk.has_value());
    std::vector<PageNumber> seen;
    for (;;) {
        auto next = walk->next();
        ASSERT_TRUE(next.has_value());
        if (!next->has_value()) break;
        seen.push_back(**next);
    }
    const std::vector<PageNumber> expected = {t.root, t.b0,        t.leaves[0], t.leaves[1],
                                              t.b1,   t.leaves[2], t.leaves[3], t.leaves[4]};
    EXPECT_EQ(seen, expected);

    HandBuiltTree one(kU64Bytes);
    const PageNumber leaf = one.leaf({{u64_key(1), bytes("x")}, {u64_key(2), bytes("y")}});
    auto single = TreePageWalk::create(leaf, kU64Bytes, one.pages(), ReadHint::Clean);
    ASSERT_TRUE(single.has_value());
    auto only = single->next();
    ASSERT_TRUE(only && only->has_value());
    EXPECT_EQ(**only, leaf);
    auto done = single->next();
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(done->has_value());
}

}  // namespace
}  // namespace tarvek::engine::test
