/*
 * Tests the page visitors that walk a stored tree. visit_tree_pages hands its callback the path
 * from the start page to each page, in pre-order. The table visitors hand over bare page numbers,
 * and the multimap visitors also descend into subtrees stored as values. view_of wraps a page
 * store and an optional root in a RawTree, and walk records every path it is given. The fixtures
 * build the trees, and MemoryPages counts reads and fails them on request. The tests can therefore
 * check the visit order, and check what a walk has already reported when a read fails.
 */
#include "engine/tree_store/page_visitors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "engine/tree_store/tree_checksums.hpp"
#include "hand_built_tree.hpp"
#include "multimap_fixture.hpp"
#include "support/expect_fatal.hpp"
#include "tree_checks_support.hpp"
#include "tree_harness.hpp"

namespace tarvek::engine::test {
namespace {

using Call = MemoryPages::Call;
using Path = std::vector<PageNumber>;

// The header carries the root with CHECKSUM_PENDING and 0; with no root the header stays empty, so
// the view describes an empty tree.
RawTree view_of(const std::shared_ptr<MemoryPages>& pages, std::optional<PageNumber> root) {
    std::optional<TreeHeader> header;
    if (root) header = TreeHeader{*root, CHECKSUM_PENDING, 0};
    return RawTree{header, 8, std::nullopt, pages, ReadHint::MaybeDirty};
}

// Runs the tree walk from [root] and records every path it visits.
std::expected<void, StorageError> walk(const std::shared_ptr<MemoryPages>& pages, PageNumber root,
                                       std::vector<Path>& seen) {
    // The start path holds only the root, so every recorded path begins with it.
    const Path start{root};
    return visit_tree_pages(view_of(pages, root), start, [&](std::span<const PageNumber> path) {
        seen.emplace_back(path.begin(), path.end());
    });
}

// In ThreeLevelTree the root has two branches: b0 with leaves 0 and 1, and b1 with leaves 2 to 4.
// Each parent is visited before its children, and children are visited left to right.
TEST(TreeWalk, ParentsBeforeChildrenLeftToRight) {
    ThreeLevelTree t;
    const auto& l = t.leaves;
    std::vector<Path> seen;
    ASSERT_TRUE(walk(t.tree.pages(), t.root, seen).has_value());
    const std::vector<Path> expected = {
        {t.root},       {t.root, t.b0},       {t.root, t.b0, l[0]}, {t.root, t.b0, l[1]},
        {t.root, t.b1}, {t.root, t.b1, l[2]}, {t.root, t.b1, l[3]}, {t.root, t.b1, l[4]},
    };
    EXPECT_EQ(seen, expected);

    seen.clear();
    // Starting at a leaf gives a single path of length one, because a leaf has no children.
    ASSERT_TRUE(walk(t.tree.pages(), l[2], seen).has_value());
    EXPECT_EQ(seen, std::vector<Path>{{l[2]}});

    // A walk may start below the root: the path begins where it was given.
    seen.clear();
    const Path from_b1{t.root, t.b1};
    ASSERT_TRUE(
        visit_tree_pages(view_of(t.tree.pages(), t.root), from_b1, [&](std::span<const PageNumber> path) {
            seen.emplace_back(path.begin(), path.end());
        }).has_value());
    // From b1 the walk visits b1 and its three leaves, four paths in all, each still prefixed by
    // the given root.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.back(), (Path{t.root, t.b1, l[4]}));
}

TEST(TreeWalk, AFailedReadEndsTheWalkAfterItsVisit) {
    HandBuiltTree t(kU64Bytes);
    const PageNumber c0 = t.leaf({{u64_key(1), bytes("a")}});
    const PageNumber c1 = t.leaf({{u64_key(2), bytes("b")}});
    const PageNumber c2 = t.leaf({{u64_key(3), bytes("c")}});
    const PageNumber root = t.branch({c0, c1, c2}, {u64_key(1), u64_key(2)});

    t.pages()->fail_from(Call::Read, 3);  // the read of c1
    std::vector<Path> seen;
    auto walked = walk(t.pages(), root, seen);
    ASSERT_FALSE(walked.has_value());
    EXPECT_TRUE(walked.error().is<StorageError::Io>());
    // c1 is recorded even though its read failed, because its visit comes before its read; the
    // error then stops the walk before c2.
    EXPECT_EQ(seen, (std::vector<Path>{{root}, {root, c0}, {root, c1}}));

    // An empty start path is fatal, with a message that names the path.
    EXPECT_FATAL((void)visit_tree_pages(view_of(t.pages(), root), {}, [](std::span<const PageNumber>) {}),
                 "path");
}

// After two commits the three table visitors agree page for page, and together they reach exactly
// the allocated pages.
TEST(TreeWalk, EntriesMarkAndCollectExactlyTheReachablePages) {
    TreeHarness h(512, kU64Bytes);
    for (std::uint64_t k = 0; k < 300; ++k) h.insert(u64_key(k), filled(20, static_cast<std::uint8_t>(k)));
    h.commit();
    // Rewrites keys 0, 37, 74, … 296 with 40-byte values, so the second commit changes a tree that
    // has already been committed.
    for (std::uint64_t k = 0; k < 300; k += 37) h.insert(u64_key(k), filled(40, 1));
    h.commit();
    h.check();  // every allocated page is reachable
    const RawTree view{h.tree().root(), 8, std::nullopt, h.pages_ptr(), ReadHint::Clean};
    const PageNumber root = view.root->root;

    std::vector<PageNumber> marked;
    ASSERT_TRUE(visit_table_pages(view, Path{root}, [&](PageNumber p) { marked.push_back(p); }).has_value());
    std::vector<PageNumber> collected;
    ASSERT_TRUE(collect_table_pages(view, Path{root}, collected).has_value());
    std::vector<PageNumber> directory;
    ASSERT_TRUE(visit_table_tree_pages(view, [&](PageNumber p) { directory.push_back(p); }).has_value());

    // The visitors are compared as sequences, so they must agree on order as well as on
    // membership.
    EXPECT_EQ(collected, marked);
    EXPECT_EQ(directory, marked);
    EXPECT_EQ(marked.front(), root);
    // Sorting drops the visit order so that the pages can be compared with the allocated set.
    std::sort(marked.begin(), marked.end());
    const auto& allocated = h.pages().allocated();
    std::vector<PageNumber> expected(allocated.begin(), allocated.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(marked, expected);

    // No root: no visit, no read.
    const auto reads = h.pages().calls(Call::Read);
    const RawTree empty{std::nullopt, 8, std::nullopt, h.pages_ptr(), ReadHint::Clean};
    ASSERT_TRUE(visit_table_tree_pages(empty, [](PageNumber) { ADD_FAILURE(); }).has_value());
    ASSERT_TRUE(visit_multimap_table_pages(empty, [](PageNumber) { ADD_FAILURE(); }).has_value());
    EXPECT_EQ(h.pages().calls(Call::Read), reads);
}

// Records every path of a multimap walk from the outer root. A failed walk is flagged, but the
// paths seen so far are still returned.
std::vector<Path> multimap_paths(const MultimapTable& t) {
    std::vector<Path> seen;
    const Path start{t.outer.root()->root};
    auto walked = visit_multimap_pages(t.table_view(), start, [&](std::span<const PageNumber> path) {
        seen.emplace_back(path.begin(), path.end());
    });
    EXPECT_TRUE(walked.has_value());
    return seen;
}

TEST(MultimapWalk, LeafThenItsSubtreesInPairOrder) {
    MultimapTable t;
    // a's root is checked below to be a branch; b is visited as a single page.
    const TreeHeader a = t.subtree(0, 200);
    const TreeHeader b = t.subtree(1000, 1);
    t.put_inline(1);
    t.put_subtree(2, a);
    t.put_inline(3);
    t.put_subtree(4, b);
    const PageNumber outer = t.outer.root()->root;
    ASSERT_EQ(t.pages->bytes_of(outer)[0], NODE_LEAF);

    // Expected order: the outer leaf, then a's root and its children, then b's root. The inline
    // values at 1 and 3 add no pages.
    std::vector<Path> expected = {{outer}, {outer, a.root}};
    const auto a_root = t.pages->bytes_of(a.root);
    ASSERT_EQ(a_root[0], NODE_BRANCH);  // two levels
    const BranchReader branch(a_root, 8);
    for (std::size_t i = 0; i <= branch.num_keys(); ++i)
        expected.push_back({outer, a.root, *branch.child_page(i)});
    expected.push_back({outer, b.root});
    EXPECT_EQ(multimap_paths(t), expected);

    std::vector<PageNumber> collected;
    ASSERT_TRUE(collect_multimap_table_pages(t.table_view(), collected).has_value());
    std::vector<PageNumber> marked;
    ASSERT_TRUE(
        visit_multimap_table_pages(t.table_view(), [&](PageNumber p) { marked.push_back(p); }).has_value());
    EXPECT_EQ(marked, collected);
    ASSERT_EQ(collected.size(), expected.size());
    // Collected pages match, in order, the last page of each expected path.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(collected[i], expected[i].back());

    MultimapTable inline_only;
    inline_only.put_inline(1);
    inline_only.put_inline(2);
    // With only inline values, the outer leaf is the only page.
    EXPECT_EQ(multimap_paths(inline_only), std::vector<Path>{{inline_only.outer.root()->root}});
}

TEST(MultimapWalk, OuterBranchesReachEverySubtreeOnce) {
    MultimapTable t;
    std::set<PageNumber> expected;
    for (std::uint64_t k = 0; k < 40; ++k) {
        // Every third key (0, 3, 6, …) gets a subtree large enough to span several pages; the rest
        // get small ones.
        const TreeHeader sub = t.subtree(k * 100, k % 3 == 0 ? 120 : 2);
        for (PageNumber p : reachable_pages(*t.pages, sub.root)) expected.insert(p);
        t.put_subtree(k, sub);
        // Every fourth key also adds an inline pair, which adds no pages.
        if (k % 4 == 0) t.put_inline(1000 + k);
    }
    const PageNumber outer = t.outer.root()->root;
    ASSERT_EQ(t.pages->bytes_of(outer)[0], NODE_BRANCH);
    for (PageNumber p : reachable_pages(*t.pages, outer)) expected.insert(p);

    const auto paths = multimap_paths(t);
    std::set<PageNumber> seen;
    for (const Path& path : paths) {
        // A subtree page that is reachable twice would show up here as a duplicate.
        EXPECT_TRUE(seen.insert(path.back()).second) << "visited twice: " << path.back().to_string();
        EXPECT_EQ(path.front(), outer);
    }
    EXPECT_EQ(seen, expected);

    // A storage error part-way keeps the pages listed so far.
    t.pages->fail_from(Call::Read, 5);
    std::vector<PageNumber> collected;
    ASSERT_FALSE(collect_multimap_table_pages(t.table_view(), collected).has_value());
    EXPECT_EQ(collected.size(), 5u);
}

}  // namespace
}  // namespace tarvek::engine::test
