// Copy-on-write removal: the root step, the underfull thresholds, the merge
// order, what is freed or listed and when, the removed value's guard, and
// removals that may not edit or free pages of their own transaction.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/tree_store/btree.hpp"
#include "engine/tree_store/btree_mutator.hpp"
#include "shape_tree.hpp"
#include "support/expect_fatal.hpp"

namespace tarvek::engine::test {
namespace {

constexpr std::size_t kReadOnly = 0, kWritable = 1, kDetached = 3;

bool holds(const RawValueGuard& guard, std::size_t index) {
    return guard.page().holder().index() == index;
}

std::size_t pairs_in(Bytes leaf_page) {
    return LeafReader(leaf_page, kU64Bytes.key_width(), kU64Bytes.value_width).num_pairs();
}

std::size_t leaf_pairs(MemoryPages& pages, PageNumber leaf) {
    auto page = pages.get_page(leaf, ReadHint::MaybeDirty);
    EXPECT_TRUE(page.has_value());
    return pairs_in(page->memory());
}

// ---- root step ------------------------------------------------------------------

TEST(RemoveRoot, EmptyTreeAndAbsentKeyChangeNothing) {
    TreeHarness h(512, kU64Bytes);
    auto none = h.tree().remove(u64_key(1));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(h.tree().root().has_value());
    EXPECT_EQ(h.pages().calls(MemoryPages::Call::Read), 0u) << "an empty tree reads no page";

    for (std::uint64_t k = 0; k < 200; k += 2) h.insert(u64_key(k), filled(30, 1));
    for (bool committed : {false, true}) {
        if (committed) h.commit();
        const TreeHeader before = *h.tree().root();
        const auto writes = h.pages().calls(MemoryPages::Call::Write);
        const auto allocations = h.pages().calls(MemoryPages::Call::Allocate);
        const auto frees = h.pages().frees();
        for (std::uint64_t absent : {1u, 77u, 1000u}) h.remove(u64_key(absent));
        EXPECT_EQ(*h.tree().root(), before);
        EXPECT_EQ(h.pages().calls(MemoryPages::Call::Write), writes);
        EXPECT_EQ(h.pages().calls(MemoryPages::Call::Allocate), allocations);
        EXPECT_EQ(h.pages().frees(), frees);
        EXPECT_TRUE(h.freed().empty());
        h.check();
    }
}

// The only pair: the tree empties; the leaf is freed at once when this
// transaction wrote it, listed otherwise, and the value stays readable.
TEST(RemoveRoot, RemovingTheOnlyPairEmptiesTheTree) {
    for (bool committed : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "committed " << committed);
        TreeHarness h(4096, kU64Bytes);
        h.insert(u64_key(5), filled(100, 5));
        if (committed) h.commit();
        const PageNumber leaf = h.tree().root()->root;
        auto removed = h.tree().remove(u64_key(5));
        ASSERT_TRUE(removed.has_value() && removed->has_value());
        EXPECT_FALSE(h.tree().root().has_value());
        EXPECT_TRUE(holds(**removed, committed ? kReadOnly : kDetached));
        EXPECT_EQ(h.pages().is_allocated(leaf), committed);
        EXPECT_EQ(h.freed(), committed ? std::vector<PageNumber>{leaf} : std::vector<PageNumber>{});
        EXPECT_EQ(to_vec((*removed)->bytes()), filled(100, 5));
    }
}

// A root leaf: kept in place when this transaction wrote it and enough stays,
// else rebuilt on a new page (also when underfull: a root has no minimum).
TEST(RemoveRoot, RootLeafInPlaceOrRebuilt) {
    struct Case {
        bool committed;
        std::size_t value_length;  // of each of the 4 pairs
        bool in_place;
    };
    // 4 pairs of 300 bytes leave 4 + 3 * 12 + 900 = 940 bytes, under a third
    // of 4096; pairs of 500 leave 1540.
    for (const Case c :
         {Case{false, 500, true}, Case{false, 300, false}, Case{true, 500, false}, Case{true, 300, false}}) {
        SCOPED_TRACE(::testing::Message() << "committed " << c.committed << " length " << c.value_length);
        TreeHarness h(4096, kU64Bytes);
        for (std::uint64_t k = 1; k <= 4; ++k) h.insert(u64_key(k), filled(c.value_length, 1));
        if (c.committed) h.commit();
        const PageNumber leaf = h.tree().root()->root;
        const auto frees = h.pages().frees();
        {
            auto removed = h.remove_keeping_value(u64_key(2));
            ASSERT_TRUE(removed.has_value());
            const TreeHeader root = *h.tree().root();
            EXPECT_EQ(root.checksum, CHECKSUM_PENDING);
            EXPECT_EQ(root.length, 3u);
            if (c.in_place) {
                EXPECT_EQ(root.root, leaf);
                EXPECT_TRUE(holds(*removed, kWritable));
                ASSERT_TRUE(removed->pending_removal().has_value());
                EXPECT_EQ(removed->pending_removal()->pair_index, 1u);
                EXPECT_EQ(removed->pending_removal()->key_width, FixedWidth(8));
            } else {
                EXPECT_TRUE(holds(*removed, c.committed ? kReadOnly : kDetached));
                EXPECT_FALSE(removed->pending_removal().has_value());
                EXPECT_EQ(h.freed(), c.committed ? std::vector<PageNumber>{leaf} : std::vector<PageNumber>{});
                EXPECT_EQ(h.pages().frees() - frees, c.committed ? 0u : 1u) << "the old root is freed once";
            }
        }
        h.check();
    }
}

// Until its guard is released, a pair removed in place is still in its leaf,
// readable through the guard, while the tree already counts it as gone.
TEST(RemoveRoot, PendingRemovalFinishesWhenTheGuardIsReleased) {
    TreeHarness h(4096, kU64Bytes);
    for (std::uint64_t k = 1; k <= 6; ++k) h.insert(u64_key(k), filled(400, static_cast<std::uint8_t>(k)));
    auto removed = h.tree().remove(u64_key(3));
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    EXPECT_EQ(h.tree().root()->length, 5u);
    EXPECT_EQ(pairs_in((*removed)->page().memory()), 6u);
    EXPECT_EQ(to_vec((*removed)->bytes()), filled(400, 3));
    removed->reset();
    EXPECT_EQ(leaf_pairs(h.pages(), h.tree().root()->root), 5u);
    auto again = h.tree().get(u64_key(3));
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
}

// A root branch left with one child makes that child the root, with the
// checksum the branch recorded for it; a root branch left underfull is built
// however small.
TEST(RemoveRoot, RootBranchCollapsesOrIsBuiltSmall) {
    const PageChecksum recorded{77, 1};
    {
        ShapeRig rig(512, [](std::uint64_t) { return 100; });
        rig.build("[(1) 1 (2)]", recorded);
        const PageNumber survivor = rig.node_at({1});
        rig.remove_present(1);
        EXPECT_EQ(rig.shape(), "(2)");
        EXPECT_EQ(rig.root()->root, survivor);
        EXPECT_EQ(rig.root()->checksum, recorded);
        EXPECT_EQ(rig.root()->length, 1u);
    }
    {
        ShapeRig rig(512, [](std::uint64_t) { return 100; });
        rig.build("[(1) 1 (2) 2 (3)]", recorded);
        rig.remove_present(2);
        EXPECT_EQ(rig.shape(), "[(1) 1 (3)]");
        EXPECT_EQ(rig.root()->checksum, CHECKSUM_PENDING);
        EXPECT_EQ(rig.root()->length, 2u);
    }
}

// ---- thresholds -----------------------------------------------------------------

// With 4096-byte pages a leaf of 1365 bytes without the pair stays (in place,
// or rebuilt when committed); one of 1364 bytes is merged with its neighbour.
TEST(RemoveThreshold, LeafKeepsAt1365AndMergesAt1364) {
    for (bool committed : {false, true}) {
        for (std::size_t remaining : {1365u, 1364u}) {
            SCOPED_TRACE(::testing::Message() << "committed " << committed << " remaining " << remaining);
            // Without key 1 the first leaf is 4 + 2 * 12 + 600 + length(3).
            const std::size_t third = remaining - 28 - 600;
            ShapeRig rig(4096, [&](std::uint64_t k) -> std::size_t {
                return k == 2 ? 600 : k == 3 ? third : 50;
            });
            rig.build("[(1 2 3) 3 (4 5 6)]", PageChecksum{5, 5});
            if (committed) rig.commit();
            const PageNumber leaf = rig.node_at({0});
            {
                auto removed = rig.remove(1);
                ASSERT_TRUE(removed.has_value() && removed->has_value());
                if (remaining == 1365 && !committed) {
                    EXPECT_TRUE(holds(**removed, kWritable));
                }
            }
            if (remaining == 1365) {
                EXPECT_EQ(rig.shape(), "[(2 3) 3 (4 5 6)]");
                EXPECT_EQ(rig.node_at({0}) == leaf, !committed);
            } else {
                EXPECT_EQ(rig.shape(), "(2 3 4 5 6)");
            }
        }
    }
}

// A branch whose size after a rebuild is 1365 bytes is written; at 1364 it is
// handed up underfull and merged. Variable-width keys make any size
// reachable: 32 + 28 per key + the key bytes.
TEST(RemoveThreshold, BranchKeepsAt1365AndMergesAt1364) {
    for (std::size_t size : {1365u, 1364u}) {
        SCOPED_TRACE(::testing::Message() << "branch size " << size);
        const TreeLayout layout = kBytesBytes;
        auto pages = std::make_shared<MemoryPages>(4096);
        auto tracker = std::make_shared<PageTracker>(PageTracker::Track{});
        const auto leaf = [&](const std::string& key) {
            LeafAssembler a(1, layout.key_width(), layout.value_width, *pages, *tracker);
            const ByteVec k = bytes(key), v = bytes("v");  // the assembler borrows them
            a.push(k, v);
            return std::move(a).build()->page_number();
        };
        const auto branch = [&](const std::vector<PageNumber>& children, const std::vector<ByteVec>& keys) {
            BranchAssembler a(children.size(), layout.key_width(), *pages, *tracker);
            for (PageNumber c : children) a.push_child(c, CHECKSUM_PENDING);
            for (const ByteVec& k : keys) a.push_key(k);
            return std::move(a).build()->page_number();
        };
        // The left branch: leaves "a00" .. "a11", separators "a00xx.." (stale,
        // between the leaves). Emptying leaf "a11" drops the last separator;
        // the 10 left then hold 9 * 105 + (108 or 107) key bytes.
        std::vector<PageNumber> children;
        std::vector<ByteVec> keys;
        for (int i = 0; i <= 11; ++i) {
            char name[8];
            std::snprintf(name, sizeof name, "a%02d", i);
            children.push_back(leaf(name));
            if (i == 11) break;
            std::size_t length = i < 9 ? 105 : i == 9 ? 105 + (size - 32 - 28 * 10 - 10 * 105) : 5;
            std::string key = name;
            key.resize(length, 'x');
            keys.push_back(bytes(key));
        }
        const PageNumber left = branch(children, keys);
        const PageNumber right = branch({leaf("z1"), leaf("z2")}, {bytes("z1")});
        std::optional<TreeHeader> root =
            TreeHeader{branch({left, right}, {bytes("b")}), CHECKSUM_PENDING, 14};
        std::vector<PageNumber> freed;
        TreeMutator mutator(root, pages, freed, tracker, true, layout);
        auto removed = mutator.remove(bytes("a11"));
        ASSERT_TRUE(removed.has_value()) << removed.error().debug();
        ASSERT_TRUE(removed->has_value());
        auto top = pages->get_page(root->root, ReadHint::MaybeDirty);
        const BranchReader reader(top->memory(), layout.key_width());
        if (size == 1365) {
            EXPECT_EQ(reader.num_keys(), 1u) << "the left branch was rebuilt and kept";
            auto kept = pages->get_page(*reader.child_page(0), ReadHint::MaybeDirty);
            EXPECT_EQ(BranchReader(kept->memory(), layout.key_width()).num_keys(), 10u);
        } else {
            EXPECT_EQ(reader.num_keys(), 12u)
                << "merged with its neighbour; the root collapsed onto the merge";
            EXPECT_EQ(to_vec(*reader.key_at(10)), bytes("b")) << "the root's key moved down";
        }
    }
}

// ---- merge order ----------------------------------------------------------------

struct MergeCase {
    const char* what;
    const char* before;
    std::uint64_t remove;
    const char* after;
    std::map<std::uint64_t, std::size_t> lengths = {};  // value lengths other than 100
};

std::string many_leaves(std::uint64_t first, std::uint64_t last) {
    std::string s = "[(" + std::to_string(first) + ")";
    for (std::uint64_t k = first + 1; k <= last; ++k)
        s += " " + std::to_string(k - 1) + " (" + std::to_string(k) + ")";
    return s + "]";
}

// 512-byte pages: a third is 170 bytes. A leaf of two 100-byte values is 228
// bytes, and 116 without one of them: underfull.
TEST(RemoveMerge, OrderOfChildrenAndKeys) {
    const std::string wide = many_leaves(3, 18);  // 15 keys: a full branch
    const std::string wide_before = "[[(1) 1 (2)] 2 " + wide + "]";
    const std::string wide_after = "[" + many_leaves(2, 10) + " 10 " + many_leaves(11, 18) + "]";
    const std::vector<MergeCase> cases = {
        {"underfull first leaf merges with the second", "[(1 2) 2 (3 4) 4 (5 6)]", 1, "[(2 3 4) 4 (5 6)]"},
        {"underfull middle leaf merges with the one before", "[(1 2) 2 (3 4) 4 (5 6)]", 3,
         "[(1 2 4) 4 (5 6)]"},
        {"underfull last leaf merges with the one before", "[(1 2) 2 (3 4) 4 (5 6)]", 6, "[(1 2) 2 (3 4 5)]"},
        {"emptied first leaf drops key 0", "[(1) 1 (2) 2 (3)]", 1, "[(2) 2 (3)]"},
        {"emptied middle leaf drops its own key", "[(1) 1 (2) 2 (3)]", 2, "[(1) 1 (3)]"},
        {"emptied last leaf drops the last key", "[(1) 1 (2) 2 (3)]", 3, "[(1) 1 (2)]"},
        {"merged leaves over a page split again",
         "[(1 2) 2 (3 4) 4 (5 6)]",
         1,
         "[(2 3) 3 (4) 4 (5 6)]",
         {{3, 200}, {4, 200}}},
        {"a small single-pair neighbour is merged", "[(1 2) 2 (3) 3 (5 6)]", 1, "[(2 3) 3 (5 6)]"},
        {"a single large pair on the right is left alone",
         "[(1 2) 2 (3) 3 (5 6)]",
         1,
         "[(2) 2 (3) 3 (5 6)]",
         {{3, 600}}},
        {"a single large pair on the left is left alone",
         "[(1 2) 2 (3) 3 (5 6)]",
         6,
         "[(1 2) 2 (3) 3 (5)]",
         {{3, 600}}},
        {"collapsed first branch merges into the second, key moving down",
         "[[(10) 25 (30)] 45 [(50) 60 (70) 85 (90)]]", 10, "[(30) 45 (50) 60 (70) 85 (90)]"},
        {"underfull last branch merges into the one before", "[[(10) 25 (30)] 45 [(50) 60 (70) 85 (90)]]", 90,
         "[(10) 25 (30) 45 (50) 60 (70)]"},
        {"collapsed middle branch merges into the one before", "[[(1) 1 (2)] 2 [(3) 3 (4)] 4 [(5) 5 (6)]]", 3,
         "[[(1) 1 (2) 2 (4)] 4 [(5) 5 (6)]]"},
        {"merged branches over a page split again at the middle key", wide_before.c_str(), 1,
         wide_after.c_str()},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto lengths = c.lengths;
        ShapeRig rig(512, [&](std::uint64_t k) {
            auto it = lengths.find(k);
            return it == lengths.end() ? std::size_t{100} : it->second;
        });
        rig.build(c.before, PageChecksum{7, 7});
        const std::uint64_t length = rig.root()->length;
        // Pages that must stay: a single large neighbour keeps its page.
        const bool large_neighbour = c.lengths.contains(3) && c.lengths.at(3) == 600;
        const PageNumber neighbour = large_neighbour ? rig.node_at({1}) : PageNumber{};
        rig.remove_present(c.remove);
        EXPECT_EQ(rig.shape(), c.after);
        EXPECT_EQ(rig.root()->length, length - 1);
        EXPECT_TRUE(rig.freed().empty()) << "an uncommitted tree frees at once";
        if (large_neighbour) {
            EXPECT_EQ(rig.node_at({1}), neighbour);
            EXPECT_EQ(rig.child_checksum_at({}, 1), (PageChecksum{7, 7}));
        }
    }
}

// ---- what is written, freed and listed ------------------------------------------

// A leaf edited in place under a parent that records it as pending leaves the
// parent untouched; a parent recording a real checksum is edited in place; a
// committed path is copied and the old pages listed.
TEST(RemovePath, ParentUntouchedEditedOrCopied) {
    struct Case {
        const char* what;
        PageChecksum recorded;
        bool committed;
        std::uint64_t writes;  // page check-outs
    };
    for (const Case& c : {Case{"pending child", CHECKSUM_PENDING, false, 1},
                          Case{"real checksum", {9, 9}, false, 2}, Case{"committed", {9, 9}, true, 0}}) {
        SCOPED_TRACE(c.what);
        ShapeRig rig(512, [](std::uint64_t) { return 60; });
        rig.build("[(1 2 3 4) 4 (5 6 7 8)]", c.recorded);
        if (c.committed) rig.commit();
        const TreeHeader before = *rig.root();
        const PageNumber leaf = rig.node_at({0});
        rig.remove_present(2);
        EXPECT_EQ(rig.shape(), "[(1 3 4) 4 (5 6 7 8)]");
        EXPECT_EQ(rig.pages().calls(MemoryPages::Call::Write), c.writes);
        EXPECT_EQ(rig.pages().frees(), 0u);
        if (c.committed) {
            EXPECT_NE(rig.root()->root, before.root);
            EXPECT_EQ(rig.root()->checksum, CHECKSUM_PENDING);
            EXPECT_EQ(rig.freed(), (std::vector<PageNumber>{leaf, before.root}));
            EXPECT_EQ(rig.child_checksum_at({}, 0), CHECKSUM_PENDING);
            EXPECT_EQ(rig.child_checksum_at({}, 1), c.recorded);
        } else {
            EXPECT_EQ(rig.root()->root, before.root);
            EXPECT_EQ(rig.node_at({0}), leaf);
            EXPECT_EQ(rig.root()->checksum, c.writes == 1 ? before.checksum : CHECKSUM_PENDING);
            EXPECT_EQ(rig.child_checksum_at({}, 0), CHECKSUM_PENDING);
            EXPECT_TRUE(rig.freed().empty());
        }
    }
}

// Without modify_uncommitted (a drain) nothing is edited in place or freed at
// once, even pages this transaction wrote: every replaced page is listed, and
// no guard carries a pending removal.
TEST(RemovePath, WithoutModifyUncommittedNothingIsEditedOrFreed) {
    ShapeRig rig(
        512, [](std::uint64_t) { return 60; }, false);
    rig.build("[[(1 2 3 4) 4 (5 6 7 8)] 8 [(9) 9 (10 11) 11 (12)] 12 [(13 14) 14 (15 16)]]");
    const std::set<PageNumber> start(rig.pages().allocated().begin(), rig.pages().allocated().end());
    for (std::uint64_t k : {2, 10, 12, 9, 13, 1, 3, 4, 5}) {
        SCOPED_TRACE(::testing::Message() << "key " << k);
        auto removed = rig.remove(k);
        ASSERT_TRUE(removed.has_value() && removed->has_value());
        EXPECT_TRUE(holds(**removed, kReadOnly));
        EXPECT_FALSE((*removed)->pending_removal().has_value());
        EXPECT_EQ(to_vec((*removed)->bytes()), value_for(k, 60));
    }
    EXPECT_EQ(rig.shape(), "[(6 7 8 11 14) 14 (15 16)]");
    EXPECT_EQ(rig.pages().calls(MemoryPages::Call::Write), 0u);
    EXPECT_EQ(rig.pages().frees(), 0u);
    // Every page that left the tree is listed once, new ones included.
    std::set<PageNumber> listed(rig.freed().begin(), rig.freed().end());
    EXPECT_EQ(listed.size(), rig.freed().size());
    std::set<PageNumber> reachable;
    for (PageNumber p : rig.pages().allocated()) {
        if (!listed.contains(p)) reachable.insert(p);
    }
    EXPECT_EQ(reachable.size(), 3u) << "the root and its two leaves";
    std::size_t untouched = 0;
    for (PageNumber p : start) untouched += listed.contains(p) ? 0 : 1;
    EXPECT_EQ(untouched, 1u) << "only leaf (15 16) was never replaced";
    EXPECT_GT(listed.size(), start.size()) << "pages written by the drain itself are listed too";
}

TEST(RemoveDeath, UnknownNodeKindIsFatal) {
    ShapeRig rig(512, [](std::uint64_t) { return 10; });
    rig.build("(1 2)");
    {
        auto page = rig.pages().get_page_mut(rig.root()->root);
        page->memory_mut()[0] = 7;
    }
    EXPECT_FATAL((void)rig.remove(1), "internal error: entered unreachable code");
}

}  // namespace
}  // namespace tarvek::engine::test
