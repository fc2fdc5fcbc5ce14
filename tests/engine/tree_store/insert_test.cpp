// Copy-on-write insertion: the root step, the leaf and branch decisions, what
// is freed and when, in-place overwrites and reservations.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/tree_store/btree.hpp"
#include "engine/tree_store/btree_mutator.hpp"
#include "support/expect_fatal.hpp"
#include "tree_harness.hpp"

namespace tarvek::engine::test {
namespace {

// A bare mutator over its own root slot, for looking at what an insert
// reports before a MutableTree turns it into a root.
struct MutatorRig {
    // The root slot starts empty, so the first insert through this rig builds the root leaf; pass
    // false as the third argument to test the mutator with in-place changes turned off.
    explicit MutatorRig(const TreeLayout& l, std::uint32_t page_size = 4096, bool modify_uncommitted = true)
        : layout(l), pages(std::make_shared<MemoryPages>(page_size)), modify(modify_uncommitted) {}

    // Each call builds a new TreeMutator over the rig's root slot, freed list, tracker and layout,
    // so anything that carries over from one insert to the next lives in these members; the tests
    // read root after each insert to see the new header.
    TreeMutator mutator() { return TreeMutator(root, pages, freed, tracker, modify, layout); }
    // Records a test failure when the mutator returns an error, then moves the InsertResult out so
    // the caller can look at the written value and the old value.
    InsertResult insert(const ByteVec& key, const ByteVec& value) {
        auto r = mutator().insert(key, value);
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }

    TreeLayout layout;
    std::shared_ptr<MemoryPages> pages;
    // Handed to every mutator as its modify-uncommitted flag.
    bool modify;
    std::optional<TreeHeader> root;
    // Pages the mutator lists for freeing at commit, as opposed to those it hands back to pages at
    // once, which pages->frees() counts.
    std::vector<PageNumber> freed;
    // One tracker shared by every mutator the rig makes, so tracked pages accumulate across
    // inserts.
    std::shared_ptr<PageTracker> tracker = std::make_shared<PageTracker>(PageTracker::Track{});
};

// Used bytes and run size of one leaf; run minus total_length is the leaf's free space, as in the
// exact-fit test.
struct LeafFacts {
    std::size_t pairs;
    std::size_t total_length;
    std::size_t run;
};

LeafFacts leaf_facts(MemoryPages& pages, PageNumber page, const TreeLayout& layout) {
    auto p = pages.get_page(page, ReadHint::MaybeDirty);
    EXPECT_TRUE(p.has_value());
    const LeafReader leaf(p->memory(), layout.key_width(), layout.value_width);
    return {leaf.num_pairs(), leaf.total_length(), p->memory().size()};
}

struct BranchFacts {
    std::vector<PageNumber> children;
    std::vector<PageChecksum> checksums;
    std::vector<ByteVec> keys;
};

// A branch with n keys has n + 1 children, so the loop runs to num_keys inclusive and takes a key
// only for i < num_keys; the root of ThreeLevelTree's right branch, with keys [60, 85], gives
// three children and two keys.
BranchFacts branch_facts(MemoryPages& pages, PageNumber page, const TreeLayout& layout) {
    auto p = pages.get_page(page, ReadHint::MaybeDirty);
    EXPECT_TRUE(p.has_value());
    EXPECT_EQ(node_kind(p->memory()), NODE_BRANCH);
    const BranchReader branch(p->memory(), layout.key_width());
    BranchFacts facts;
    for (std::size_t i = 0; i <= branch.num_keys(); ++i) {
        facts.children.push_back(*branch.child_page(i));
        facts.checksums.push_back(branch.child_checksum(i));
        if (i < branch.num_keys()) facts.keys.push_back(to_vec(*branch.key_at(i)));
    }
    return facts;
}

// Compares the index of the guard's page holder alternative with one of the indices named below.
bool holds(const RawValueGuard& guard, std::size_t index) {
    return guard.page().holder().index() == index;
}
// Holder alternatives the tests expect: a read-only page, an owned copy, and a copy detached from
// the page; index 1 is not checked here.
constexpr std::size_t kReadOnly = 0, kOwned = 2, kDetached = 3;

// The expected offsets add up as a 4-byte header, 4 bytes per pair for each variable-width side,
// then the key bytes: 4+4+8 = 16 for u64 keys, 4+4+4+3 = 15 for byte keys and values, 4+4+2 = 10
// for text keys with u64 values. No page is read, because the tree is empty.
TEST(InsertRoot, FirstInsertMakesAOnePairLeaf) {
    struct Case {
        TreeLayout layout;
        ByteVec key;
        ByteVec value;
        std::size_t value_offset;
    };
    for (const Case& c :
         {Case{kU64Bytes, u64_key(7), bytes("seven"), 16}, Case{kBytesBytes, bytes("abc"), bytes("v"), 15},
          Case{kStrU64, bytes("ab"), u64_key(3), 10}}) {
        MutatorRig rig(c.layout);
        auto result = rig.insert(c.key, c.value);
        ASSERT_TRUE(rig.root.has_value());
        EXPECT_EQ(rig.root->checksum, CHECKSUM_PENDING);
        EXPECT_EQ(rig.root->length, 1u);
        EXPECT_FALSE(result.old_value.has_value());
        EXPECT_EQ(result.written.offset(), c.value_offset);
        EXPECT_EQ(result.written.page().page_number(), rig.root->root);
        EXPECT_EQ(to_vec(result.written.value()), c.value);
        EXPECT_EQ(rig.pages->calls(MemoryPages::Call::Read), 0u);
    }
}

// The loop adds 40-byte values under ascending keys until the root page turns into a branch,
// giving up after 100 keys. Keys start at 1, so a left leaf holding `pairs` pairs ends with key
// `pairs`, which must be the separator.
TEST(InsertRoot, RootLeafSplitGrowsOneLevel) {
    TreeHarness h(512, kU64Bytes);
    std::uint64_t k = 0;
    for (;;) {
        ++k;
        h.insert(u64_key(k), filled(40, static_cast<std::uint8_t>(k)));
        auto p = h.pages().get_page(h.tree().root()->root, ReadHint::MaybeDirty);
        ASSERT_TRUE(p.has_value());
        if (node_kind(p->memory()) == NODE_BRANCH) break;
        ASSERT_LT(k, 100u);
    }
    const TreeHeader root = *h.tree().root();
    EXPECT_EQ(root.checksum, CHECKSUM_PENDING);
    EXPECT_EQ(root.length, k);
    const BranchFacts b = branch_facts(h.pages(), root.root, kU64Bytes);
    ASSERT_EQ(b.children.size(), 2u);
    const LeafFacts left = leaf_facts(h.pages(), b.children[0], kU64Bytes);
    EXPECT_EQ(b.keys[0], u64_key(left.pairs));  // the left leaf's last key
    h.check();
}

// A split whose new pair lands first in the right leaf: the written value
// points there, at the leaf's first value.
TEST(InsertRoot, WrittenValueFollowsTheSplit) {
    // Three 150-byte values almost fill a 512-byte page, so key 25 forces a split into {10, 20}
    // and {25, 30}. Key 25 is then pair 0 of the right leaf, at offset 4 + 2*4 + 2*8 = 28.
    MutatorRig rig(kU64Bytes, 512);
    for (std::uint64_t k : {10, 20, 30}) (void)rig.insert(u64_key(k), filled(150, 1));
    auto result = rig.insert(u64_key(25), filled(150, 2));
    const BranchFacts b = branch_facts(*rig.pages, rig.root->root, kU64Bytes);
    ASSERT_EQ(b.children.size(), 2u);
    EXPECT_EQ(b.keys[0], u64_key(20));
    EXPECT_EQ(result.written.page().page_number(), b.children[1]);
    EXPECT_EQ(result.written.offset(), 4u + 2 * 4 + 2 * 8);  // value 0 of a two-pair leaf
    EXPECT_EQ(to_vec(result.written.value()), filled(150, 2));
    EXPECT_EQ(rig.root->length, 4u);
}

// An overwrite replaces a pair instead of adding one, so the length stays at 4 even though the
// root leaf splits.
TEST(InsertRoot, OverwriteThatSplitsTheRootKeepsTheLength) {
    TreeHarness h(512, kU64Bytes);
    for (std::uint64_t k = 1; k <= 4; ++k) h.insert(u64_key(k), filled(60, 1));
    const TreeHeader before = *h.tree().root();
    h.insert(u64_key(2), filled(400, 2));  // no longer fits one page
    const TreeHeader after = *h.tree().root();
    EXPECT_EQ(after.length, before.length);
    EXPECT_EQ(branch_facts(h.pages(), after.root, kU64Bytes).children.size(), 2u);
    h.check();
}

// A committed or uncommitted leaf whose one pair fills a page, and a new key
// before or after it: the new pair gets a leaf of its own, the old leaf
// stays as it is with the checksum recorded for it.
TEST(InsertLeaf, SingleLargePairGetsANeighbour) {
    // A 4096-byte value cannot share its page with anything else. Whether the leaf is committed or
    // not, it keeps its bytes and its recorded checksum, nothing is freed or listed, and only the
    // new leaf is pending. The separator is the left child's last key, which is either the new key
    // or 50.
    for (bool committed : {false, true}) {
        for (bool new_key_first : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "committed " << committed << " first " << new_key_first);
            TreeHarness h(4096, kU64Bytes);
            h.insert(u64_key(50), filled(4096, 9));
            if (committed) h.commit();
            const TreeHeader old_root = *h.tree().root();
            const auto old_bytes = h.pages().bytes_of(old_root.root);
            const auto frees = h.pages().frees();
            const ByteVec new_key = u64_key(new_key_first ? 10 : 90);
            h.insert(new_key, bytes("small"));

            const BranchFacts b = branch_facts(h.pages(), h.tree().root()->root, kU64Bytes);
            ASSERT_EQ(b.children.size(), 2u);
            const std::size_t old_at = new_key_first ? 1 : 0;
            EXPECT_EQ(b.children[old_at], old_root.root);
            EXPECT_EQ(b.checksums[old_at], old_root.checksum);
            EXPECT_EQ(b.checksums[1 - old_at], CHECKSUM_PENDING);
            EXPECT_EQ(b.keys[0], new_key_first ? new_key : u64_key(50));
            EXPECT_EQ(h.pages().bytes_of(old_root.root), old_bytes);
            EXPECT_EQ(h.pages().frees(), frees);
            EXPECT_TRUE(h.freed().empty());
            h.check();
        }
    }
}

// After the commit the 5000-byte leaf can only be copied: the old value still reads from the
// committed page, and that page is listed for freeing instead of being freed.
TEST(InsertLeaf, SameKeyOnALargePairReplacesIt) {
    TreeHarness h(4096, kU64Bytes);
    const ByteVec big = filled(5000, 3);
    h.insert(u64_key(50), big);
    h.commit();
    const PageNumber old_leaf = h.tree().root()->root;
    auto old = h.tree().insert(u64_key(50), bytes("tiny"));
    ASSERT_TRUE(old && old->has_value());
    // A committed leaf is copied; it stays readable until the commit.
    EXPECT_TRUE(holds(**old, kReadOnly));
    EXPECT_EQ(to_vec((*old)->bytes()), big);
    EXPECT_EQ(h.freed(), std::vector<PageNumber>{old_leaf});
    EXPECT_EQ(leaf_facts(h.pages(), h.tree().root()->root, kU64Bytes).pairs, 1u);
}

// Free bytes exactly equal to what the new pair needs: in place. One byte
// more: the leaf is rebuilt (and here split).
TEST(InsertLeaf, ExactFitDecidesBetweenInPlaceAndRebuild) {
    // Three 1000-byte pairs leave free_bytes in the page. Growing key 20 by exactly free_bytes, or
    // adding key 15 with 12 bytes of overhead (an 8-byte key and a 4-byte offset), fits in place
    // and checks the page out for writing once. One byte more forces a rebuild, which makes no
    // Write calls.
    for (std::size_t extra : {0, 1}) {
        for (bool replace : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "extra " << extra << " replace " << replace);
            TreeHarness h(4096, kU64Bytes);
            for (std::uint64_t k = 1; k <= 3; ++k) h.insert(u64_key(k * 10), filled(1000, 1));
            const PageNumber leaf = h.tree().root()->root;
            const LeafFacts facts = leaf_facts(h.pages(), leaf, kU64Bytes);
            const std::size_t free_bytes = facts.run - facts.total_length;
            const auto writes = h.pages().calls(MemoryPages::Call::Write);
            if (replace) {
                h.insert(u64_key(20), filled(1000 + free_bytes + extra, 2));
            } else {
                h.insert(u64_key(15), filled(free_bytes - 12 + extra, 2));  // value + 12 in place
            }
            // In place: the leaf is checked out once. Rebuilt: never.
            EXPECT_EQ(h.pages().calls(MemoryPages::Call::Write) - writes, extra == 0 ? 1u : 0u);
            h.check();
        }
    }
}

// A leaf on a run of several pages takes a new key in place only at its end.
TEST(InsertLeaf, MultiPageLeafInsertsInPlaceOnlyAtTheEnd) {
    // Shrinking the 5000-byte value keeps the two-page run, so the leaf has page_order 1 and
    // plenty of free space for the later inserts.
    TreeHarness h(4096, kU64Bytes);
    h.insert(u64_key(10), filled(5000, 1));
    h.insert(u64_key(10), filled(100, 2));  // shrinks in place: two pages, little used
    const PageNumber leaf = h.tree().root()->root;
    ASSERT_EQ(leaf.page_order, 1);
    h.insert(u64_key(20), filled(100, 3));
    EXPECT_EQ(h.tree().root()->root, leaf) << "an append that fits stays in place";
    h.insert(u64_key(15), filled(100, 4));
    EXPECT_NE(h.tree().root()->root, leaf) << "a middle insert into a multi-page leaf rebuilds";
    EXPECT_FALSE(h.pages().is_allocated(leaf)) << "the uncommitted old leaf is freed at once";
    h.check();
}

// The old value is copied out (kOwned) before the shorter value overwrites its bytes in the same
// uncommitted leaf, so the root page stays the same.
TEST(InsertLeaf, OverwriteInPlaceHandsBackAnOwnedCopy) {
    TreeHarness h(4096, kU64Bytes);
    h.insert(u64_key(1), bytes("first value"));
    h.insert(u64_key(2), bytes("other"));
    const PageNumber leaf = h.tree().root()->root;
    auto old = h.insert_keeping_old(u64_key(1), bytes("short"));
    ASSERT_TRUE(old.has_value());
    EXPECT_TRUE(holds(*old, kOwned));
    EXPECT_EQ(as_text(old->bytes()), "first value");
    EXPECT_EQ(h.tree().root()->root, leaf);
    h.check();
}

// 3600 bytes next to 500 do not fit, so the uncommitted leaf is rebuilt and freed at once. The old
// value is held detached (kDetached), so it keeps the original bytes after later inserts hand the
// freed page number out again; the is_allocated check makes sure that reuse really happened.
TEST(InsertLeaf, OldValueOfAFreedLeafSurvivesReuseOfItsPage) {
    TreeHarness h(4096, kU64Bytes);
    const ByteVec original = filled(3000, 5);
    h.insert(u64_key(1), original);
    h.insert(u64_key(2), filled(500, 6));
    const PageNumber leaf = h.tree().root()->root;
    const auto frees = h.pages().frees();
    auto old = h.insert_keeping_old(u64_key(1), filled(3600, 7));  // does not fit: rebuilt and split
    ASSERT_TRUE(old.has_value());
    EXPECT_TRUE(holds(*old, kDetached));
    EXPECT_GT(h.pages().frees(), frees);
    // Fill the tree further: the freed page number is handed out again.
    for (std::uint64_t k = 3; k < 12; ++k) h.insert(u64_key(k), filled(700, static_cast<std::uint8_t>(k)));
    EXPECT_TRUE(h.pages().is_allocated(leaf)) << "the test wants the page number reused";
    EXPECT_EQ(to_vec(old->bytes()), original);
    old.reset();
    h.check();
}

// A leaf edited in place whose parent already records it as pending: the
// insert writes nothing above the leaf.
TEST(InsertBranch, UnchangedChildWritesNothingAbove) {
    // Thirty 40-byte pairs over 512-byte pages give a branch root. The first insert after the
    // commit copies the leaf and the root and lists both committed pages. The second insert finds
    // that leaf uncommitted and its parent already pending, so the root, its checksum and the
    // freed list all stay as they were.
    TreeHarness h(512, kU64Bytes);
    for (std::uint64_t k = 1; k <= 30; ++k) h.insert(u64_key(k * 10), filled(40, 1));
    h.commit();
    const TreeHeader committed = *h.tree().root();
    h.insert(u64_key(11), filled(8, 2));  // copies the leaf and the root
    const TreeHeader first = *h.tree().root();
    EXPECT_NE(first.root, committed.root);
    EXPECT_EQ(first.checksum, CHECKSUM_PENDING);
    const auto listed = h.freed();
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_NE(std::find(listed.begin(), listed.end(), committed.root), listed.end());

    const auto writes = h.pages().calls(MemoryPages::Call::Write);
    const auto allocations = h.pages().calls(MemoryPages::Call::Allocate);
    h.insert(u64_key(12), filled(8, 3));  // the same leaf, now this transaction's
    EXPECT_EQ(h.pages().calls(MemoryPages::Call::Write) - writes, 1u) << "only the leaf is written";
    EXPECT_EQ(h.pages().calls(MemoryPages::Call::Allocate), allocations);
    EXPECT_EQ(h.tree().root()->root, first.root);
    EXPECT_EQ(h.tree().root()->checksum, first.checksum);
    EXPECT_EQ(h.freed(), listed);
    h.check();
}

// With in-place changes off, nothing is edited in place or freed at once,
// even pages this transaction wrote: every replaced page is listed.
TEST(InsertBranch, WithoutModifyUncommittedEveryReplacedPageIsListed) {
    // The freed list can be longer than the list of replaced roots, because copied non-root pages
    // are listed too.
    MutatorRig rig(kU64Bytes, 512, /*modify_uncommitted=*/false);
    std::vector<PageNumber> replaced;
    for (std::uint64_t k = 1; k <= 40; ++k) {
        const auto before = rig.root;
        (void)rig.insert(u64_key(k), filled(40, 1));
        if (before && before->root != rig.root->root) replaced.push_back(before->root);
    }
    EXPECT_EQ(rig.pages->frees(), 0u);
    EXPECT_EQ(rig.pages->calls(MemoryPages::Call::Write), 0u);
    EXPECT_GE(rig.freed.size(), replaced.size());
    for (PageNumber p : replaced)
        EXPECT_NE(std::find(rig.freed.begin(), rig.freed.end(), p), rig.freed.end());
}

// Each value fits where the old one was (40 into 40, 10 into 40), so the root page, the length and
// the allocation count stay the same, and the root checksum stays pending.
TEST(InsertInplace, OverwritesWithoutAllocatingOrFreeing) {
    TreeHarness h(512, kU64Bytes);
    for (std::uint64_t k = 1; k <= 30; ++k) h.insert(u64_key(k), filled(40, 1));
    const TreeHeader before = *h.tree().root();
    const auto allocations = h.pages().calls(MemoryPages::Call::Allocate);
    ASSERT_TRUE(h.tree().insert_inplace(u64_key(17), filled(40, 9)).has_value());
    ASSERT_TRUE(h.tree().insert_inplace(u64_key(18), filled(10, 9)).has_value());
    EXPECT_EQ(h.pages().calls(MemoryPages::Call::Allocate), allocations);
    EXPECT_EQ(h.tree().root()->root, before.root);
    EXPECT_EQ(h.tree().root()->length, before.length);
    EXPECT_EQ(h.tree().root()->checksum, CHECKSUM_PENDING);
    auto v17 = h.tree().get(u64_key(17));
    auto v18 = h.tree().get(u64_key(18));
    ASSERT_TRUE(v17 && v17->has_value() && v18 && v18->has_value());
    EXPECT_EQ(to_vec((*v17)->bytes()), filled(40, 9));
    EXPECT_EQ(to_vec((*v18)->bytes()), filled(10, 9));
}

// `fresh` builds an uncommitted 30-key tree with 40-byte values. The fatal cases are: a key that
// is not there (99), a value longer than the old one (41 > 40), an empty tree, and a leaf that was
// committed.
TEST(InsertInplaceDeath, BrokenPreconditionsAreFatal) {
    auto fresh = [] {
        auto h = std::make_unique<TreeHarness>(512, kU64Bytes);
        for (std::uint64_t k = 1; k <= 30; ++k) h->insert(u64_key(k), filled(40, 1));
        return h;
    };
    EXPECT_FATAL((void)fresh()->tree().insert_inplace(u64_key(99), filled(4, 1)), "assertion failed: found");
    EXPECT_FATAL((void)fresh()->tree().insert_inplace(u64_key(5), filled(41, 1)),
                 "assertion failed: value.len() <= old_len");
    EXPECT_FATAL((void)TreeHarness(512, kU64Bytes).tree().insert_inplace(u64_key(5), filled(4, 1)),
                 "Key not found (tree is empty)");
    EXPECT_FATAL(
        {
            auto h = fresh();
            h->commit();
            (void)h->tree().insert_inplace(u64_key(5), filled(4, 1));
        },
        "assertion failed: self.mem.uncommitted(page.get_page_number())");
}

// The reservation is zero-filled. Writing slot[0] through value_mut inside the block and reading
// it back as 42 shows that the reserved bytes are the stored value. A 7-byte reservation is fatal,
// because at least 8 bytes are required.
TEST(InsertReserve, StoresZerosToBeFilledInPlace) {
    TreeHarness h(4096, kBytesBytes);
    {
        auto reserved = h.tree().insert_reserve(bytes("list"), 8);
        ASSERT_TRUE(reserved.has_value());
        EXPECT_EQ(to_vec(reserved->value()), ByteVec(8, 0));
        auto slot = reserved->value_mut();
        slot[0] = 42;
    }
    auto stored = h.tree().get(bytes("list"));
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ(load_u64((*stored)->bytes().data()), 42u);
    EXPECT_FATAL((void)TreeHarness(4096, kBytesBytes).tree().insert_reserve(bytes("k"), 7),
                 "assertion failed: data.len() >= 8");
}

}  // namespace
}  // namespace tarvek::engine::test
