/*
 * Pins the branch page format and the checks built on it: a golden byte layout, the child search
 * rule, the corruption messages of leaf and branch checksumming, fatal stops on damaged or misused
 * branches, and in-place child rewrites. Pages come from build_branch or the leaf fixture. They
 * are read back through BranchReader, edited through BranchEditor or hashed through the checksum
 * functions. Many cases first patch a single count or offset to imitate damage.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "engine/tree_store/branch_editor.hpp"
#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/branch_writer.hpp"
#include "engine/tree_store/node_checksum.hpp"
#include "engine/vocabulary/types.hpp"
#include "node_fixtures.hpp"

namespace tarvek::engine {
namespace {

using test::build_leaf;
using test::bytes_of;
using test::u64_bytes;

// Builds a branch whose first child is page 100 with checksum {1000, 0}, and whose key i leads to
// child i+1, page 101+i, with checksum {1001+i, 7}. With run 0 the buffer is sized exactly by
// branch_size. Any other run gives a larger buffer whose tail stays zero, which the tests use to
// show that checksums ignore it.
std::vector<std::uint8_t> build_branch(const std::vector<std::vector<std::uint8_t>>& keys, FixedWidth key_width,
                                       std::size_t run) {
    std::size_t key_bytes = 0;
    for (const auto& k : keys) key_bytes += k.size();
    std::vector<std::uint8_t> page(run == 0 ? branch_size(keys.size(), key_bytes, key_width) : run);
    BranchPageWriter writer(page, key_width, keys.size());
    writer.write_first_child(PageNumber{0, 100, 0}, PageChecksum{1000, 0});
    for (std::size_t i = 0; i < keys.size(); ++i) {
        writer.write_nth_key(keys[i], PageNumber{0, static_cast<std::uint32_t>(101 + i), 0},
                             PageChecksum{1001 + i, 7}, i);
    }
    writer.finish();
    return page;
}

TEST(BranchFormat, FixedWidthBranchGoldenLayout) {
    // One 8-byte key in a 4096-byte page. The used part is an 8-byte header (kind 2, key count 1
    // at byte 2), two 16-byte child checksums, two 8-byte child page numbers and the key: 8 + 32 +
    // 16 + 8 = 64 bytes.
    const std::vector<std::uint8_t> page = build_branch({u64_bytes(42)}, 8, 4096);
    std::vector<std::uint8_t> expected = {0x02, 0, 0x01, 0, 0, 0, 0, 0};
    append_le<std::uint64_t>(expected, 1000);
    append_le<std::uint64_t>(expected, 0);
    append_le<std::uint64_t>(expected, 1001);
    append_le<std::uint64_t>(expected, 7);
    append_le<std::uint64_t>(expected, PageNumber{0, 100, 0}.to_u64());
    append_le<std::uint64_t>(expected, PageNumber{0, 101, 0}.to_u64());
    append_le<std::uint64_t>(expected, 42);
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(std::vector<std::uint8_t>(page.begin(), page.begin() + 64), expected);

    // With one key there is no child 2 and no key 1, so the reader returns empty optionals for
    // indexes past the node instead of failing.
    const BranchReader r(page, 8);
    EXPECT_EQ(r.child_page(1), (PageNumber{0, 101, 0}));
    EXPECT_FALSE(r.child_page(2).has_value());
    EXPECT_EQ(r.child_checksum(1), (PageChecksum{1001, 7}));
    EXPECT_FALSE(r.key_at(1).has_value());
    // The checksum covers exactly the 64 bytes in use, whatever the run size.
    EXPECT_EQ(branch_checksum_of(page, PageNumber{}, 8).value(),
              xxh3_checksum(std::span<const std::uint8_t>(page).first(64)));
}

TEST(BranchFormat, ChildSearchSendsEqualKeysLeft) {
    const std::vector<std::uint8_t> strings = build_branch({bytes_of("m"), bytes_of("t")}, std::nullopt, 0);
    const BranchReader s(strings, std::nullopt);
    // A key equal to a separator goes to the child on its left, so "m" stays at child 0 and "t" at
    // child 1. Anything above "t" reaches the last child.
    const std::pair<const char*, std::size_t> string_cases[] = {{"a", 0}, {"m", 0}, {"n", 1}, {"t", 1}, {"z", 2}};
    for (const auto& [key, child] : string_cases) {
        EXPECT_EQ(s.child_for_key(bytes_of(key), &Str::compare).index, child) << key;
    }
    // Child index 2 is the third child, page 102 as laid out by build_branch.
    EXPECT_EQ(s.child_for_key(bytes_of("z"), &Str::compare).page, (PageNumber{0, 102, 0}));

    const std::vector<std::uint8_t> numbers = build_branch({u64_bytes(10), u64_bytes(20), u64_bytes(255)}, 8, 0);
    const BranchReader u(numbers, 8);
    // The same rule holds with u64 keys. 10 and 20 stay left of their separators, while 256 and
    // the maximum value pass all three keys and reach child 3.
    const std::pair<std::uint64_t, std::size_t> u64_cases[] = {{0, 0},   {10, 0},  {11, 1},  {20, 1},
                                                               {21, 2},  {255, 2}, {256, 3}, {~0ULL, 3}};
    for (const auto& [key, child] : u64_cases) EXPECT_EQ(u.child_for_key(u64_bytes(key), &U64::compare).index, child);

    // Width 0 with three empty keys makes every key compare equal, and the search is pinned to
    // child 1.
    const std::vector<std::uint8_t> units = build_branch({{}, {}, {}}, 0, 0);
    const BranchReader unit(units, 0);
    EXPECT_EQ(unit.child_for_key({}, &Unit::compare).index, 1u);
}

TEST(NodeChecksum, DamageTextsNameThePage) {
    const PageNumber pn{0, 5, 0};
    struct Case {
        std::vector<std::uint8_t> page;
        bool leaf;
        FixedWidth key_width;
        FixedWidth value_width;
        std::string text;
    };
    // Kind 1 (leaf) with a zero pair count in bytes 2 and 3.
    std::vector<std::uint8_t> no_pairs = {1, 0, 0, 0};
    std::vector<std::uint8_t> var_leaf = build_leaf({{bytes_of("a"), bytes_of("xyz")}, {bytes_of("bc"), {}}},
                                                    std::nullopt, std::nullopt, 26);
    std::vector<std::uint8_t> beyond = var_leaf;
    // The u32 at byte 16 of the 26-byte variable leaf becomes 27, one past the data, and the
    // reader reports it as the last offset.
    store_u32(beyond.data() + 16, 27);
    // Cut after 14 bytes, the offset table ends mid-entry, so the offset for pair 1 cannot be
    // read.
    std::vector<std::uint8_t> truncated_offsets(var_leaf.begin(), var_leaf.begin() + 14);
    // One 8-byte key and one 8-byte value fill 4 + 8 + 8 = 20 bytes. Dropping the last byte leaves
    // 19, hence the message naming 20 and 19.
    std::vector<std::uint8_t> fixed_leaf_cut = build_leaf({{u64_bytes(1), u64_bytes(2)}}, 8, 8, 0);
    fixed_leaf_cut.pop_back();
    // Kind 2 (branch) with a zero key count.
    std::vector<std::uint8_t> no_keys = {2, 0, 0, 0, 0, 0, 0, 0};
    // Two one-byte keys give an 8-byte header, 48 bytes of checksums, 24 of child numbers, u32 key
    // offsets at 80 and 84, and two key bytes: 90 in all. Cutting at 86 splits the second offset.
    std::vector<std::uint8_t> var_branch = build_branch({bytes_of("m"), bytes_of("t")}, std::nullopt, 0);
    std::vector<std::uint8_t> branch_cut(var_branch.begin(), var_branch.begin() + 86);
    std::vector<std::uint8_t> branch_beyond = var_branch;
    // The offset at 84 belongs to key 1, the last key, so 500 is checked against the 90-byte
    // length.
    store_u32(branch_beyond.data() + 84, 500);
    // Each message names the page in its r0.5/0 form, and display prefixes the corruption text.
    const Case cases[] = {
        {no_pairs, true, 8, 8, "Leaf page r0.5/0 corrupted. Number of pairs is zero"},
        {truncated_offsets, true, std::nullopt, std::nullopt, "Leaf page r0.5/0 corrupted. Couldn't find offset for pair 1"},
        {beyond, true, std::nullopt, std::nullopt, "Leaf page r0.5/0 corrupted. Last offset 27 beyond end of data 26"},
        {fixed_leaf_cut, true, 8, 8, "Leaf page r0.5/0 corrupted. Last offset 20 beyond end of data 19"},
        {no_keys, false, 8, std::nullopt, "Branch page r0.5/0 corrupted. Number of keys is zero"},
        {branch_cut, false, std::nullopt, std::nullopt, "Branch page r0.5/0 corrupted. Can't find offset for key 1"},
        {branch_beyond, false, std::nullopt, std::nullopt,
         "Branch page r0.5/0 corrupted. Last offset 500 beyond end of data 90"},
    };
    for (const Case& c : cases) {
        const auto result = c.leaf ? leaf_checksum_of(c.page, pn, c.key_width, c.value_width)
                                   : branch_checksum_of(c.page, pn, c.key_width);
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error().display(), "DB corrupted: " + c.text);
    }
    // A sound leaf's checksum covers exactly its used bytes.
    std::vector<std::uint8_t> roomy = build_leaf({{u64_bytes(1), u64_bytes(2)}, {u64_bytes(3), u64_bytes(4)},
                                                  {u64_bytes(5), u64_bytes(6)}}, 8, 8, 4096);
    EXPECT_EQ(leaf_checksum_of(roomy, pn, 8, 8).value(),
              xxh3_checksum(std::span<const std::uint8_t>(roomy).first(52)));
    roomy[100] = 0xFF;  // bytes past the node do not count
    EXPECT_EQ(leaf_checksum_of(roomy, pn, 8, 8).value(),
              xxh3_checksum(std::span<const std::uint8_t>(roomy).first(52)));
    // The variable leaf was built exactly 26 bytes long, so its checksum covers the whole buffer.
    EXPECT_EQ(leaf_checksum_of(var_leaf, pn, std::nullopt, std::nullopt).value(), xxh3_checksum(var_leaf));
}

TEST(BranchFormat, DamagedBranchIsFatalNotAnOutOfBoundsRead) {
    std::vector<std::uint8_t> page = build_branch({bytes_of("m"), bytes_of("t")}, std::nullopt, 0);
    std::vector<std::uint8_t> beyond = page;
    // Key 1's offset now points far past the 90-byte page. Reading that key, or searching toward
    // it, must stop the process instead of reading out of bounds.
    store_u32(beyond.data() + 84, 5000);
    EXPECT_FATAL(BranchReader(beyond, std::nullopt).key_at(1), "malformed branch");
    EXPECT_FATAL(BranchReader(beyond, std::nullopt).child_for_key(bytes_of("z"), &Str::compare), "malformed branch");
    std::vector<std::uint8_t> huge = page;
    // A key count of 9000 makes the child and checksum tables run beyond the buffer. Even index
    // 20, well below the claimed count, is therefore fatal.
    store_u16(huge.data() + 2, 9000);
    EXPECT_FATAL(BranchReader(huge, std::nullopt).child_page(9000), "malformed branch");
    EXPECT_FATAL(BranchReader(huge, std::nullopt).child_checksum(20), "malformed branch");
}

TEST(BranchEditor, WriteChildChangesOnlyThatEntry) {
    // With two 8-byte keys the checksums span bytes 8 to 56 and the children 56 to 80. Child 2 is
    // at 72 to 80 and its checksum at 40 to 56, the only ranges the edit may change.
    std::vector<std::uint8_t> page = build_branch({u64_bytes(1), u64_bytes(2)}, 8, 0);
    const std::vector<std::uint8_t> before = page;
    BranchEditor(page).write_child(2, PageNumber{3, 9, 1}, CHECKSUM_PENDING);
    const BranchReader r(page, 8);
    EXPECT_EQ(r.child_page(2), (PageNumber{3, 9, 1}));
    EXPECT_EQ(r.child_checksum(2), CHECKSUM_PENDING);
    // The stored form of CHECKSUM_PENDING is pinned byte for byte at child 2's checksum slot.
    const std::uint8_t pending[16] = {0xE7, 0x03};
    EXPECT_TRUE(std::equal(pending, pending + 16, page.begin() + 40));
    for (std::size_t i = 0; i < page.size(); ++i) {
        const bool checksum = i >= 40 && i < 56;
        const bool child = i >= 72 && i < 80;
        if (!checksum && !child) {
            EXPECT_EQ(page[i], before[i]) << i;
        }
    }
    // Index 3 does not exist with two keys. The editor also refuses a page whose kind byte says
    // leaf.
    EXPECT_FATAL(BranchEditor(page).write_child(3, PageNumber{}, CHECKSUM_PENDING), "");
    std::vector<std::uint8_t> leaf = {1, 0, 1, 0};
    EXPECT_FATAL(BranchEditor{leaf}, "left == right");
}

TEST(BranchWriterDeathTest, BrokenWriterContractsAreFatal) {
    std::vector<std::uint8_t> page(256);
    // A writer needs at least one key, and slots are indexed from 0 below the declared count.
    // Calling finish on a writer that wrote nothing trips an equality assertion.
    EXPECT_FATAL(BranchPageWriter(page, 8, 0), "assertion failed: num_keys > 0");
    EXPECT_FATAL(BranchPageWriter(page, 8, 1).write_nth_key(u64_bytes(1), PageNumber{}, PageChecksum{}, 1),
                 "assertion failed: n < self.num_keys");
    EXPECT_FATAL(BranchPageWriter(page, 8, 2).finish(), "left == right");
}

}  // namespace
}  // namespace tarvek::engine
