/*
 * Pins down the leaf page format by building pages with LeafPageWriter through build_leaf,
 * checking them byte for byte and reading them back with LeafReader. On damaged offsets the
 * reader's optional accessors must answer none, while its other accessors stop fatally. LeafEditor
 * is checked by a seeded random test that applies insert, remove and replace edits and mirrors
 * them in a std::map model. After each step the edited page is compared with a fresh build of the
 * model. The remaining tests cover leaf_value_fits_in_place and the fatal contracts of the writer
 * and the editor.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "engine/tree_store/leaf_editor.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/leaf_writer.hpp"
#include "engine/vocabulary/types.hpp"
#include "node_fixtures.hpp"

namespace tarvek::engine {
namespace {

using test::build_leaf;
using test::bytes_of;
using test::Pair;
using test::u64_bytes;

// Fixed 8-byte keys and values need no offsets. The leaf is a four-byte header (kind 1, then the
// pair count 3 as two little-endian bytes), three keys and three values, so 4 + 24 + 24 = 52
// bytes, and the rest of the 4096-byte run stays zero.
TEST(LeafFormat, FixedWidthLeafHasNoOffsetArrays) {
    const std::vector<Pair> pairs = {{u64_bytes(1), u64_bytes(10)}, {u64_bytes(2), u64_bytes(20)},
                                     {u64_bytes(3), u64_bytes(30)}};
    const std::vector<std::uint8_t> page = build_leaf(pairs, 8, 8, 4096);
    std::vector<std::uint8_t> expected = {0x01, 0x00, 0x03, 0x00};
    for (std::uint64_t k : {1, 2, 3}) append_le(expected, k);
    for (std::uint64_t v : {10, 20, 30}) append_le(expected, v);
    ASSERT_EQ(expected.size(), 52u);
    EXPECT_EQ(std::vector<std::uint8_t>(page.begin(), page.begin() + 52), expected);
    EXPECT_TRUE(std::all_of(page.begin() + 52, page.end(), [](std::uint8_t b) { return b == 0; }));

    // The key section ends at 4 + 24 = 28. value_start(3), one past the last pair, is the end of
    // the leaf, 52. Pairs 1 and 2 span 2 × 16 = 32 bytes.
    const LeafReader r(page, 8, 8);
    EXPECT_EQ(r.num_pairs(), 3u);
    EXPECT_EQ(r.total_length(), 52u);
    EXPECT_EQ(r.key_section_end(), 28u);
    EXPECT_EQ(U64::from_bytes(r.key_at(1)), 2u);
    EXPECT_EQ(U64::from_bytes(r.last_entry().value), 30u);
    EXPECT_EQ(r.value_start(3), 52u);
    EXPECT_EQ(r.pairs_length(1, 3), 32u);
    EXPECT_EQ(r.keys_length(0, 3), 24u);
    // When the key is absent, position returns the insertion index: 4 is above every key, so the
    // index is 3, the pair count.
    EXPECT_EQ(r.position(u64_bytes(2), &U64::compare).index, 1u);
    EXPECT_TRUE(r.position(u64_bytes(2), &U64::compare).found);
    EXPECT_EQ(r.position(u64_bytes(4), &U64::compare).index, 3u);
    EXPECT_FALSE(r.position(u64_bytes(0), &U64::compare).found);
}

// With both widths variable, the header is followed by one u32 end offset per key and one per
// value, so the key bytes start at 4 + 2 × 4 + 2 × 4 = 20.
TEST(LeafFormat, VariableWidthLeafGoldenBytes) {
    const std::vector<Pair> pairs = {{bytes_of("a"), bytes_of("xyz")}, {bytes_of("bc"), bytes_of("")}};
    const std::vector<std::uint8_t> page = build_leaf(pairs, std::nullopt, std::nullopt, 64);
    // Key end offsets 21 and 23, value end offsets 26 and 26, then "a" "bc" "xyz".
    const std::vector<std::uint8_t> exact = {0x01, 0x00, 0x02, 0x00, 0x15, 0, 0, 0, 0x17, 0, 0, 0, 0x1A,
                                             0,    0,    0,    0x1A, 0,    0, 0, 0x61, 0x62, 0x63, 0x78, 0x79, 0x7A};
    EXPECT_EQ(std::vector<std::uint8_t>(page.begin(), page.begin() + 26), exact);

    // An empty value is a zero-length range at its end offset. Index 2 has no entry, yet
    // value_start(2) is the leaf's end, 26, and only index 3 falls outside.
    const LeafReader r(page, std::nullopt, std::nullopt);
    EXPECT_EQ(r.total_length(), 26u);
    EXPECT_EQ(r.key_section_end(), 23u);
    EXPECT_EQ(Str::from_bytes(r.entry(0)->value), "xyz");
    EXPECT_TRUE(r.entry(1)->value.empty());
    EXPECT_EQ(r.value_range(1), (ByteRange{26, 26}));
    EXPECT_FALSE(r.entry(2).has_value());
    EXPECT_EQ(r.value_start(2), 26u);
    EXPECT_FALSE(r.value_start(3).has_value());
}

// A damaged leaf never makes the reader leave the page: the optional
// accessors answer none and the others stop with a fatal assertion.
TEST(LeafFormat, DamagedOffsetsStayInsideThePage) {
    const std::vector<Pair> pairs = {{bytes_of("a"), bytes_of("xyz")}, {bytes_of("bc"), bytes_of("")}};
    // The page is exactly 26 bytes, so any offset above 26 leaves it. The four end offsets sit at
    // bytes 4, 8, 12 and 16: key 0, key 1, value 0 and value 1.
    std::vector<std::uint8_t> page = build_leaf(pairs, std::nullopt, std::nullopt, 26);
    store_u32(page.data() + 16, 5000);  // last value end beyond the page
    const LeafReader r(page, std::nullopt, std::nullopt);
    // Pair 0 ends at 26 and stays readable, but pair 1 and the leaf's end both depend on the
    // damaged offset.
    EXPECT_TRUE(r.entry(0).has_value());
    EXPECT_FALSE(r.entry(1).has_value());
    EXPECT_FALSE(r.value_start(2).has_value());
    EXPECT_FATAL(r.total_length(), "");

    std::vector<std::uint8_t> huge_count = page;
    store_u16(huge_count.data() + 2, 60000);  // offset arrays run far past the page
    const LeafReader h(huge_count, std::nullopt, std::nullopt);
    // With 60000 pairs the offset arrays alone would need 4 + 60000 × 8 bytes, so no index can be
    // read, not even 0.
    EXPECT_FALSE(h.entry(0).has_value());
    EXPECT_FALSE(h.entry(59999).has_value());
    EXPECT_FATAL(h.key_at(0), "");

    std::vector<std::uint8_t> backwards = build_leaf(pairs, std::nullopt, std::nullopt, 26);
    store_u32(backwards.data() + 4, 30);  // key 0 ends after key 1 ends
    const LeafReader b(backwards, std::nullopt, std::nullopt);
    // Key 0 now ends at 30, past the page. Key 1 would start at 30 but end at 23, so neither pair
    // is readable.
    EXPECT_FALSE(b.entry(0).has_value());
    EXPECT_FALSE(b.entry(1).has_value());
}

// Fewer than four bytes cannot hold the header, so construction itself is fatal. A zero-count leaf
// constructs but has no last pair, key section end or total length to report.
TEST(LeafFormatDeathTest, IndexAndEmptyLeafErrorsAreFatal) {
    const std::vector<std::uint8_t> short_page = {1, 0, 0};
    EXPECT_FATAL(LeafReader(short_page, 8, 8), "");
    const std::vector<std::uint8_t> empty_leaf = {1, 0, 0, 0};
    const LeafReader e(empty_leaf, 8, 8);
    EXPECT_FALSE(e.entry(0).has_value());
    EXPECT_FALSE(e.value_start(0).has_value());
    EXPECT_FATAL(e.total_length(), "");
    EXPECT_FATAL(e.key_section_end(), "");
    EXPECT_FATAL(e.last_entry(), "");
    // key_at is not optional, so index 1 of a one-pair leaf stops fatally instead of answering
    // none.
    const std::vector<std::uint8_t> page = build_leaf({{u64_bytes(1), u64_bytes(2)}}, 8, 8, 64);
    EXPECT_FATAL(LeafReader(page, 8, 8).key_at(1), "");
}

// The writer takes the pair count and the total key bytes up front. Each block breaks one of
// these: a 5-byte key under width 8, 3 key bytes against a declared 2, and finish after only 1 of
// 2 declared pairs.
TEST(LeafWriterDeathTest, BrokenWriterContractsAreFatal) {
    std::vector<std::uint8_t> page(64);
    EXPECT_FATAL(
        {
            LeafPageWriter w(page, 8, std::nullopt, 1, 8);
            w.append(bytes_of("short"), bytes_of("v"));
        },
        "");
    EXPECT_FATAL(
        {
            LeafPageWriter w(page, std::nullopt, std::nullopt, 1, 2);
            w.append(bytes_of("abc"), bytes_of("v"));
        },
        "");
    EXPECT_FATAL(
        {
            LeafPageWriter w(page, std::nullopt, std::nullopt, 2, 2);
            w.append(bytes_of("ab"), bytes_of("v"));
            w.finish();
        },
        "");
    // 70000 pairs is more than the two-byte count at offset 2 can hold. With zero widths the leaf
    // needs only its header, so the 600000-byte buffer rules out lack of room as the cause.
    std::vector<std::uint8_t> big(600000);
    EXPECT_FATAL(LeafPageWriter(big, 0, 0, 70000, 0), "");
}

// Editing a leaf in place gives the same bytes [0, T') as building the
// resulting leaf from scratch, for every fixed/variable width combination.
struct WidthCase {
    // An absent width (std::nullopt) means variable width for that side.
    FixedWidth key_width;
    FixedWidth value_width;
    const char* name;
};

class LeafEditorProperty : public ::testing::TestWithParam<WidthCase> {};

TEST_P(LeafEditorProperty, EditsMatchAFreshBuild) {
    const WidthCase c = GetParam();
    // The seed depends only on the widths, with 99 standing for a variable one. For example,
    // FixedVar gives 0x5eed0000 + 8 × 7 + 99 = 0x5eed009B, so a failure can be replayed from the
    // traced seed.
    const std::uint32_t seed = 0x5eed0000u + static_cast<std::uint32_t>(c.key_width.value_or(99)) * 7 +
                               static_cast<std::uint32_t>(c.value_width.value_or(99));
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Draws exactly the fixed width when there is one, or else a uniform length from 0 to max_len,
    // and fills it with random bytes.
    auto random_bytes = [&](FixedWidth width, std::size_t max_len) {
        const std::size_t len = width ? *width : std::uniform_int_distribution<std::size_t>(0, max_len)(rng);
        std::vector<std::uint8_t> out(len);
        for (auto& b : out) b = static_cast<std::uint8_t>(rng());
        return out;
    };
    const std::size_t run = 4096;
    std::size_t largest = 0;
    // Each round starts a fresh one-pair leaf and applies 60 random edits, and every edit actually
    // applied is mirrored in the model.
    for (int round = 0; round < 20; ++round) {
        // The model's lexicographic byte order is relied on to match ByteStr::compare, which
        // position uses to place inserts.
        std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> model;
        model.emplace(random_bytes(c.key_width, 12), random_bytes(c.value_width, 40));
        std::vector<Pair> first(model.begin(), model.end());
        std::vector<std::uint8_t> page = build_leaf(first, c.key_width, c.value_width, run);
        for (int step = 0; step < 60; ++step) {
            LeafEditor editor(page, c.key_width, c.value_width);
            const int op = std::uniform_int_distribution<int>(0, 2)(rng);
            const LeafReader before(page, c.key_width, c.value_width);
            if (op == 0) {
                std::vector<std::uint8_t> key = random_bytes(c.key_width, 12);
                std::vector<std::uint8_t> value = random_bytes(c.value_width, 40);
                const LeafPosition pos = before.position(key, &ByteStr::compare);
                // Each variable-width side adds a 4-byte end offset per pair. A 3-byte key and a
                // 5-byte value with both widths variable therefore grow the leaf by 16.
                const std::size_t growth = key.size() + value.size() + (c.key_width ? 0 : 4) +
                                           (c.value_width ? 0 : 4);
                // Inserts of an existing key, or ones that would overflow the 4096-byte run, are
                // skipped, because the editor treats an insert that does not fit as fatal.
                if (pos.found || before.total_length() + growth > run) continue;
                editor.insert(pos.index, key, value);
                model.emplace(std::move(key), std::move(value));
            } else if (op == 1) {
                // Removing the only pair is fatal, so the model keeps at least one pair, which
                // also keeps the index draw below in range.
                if (model.size() < 2) continue;
                const std::size_t i = std::uniform_int_distribution<std::size_t>(0, model.size() - 1)(rng);
                editor.remove(i);
                model.erase(std::next(model.begin(), static_cast<std::ptrdiff_t>(i)));
            } else {
                const std::size_t i = std::uniform_int_distribution<std::size_t>(0, model.size() - 1)(rng);
                std::vector<std::uint8_t> value = random_bytes(c.value_width, 40);
                // A replacement must not grow past the run either, so the step is skipped when the
                // new value does not fit in place.
                if (!leaf_value_fits_in_place(page, c.key_width, c.value_width, i, value.size())) continue;
                editor.replace_value(i, value);
                std::next(model.begin(), static_cast<std::ptrdiff_t>(i))->second = std::move(value);
            }
            // A from-scratch build of the model is the reference. The edited page must have the
            // same total length T' and the same bytes [0, T'); bytes after T' are not compared.
            const std::vector<Pair> now(model.begin(), model.end());
            const std::vector<std::uint8_t> fresh = build_leaf(now, c.key_width, c.value_width, run);
            const std::size_t t = LeafReader(fresh, c.key_width, c.value_width).total_length();
            ASSERT_EQ(LeafReader(page, c.key_width, c.value_width).total_length(), t) << "op " << op;
            ASSERT_TRUE(std::equal(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(t), page.begin()))
                << "round " << round << " step " << step << " op " << op;
            largest = std::max(largest, model.size());
        }
    }
    EXPECT_GT(largest, 10u);  // the edits really grew leaves of many pairs
}

INSTANTIATE_TEST_SUITE_P(AllWidths, LeafEditorProperty,
                         ::testing::Values(WidthCase{8, 8, "FixedFixed"}, WidthCase{8, std::nullopt, "FixedVar"},
                                           WidthCase{std::nullopt, 8, "VarFixed"},
                                           WidthCase{std::nullopt, std::nullopt, "VarVar"}),
                         [](const auto& info) { return std::string(info.param.name); });

// With run 0 the page is exactly T = 4 + 8 + 8 + 4 + 14 = 38 bytes, so any growth of a value fails
// while equal or shorter values fit.
TEST(LeafEditor, ReplaceShrinksAndFitTestAllowsShorterValuesOnAFullPage) {
    const std::vector<Pair> pairs = {{bytes_of("k1"), bytes_of("0123456789")}, {bytes_of("k2"), bytes_of("tail")}};
    std::vector<std::uint8_t> page = build_leaf(pairs, std::nullopt, std::nullopt, 0);  // exactly T bytes
    const std::size_t t = page.size();
    EXPECT_TRUE(leaf_value_fits_in_place(page, std::nullopt, std::nullopt, 0, 3));
    EXPECT_TRUE(leaf_value_fits_in_place(page, std::nullopt, std::nullopt, 0, 10));
    EXPECT_FALSE(leaf_value_fits_in_place(page, std::nullopt, std::nullopt, 0, 11));
    EXPECT_FALSE(leaf_value_fits_in_place(page, std::nullopt, std::nullopt, 5, 1));  // missing pair: old length 0
    EXPECT_TRUE(leaf_value_fits_in_place(page, std::nullopt, std::nullopt, 5, 0));
    // Shrinking value 0 from 10 to 3 bytes moves the later value bytes down by 7. The page then
    // ends at 31, and value 0 ends at 24 + 3 = 27.
    LeafEditor(page, std::nullopt, std::nullopt).replace_value(0, bytes_of("abc"));
    const LeafReader r(page, std::nullopt, std::nullopt);
    EXPECT_EQ(r.total_length(), t - 7);
    EXPECT_EQ(as_text(r.entry(1)->value), "tail");
    EXPECT_EQ(load_u32(page.data() + 12), t - 7 - 4);  // value end offset of pair 0 lowered by 7
}

// Each fatal message names the broken precondition: a removal must leave at least one pair and use
// an index below the count, and an insert or replacement must fit a page that, built at run 0, has
// no spare byte.
TEST(LeafEditorDeathTest, BrokenEditContractsAreFatal) {
    std::vector<std::uint8_t> one = build_leaf({{u64_bytes(1), u64_bytes(2)}}, 8, 8, 64);
    EXPECT_FATAL(LeafEditor(one, 8, 8).remove(0), "num_pairs > 1");
    EXPECT_FATAL(LeafEditor(one, 8, 8).remove(3), "i < num_pairs");
    std::vector<std::uint8_t> full = build_leaf({{u64_bytes(1), u64_bytes(2)}}, 8, 8, 0);
    EXPECT_FATAL(LeafEditor(full, 8, 8).insert(1, u64_bytes(3), u64_bytes(4)), "fits");
    std::vector<std::uint8_t> full_var = build_leaf({{u64_bytes(1), bytes_of("12345678")}}, 8, std::nullopt, 0);
    EXPECT_FATAL(LeafEditor(full_var, 8, std::nullopt).replace_value(0, bytes_of("123456789")), "fits");
    // Kind byte 2 is not a leaf, so the editor refuses the page at construction.
    std::vector<std::uint8_t> branch = {2, 0, 0, 0};
    EXPECT_FATAL(LeafEditor(branch, 8, 8), "");
    // Unlike a missing index on a non-empty leaf, the fit check on a zero-pair leaf is fatal.
    std::vector<std::uint8_t> empty_leaf = {1, 0, 0, 0};
    EXPECT_FATAL(leaf_value_fits_in_place(empty_leaf, 8, 8, 0, 1), "");
}

}  // namespace
}  // namespace tarvek::engine
