/*
 * Checks multimap collection records and their checksums on a MultimapTable built through real
 * inserts. A sub-tree record is a kind byte 3 followed by an encoded TreeHeader, and
 * multimap_leaf_subtrees lists such records from outer leaf pages. finalize must fill in the
 * pending checksums of new sub-trees and the outer tree's own, and verify must reach into the
 * sub-trees. Read and write counts and injected faults on MemoryPages show which pages each step
 * touches and how an error ends it.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/multimap_collection.hpp"
#include "engine/tree_store/tree_checksums.hpp"
#include "multimap_fixture.hpp"
#include "support/expect_fatal.hpp"
#include "tree_checks_support.hpp"

namespace tarvek::engine::test {
namespace {

using Call = MemoryPages::Call;

// The kind-3 records of the outer tree's leaves, in key order.
std::vector<TreeHeader> outer_subtrees(const MultimapTable& t) {
    // Branch pages list no records, so walking every reachable page of the outer tree yields each
    // record once.
    std::vector<TreeHeader> out;
    for (PageNumber p : reachable_pages(*t.pages, t.outer.root()->root)) {
        for (const TreeHeader& h : multimap_leaf_subtrees(t.pages->bytes_of(p), MultimapTable::kKeyWidth)) {
            out.push_back(h);
        }
    }
    return out;
}

ByteVec record_of(const MultimapTable& t, std::uint64_t key) {
    auto value = t.outer.get(u64_key(key));
    EXPECT_TRUE(value.has_value() && value->has_value());
    return to_vec((*value)->bytes());
}

TEST(MultimapRecord, SubtreeRecordLayout) {
    const TreeHeader header{PageNumber{0x12345, 0x0BCDE, 3},
                            PageChecksum{0x0807060504030201, 0x1817161514131211}, 0x2827262524232221};
    const auto record = encode_multimap_subtree_collection(header);
    const std::vector<std::uint8_t> expected = {
        3,    222,  188,  80,   52,   18,   0,    0,    24,  // kind, packed root
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,      // checksum, low half
        0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,      // checksum, high half
        0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};     // length
    EXPECT_EQ(record, expected);
    EXPECT_EQ(decode_multimap_collection(record), header);

    // Bytes after the 33rd are ignored by the decoder, and an inline record decodes to no header.
    ByteVec longer = record;
    longer.push_back(0xEE);
    EXPECT_EQ(decode_multimap_collection(longer), header);
    EXPECT_EQ(decode_multimap_collection(ByteVec{COLLECTION_INLINE}), std::nullopt);
}

// Decoding stops fatally on an empty record, on kinds 0 and 2, and on a kind-3 record of 32 bytes,
// one short of the 33 a sub-tree record needs.
TEST(MultimapRecord, MalformedRecordsAreFatal) {
    const struct {
        ByteVec record;
        const char* text;
    } cases[] = {
        {{}, "index out of bounds"},
        {{0}, "internal error: entered unreachable code"},
        {{2, 0, 0}, "internal error: entered unreachable code"},
        {ByteVec(32, 3), "range end index 33"},
    };
    for (const auto& c : cases) {
        EXPECT_FATAL((void)decode_multimap_collection(c.record), c.text) << c.record.size();
    }
}

// Inline records are skipped, and the sub-tree headers come back in key order, a before b.
TEST(MultimapRecord, LeafListsItsSubtreesInPairOrder) {
    MultimapTable t;
    const TreeHeader a = t.subtree(100, 3);
    const TreeHeader b = t.subtree(200, 1);
    t.put_inline(1);
    t.put_subtree(2, a);
    t.put_inline(3);
    t.put_subtree(4, b);
    EXPECT_EQ(multimap_leaf_subtrees(t.pages->bytes_of(t.outer.root()->root), 8),
              (SubtreeCollectionList{a, b}));

    MultimapTable inline_only;
    // Sixty inline records overflow one 512-byte page, so the root becomes a branch. The branch
    // lists no records, and neither does any leaf.
    for (std::uint64_t k = 0; k < 60; ++k) inline_only.put_inline(k);
    const auto root = inline_only.pages->bytes_of(inline_only.outer.root()->root);
    ASSERT_EQ(root[0], NODE_BRANCH);
    EXPECT_TRUE(multimap_leaf_subtrees(root, 8).empty());
    for (PageNumber p : reachable_pages(*inline_only.pages, inline_only.outer.root()->root)) {
        EXPECT_TRUE(multimap_leaf_subtrees(inline_only.pages->bytes_of(p), 8).empty());
    }
}

TEST(MultimapChecksums, FinalisesNewSubtreesThenTheOuterTree) {
    MultimapTable t;
    t.put_inline(1);
    t.put_subtree(2, t.subtree(0, 200));  // several levels
    t.put_subtree(3, t.subtree(1000, 1));
    // New sub-trees carry CHECKSUM_PENDING until finalize fills them in.
    for (const TreeHeader& h : outer_subtrees(t)) EXPECT_EQ(h.checksum, CHECKSUM_PENDING);

    auto root = t.finalize();
    ASSERT_TRUE(root.has_value()) << root.error().debug();
    ASSERT_TRUE(root->has_value());
    // The outer tree is checked with variable-width values, and the sub-trees with zero-width unit
    // values.
    expect_real_checksums(*t.pages, **root, 8, std::nullopt);
    const auto subtrees = outer_subtrees(t);
    ASSERT_EQ(subtrees.size(), 2u);
    for (const TreeHeader& h : subtrees) {
        EXPECT_NE(h.checksum, CHECKSUM_PENDING);
        expect_real_checksums(*t.pages, h, 8, 0);
    }
    // subtrees[0] belongs to key 2, the sub-tree of 200 values.
    EXPECT_EQ(subtrees[0].length, 200u);
    EXPECT_EQ(record_of(t, 2).size(), SUBTREE_COLLECTION_SIZE);
    EXPECT_EQ(t.verify(), true);

    // A later transaction adds a key with a new sub-tree. The committed
    // sub-trees' records are copied into the new outer leaf untouched, and
    // their pages are not even read.
    t.pages->commit();
    const ByteVec old_record = record_of(t, 2);
    t.put_subtree(4, t.subtree(5000, 30));
    ASSERT_EQ(t.pages->bytes_of(t.outer.root()->root)[0], NODE_LEAF);
    // Counts the uncommitted pages across the outer tree and every sub-tree; only these should be
    // written.
    std::size_t dirty = 0;
    for (PageNumber p : reachable_pages(*t.pages, t.outer.root()->root)) dirty += t.pages->uncommitted(p);
    for (const TreeHeader& h : outer_subtrees(t)) {
        for (PageNumber p : reachable_pages(*t.pages, h.root)) dirty += t.pages->uncommitted(p);
    }
    const auto reads = t.pages->calls(Call::Read);
    const auto writes = t.pages->calls(Call::Write);
    root = t.finalize();
    ASSERT_TRUE(root.has_value() && root->has_value());
    EXPECT_EQ(t.pages->calls(Call::Read), reads);
    // The outer tree is one leaf, checked out twice: for its records, then
    // for its own checksum.
    EXPECT_EQ(t.pages->calls(Call::Write) - writes, dirty + 1);
    EXPECT_EQ(record_of(t, 2), old_record);
    for (const TreeHeader& h : outer_subtrees(t)) expect_real_checksums(*t.pages, h, 8, 0);
    expect_real_checksums(*t.pages, **root, 8, std::nullopt);
    EXPECT_EQ(t.verify(), true);
}

// An empty table finalises to no root and verifies as true without touching the page store. A
// table of only inline records needs just the outer leaf's checksum, and the leaf's bytes stay
// unchanged.
TEST(MultimapChecksums, InlineRecordsAndEmptyTablesNeedNothing) {
    MultimapTable empty;
    auto none = empty.finalize();
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(empty.verify(), true);
    EXPECT_EQ(empty.pages->calls(Call::Read) + empty.pages->calls(Call::Write), 0u);

    MultimapTable t;
    t.put_inline(1);
    t.put_inline(2);
    const PageNumber leaf = t.outer.root()->root;
    const ByteVec before = t.pages->bytes_of(leaf);
    auto root = t.finalize();
    ASSERT_TRUE(root.has_value() && root->has_value());
    EXPECT_EQ(t.pages->bytes_of(leaf), before);
    EXPECT_EQ((*root)->checksum, computed_checksum(*t.pages, leaf, 8, std::nullopt));
    EXPECT_EQ(t.verify(), true);
}

TEST(MultimapChecksums, VerificationReachesIntoSubtrees) {
    MultimapTable t;
    t.put_inline(1);
    const TreeHeader sub = t.subtree(0, 200);
    t.put_subtree(2, sub);
    ASSERT_TRUE(t.finalize().has_value());
    ASSERT_EQ(t.verify(), true);

    // A key byte of the last leaf of the sub-tree: the outer tree is intact.
    const PageNumber leaf = reachable_pages(*t.pages, sub.root).back();
    ASSERT_EQ(t.pages->bytes_of(leaf)[0], NODE_LEAF);
    // Byte 4 is the first byte of the leaf's first key, because fixed 8-byte keys and unit values
    // leave no offset arrays after the 4-byte header.
    flip_byte(*t.pages, leaf, 4);
    const TreeHeader outer = *t.outer.root();
    // The outer tree's own checksum still verifies, so only descending into the sub-trees finds
    // the damage.
    EXPECT_EQ(verify_tree_checksums(RawTree{outer, 8, std::nullopt, t.pages, ReadHint::MaybeDirty},
                                    outer.root, outer.checksum),
              true);
    EXPECT_EQ(t.verify(), false);

    // A read failure during verification comes back as an Io error rather than as a false result.
    t.pages->fail_from(Call::Read, 2);
    auto failed = t.verify();
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<StorageError::Io>());
}

// A failed third write stops finalisation and leaves the outer root as it was, so after heal the
// same finalize can be retried and the table verifies.
TEST(MultimapChecksums, StorageErrorInASubtreeEndsFinalisation) {
    MultimapTable t;
    t.put_subtree(1, t.subtree(0, 200));
    const auto before = t.outer.root();
    t.pages->fail_from(Call::Write, 3);
    auto failed = t.finalize();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(t.outer.root(), before);
    t.pages->heal();
    ASSERT_TRUE(t.finalize().has_value());
    EXPECT_EQ(t.verify(), true);
}

}  // namespace
}  // namespace tarvek::engine::test
