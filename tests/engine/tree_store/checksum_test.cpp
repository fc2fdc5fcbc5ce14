/*
 * Tests checksum finalisation, checksum verification and the dirty-page walks over trees held in
 * MemoryPages, which counts reads and writes and tracks which pages are uncommitted. Finalisation
 * is expected to rehash only pages allocated since the last commit, checking each out once without
 * any reads, and to replace the tree's root record only on success. Verification reads pages as it
 * walks and stops at the first mismatch. Trees come from TreeHarness inserts and commits, or from
 * HandBuiltTree, which places leaves and branches by hand so a commit can fall between chosen
 * pages.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/tree_store/branch_editor.hpp"
#include "engine/tree_store/tree_checksums.hpp"
#include "hand_built_tree.hpp"
#include "support/expect_fatal.hpp"
#include "tree_checks_support.hpp"
#include "tree_harness.hpp"

namespace tarvek::engine::test {
namespace {

using Call = MemoryPages::Call;

// Read-only view used by verification; the optional root header is passed through unchanged.
RawTree read_view(const std::shared_ptr<MemoryPages>& pages, const TreeLayout& layout,
                  std::optional<TreeHeader> root = std::nullopt) {
    return RawTree{root, layout.key_width(), layout.value_width, pages, ReadHint::MaybeDirty};
}

// Writable view for finalisation and the dirty walks; each call gets its own empty freed-page
// list.
RawMutableTree write_view(const std::shared_ptr<MemoryPages>& pages, const TreeLayout& layout,
                          std::optional<TreeHeader> root = std::nullopt) {
    return RawMutableTree{root, layout.key_width(), layout.value_width, std::make_shared<FreedPageList>(),
                          pages};
}

// Returns the verification verdict. A storage error fails the test and counts as a mismatch.
bool verifies(const std::shared_ptr<MemoryPages>& pages, const TreeLayout& layout, const TreeHeader& root) {
    auto ok = verify_tree_checksums(read_view(pages, layout, root), root.root, root.checksum);
    EXPECT_TRUE(ok.has_value()) << ok.error().debug();
    return ok.value_or(false);
}

// Counts reachable pages that are still uncommitted, which is how many writes a finalisation
// should make.
std::size_t uncommitted_reachable(const MemoryPages& pages, PageNumber root) {
    std::size_t n = 0;
    for (PageNumber p : reachable_pages(pages, root)) n += pages.uncommitted(p) ? 1 : 0;
    return n;
}

// Keys are multiples of 7, so later inserts of 7 * k replace existing pairs, while keys such as 3
// fall between them. Each value is 20 copies of k's low byte.
void fill(TreeHarness& h, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t k = from; k < to; ++k)
        h.insert(u64_key(k * 7), filled(20, static_cast<std::uint8_t>(k)));
}

// Finalises and checks the outcome, and that exactly the transaction's
// reachable pages were checked out and nothing else was read.
void finalize_and_check(TreeHarness& h) {
    MemoryPages& pages = h.pages();
    // Counted before finalising; an empty tree has no dirty pages to write.
    const std::size_t dirty = h.tree().root() ? uncommitted_reachable(pages, h.tree().root()->root) : 0;
    const auto reads = pages.calls(Call::Read);
    const auto writes = pages.calls(Call::Write);
    auto root = finalize_checksums(h.tree());
    ASSERT_TRUE(root.has_value()) << root.error().debug();
    EXPECT_EQ(pages.calls(Call::Read), reads);
    // Each dirty reachable page is written exactly once and no page is read.
    EXPECT_EQ(pages.calls(Call::Write) - writes, dirty);
    ASSERT_TRUE(root->has_value());
    // The tree's stored root record must now equal the returned one.
    EXPECT_EQ(*root, h.tree().root());
    expect_real_checksums(pages, **root, h.layout().key_width(), h.layout().value_width);
    EXPECT_TRUE(verifies(h.pages_ptr(), h.layout(), **root));
}

TEST(ChecksumFinalisation, RecomputesExactlyThePagesOfTheTransaction) {
    // 512-byte pages with u64 keys, so 300 pairs with 20-byte values span many pages.
    TreeHarness h(512, kU64Bytes);
    fill(h, 0, 300);
    finalize_and_check(h);
    h.commit();
    h.check();

    // A later transaction touches two paths and adds a key: only those pages
    // are checked out again.
    h.insert(u64_key(7), filled(5, 1));
    h.insert(u64_key(7 * 299), filled(30, 2));
    h.insert(u64_key(3), filled(9, 3));
    finalize_and_check(h);
    h.commit();
    h.check();

    // Unchanged since the commit: nothing is read or written.
    const auto before = h.tree().root();
    const auto calls = h.pages().calls(Call::Read) + h.pages().calls(Call::Write);
    auto again = finalize_checksums(h.tree());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, before);
    EXPECT_EQ(h.pages().calls(Call::Read) + h.pages().calls(Call::Write), calls);
}

TEST(ChecksumFinalisation, EmptyTreeStaysEmptyWithoutReads) {
    TreeHarness h(512, kU64Bytes);
    auto root = finalize_checksums(h.tree());
    ASSERT_TRUE(root.has_value());
    // With no root there is nothing to hash: success carrying an empty root.
    EXPECT_FALSE(root->has_value());
    EXPECT_EQ(h.pages().calls(Call::Read) + h.pages().calls(Call::Write), 0u);
}

TEST(ChecksumFinalisation, LooksAtAllocationNotAtRecordedValues) {
    // L0 belongs to an earlier commit and records the placeholder; L1 is new
    // but records a real-looking value; L2 is new and pending.
    HandBuiltTree t(kU64Bytes);
    MemoryPages& pages = *t.pages();
    const PageNumber l0 = t.leaf({{u64_key(1), bytes("a")}});
    pages.commit();
    const PageNumber l1 = t.leaf({{u64_key(2), bytes("b")}});
    const PageNumber l2 = t.leaf({{u64_key(3), bytes("c")}});
    const PageNumber root = t.branch({l0, l1, l2}, {u64_key(1), u64_key(2)});
    {
        auto page = pages.get_page_mut(root);
        // Overwrites L1's entry with a made-up value, so only recomputation from L1's bytes can
        // make it match.
        BranchEditor(page->memory_mut()).write_child(1, l1, PageChecksum{5, 6});
    }

    const auto writes = pages.calls(Call::Write);
    auto checksum = finalize_subtree_checksums(write_view(t.pages(), t.layout()), root);
    ASSERT_TRUE(checksum.has_value());
    EXPECT_EQ(pages.calls(Call::Write) - writes, 3u);  // root, L1, L2: never L0
    // Only uncommitted pages are touched, and they are checked out for writing rather than read.
    EXPECT_EQ(pages.calls(Call::Read), 0u);
    const auto bytes = pages.bytes_of(root);
    const BranchReader branch(bytes, t.layout().key_width());
    // The committed child keeps its recorded placeholder, since pages of earlier commits are not
    // hashed.
    EXPECT_EQ(branch.child_checksum(0), CHECKSUM_PENDING);
    EXPECT_EQ(branch.child_checksum(1), computed_checksum(pages, l1, 8, std::nullopt));
    EXPECT_EQ(branch.child_checksum(2), computed_checksum(pages, l2, 8, std::nullopt));
    EXPECT_EQ(*checksum, computed_checksum(pages, root, 8, std::nullopt));
}

TEST(ChecksumFinalisation, BranchOverCommittedChildrenHashesOnlyItself) {
    HandBuiltTree t(kU64Bytes);
    MemoryPages& pages = *t.pages();
    const PageNumber l0 = t.leaf({{u64_key(1), bytes("a")}});
    const PageNumber l1 = t.leaf({{u64_key(2), bytes("b")}});
    pages.commit();
    // The root is new, but both children predate the commit.
    const PageNumber root = t.branch({l0, l1}, {u64_key(1)});
    const auto before = pages.bytes_of(root);

    auto checksum = finalize_subtree_checksums(write_view(t.pages(), t.layout()), root);
    ASSERT_TRUE(checksum.has_value());
    EXPECT_EQ(pages.calls(Call::Write), 1u);
    // No child entry changes, so the root's bytes stay as built and only its own hash is produced.
    EXPECT_EQ(pages.bytes_of(root), before);
    EXPECT_EQ(*checksum, computed_checksum(pages, root, 8, std::nullopt));
}

TEST(ChecksumFinalisation, StorageErrorKeepsTheRootRecordAndCanBeRetried) {
    TreeHarness h(512, kU64Bytes);
    fill(h, 0, 300);
    const auto before = h.tree().root();
    // Makes page writes fail partway through the walk, after some pages have already been checked
    // out.
    h.pages().fail_from(Call::Write, 6);
    auto failed = finalize_checksums(h.tree());
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<StorageError::Io>());
    // A failed finalisation leaves the tree's root record as it was.
    EXPECT_EQ(h.tree().root(), before);
    h.pages().heal();
    // After healing, a retry finalises everything, and the same dirty pages are still counted and
    // written.
    finalize_and_check(h);
}

TEST(ChecksumFinalisation, DamagedPages) {
    HandBuiltTree t(kU64Bytes);
    MemoryPages& pages = *t.pages();
    const PageNumber leaf = t.leaf({{u64_key(1), bytes("a")}});
    // Checksum of the sound leaf, used as the expected checksum once its bytes are damaged.
    const auto good = computed_checksum(pages, leaf, 8, std::nullopt);

    // A leaf without pairs: finalising reports the damage, verifying says no.
    set_byte(pages, leaf, 2, 0);
    auto finalised = finalize_subtree_checksums(write_view(t.pages(), t.layout()), leaf);
    ASSERT_FALSE(finalised.has_value());
    EXPECT_THAT(finalised.error().display(), ::testing::HasSubstr("Leaf page " + leaf.to_string()));
    // Verification turns the same damage into a false verdict, not an error.
    auto verified = verify_tree_checksums(read_view(t.pages(), t.layout()), leaf, good);
    ASSERT_TRUE(verified.has_value());
    EXPECT_FALSE(*verified);

    // An unknown node kind: verification says no, finalisation is fatal.
    set_byte(pages, leaf, 0, 7);
    verified = verify_tree_checksums(read_view(t.pages(), t.layout()), leaf, good);
    ASSERT_TRUE(verified.has_value());
    EXPECT_FALSE(*verified);
    EXPECT_FATAL((void)finalize_subtree_checksums(write_view(t.pages(), t.layout()), leaf),
                 "internal error: entered unreachable code");
}

TEST(ChecksumFinalisation, PagesOfEarlierCommitsAreNeverCheckedOut) {
    HandBuiltTree t(kU64Bytes);
    const PageNumber leaf = t.leaf({{u64_key(1), bytes("a")}});
    t.pages()->commit();
    const auto view = write_view(t.pages(), t.layout());
    // Both finalisation and the dirty walk require their starting page to be uncommitted. A
    // committed start is fatal rather than skipped.
    EXPECT_FATAL((void)finalize_subtree_checksums(view, leaf),
                 "assertion failed: self.mem.uncommitted(page_number)");
    EXPECT_FATAL((void)visit_dirty_subtree(
                     view, leaf, [](WritablePage) -> std::expected<void, StorageError> { return {}; }),
                 "assertion failed: self.mem.uncommitted(page_number)");
}

TEST(ChecksumVerification, EveryUsedByteCounts) {
    TreeHarness h(512, kU64Bytes);
    fill(h, 0, 40);
    // Finalises 40 pairs to get real checksums, then corrupts one byte at a time.
    auto root = finalize_checksums(h.tree());
    ASSERT_TRUE(root.has_value() && root->has_value());
    const TreeHeader header = **root;
    MemoryPages& pages = h.pages();
    const auto all = reachable_pages(pages, header.root);
    ASSERT_GT(all.size(), 3u);
    for (PageNumber page : all) {
        const auto bytes = pages.bytes_of(page);
        // Number of bytes the node uses, which is the part the checksum covers.
        const std::size_t used = used_length(bytes, 8, std::nullopt);
        for (std::size_t at = 0; at < used; ++at) {
            flip_byte(pages, page, at);
            EXPECT_FALSE(verifies(h.pages_ptr(), h.layout(), header)) << page.to_string() << " byte " << at;
            // Flipping the byte a second time restores it, so each check starts from an intact
            // tree.
            flip_byte(pages, page, at);
        }
        if (used < bytes.size()) {
            flip_byte(pages, page, used);  // past the node: not covered
            EXPECT_TRUE(verifies(h.pages_ptr(), h.layout(), header));
            flip_byte(pages, page, used);
        }
    }
    EXPECT_TRUE(verifies(h.pages_ptr(), h.layout(), header));
    PageChecksum wrong = header.checksum;
    // A wrong expected root checksum also fails, even with every page intact.
    wrong.low ^= 1;
    EXPECT_FALSE(verifies(h.pages_ptr(), h.layout(), TreeHeader{header.root, wrong, header.length}));
}

TEST(ChecksumVerification, StopsAtTheFirstMismatch) {
    HandBuiltTree t(kU64Bytes);
    MemoryPages& pages = *t.pages();
    const PageNumber l0 = t.leaf({{u64_key(1), bytes("a")}});
    const PageNumber l1 = t.leaf({{u64_key(2), bytes("b")}});
    const PageNumber l2 = t.leaf({{u64_key(3), bytes("c")}});
    const PageNumber root = t.branch({l0, l1, l2}, {u64_key(1), u64_key(2)});
    auto checksum = finalize_subtree_checksums(write_view(t.pages(), t.layout()), root);
    ASSERT_TRUE(checksum.has_value());
    // Header built from the finalised checksum and the tree's three pairs.
    const TreeHeader header{root, *checksum, 3};
    EXPECT_TRUE(verifies(t.pages(), t.layout(), header));

    // Byte 12 lies inside L1's used bytes, so L1 no longer matches its recorded checksum.
    flip_byte(pages, l1, 12);
    // Verification reads the root and then the children left to right, so a mismatch in L1 means
    // L2 is never read.
    const auto reads = pages.calls(Call::Read);
    EXPECT_FALSE(verifies(t.pages(), t.layout(), header));
    EXPECT_EQ(pages.calls(Call::Read) - reads, 3u);  // root, L0, L1: not L2

    // With reads failing, verification returns the storage error instead of a verdict.
    pages.fail_from(Call::Read, 1);
    auto failed = verify_tree_checksums(read_view(t.pages(), t.layout()), root, header.checksum);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<StorageError::Io>());
}

TEST(DirtyPageVisit, HandsOutTheTransactionsLeavesLeftToRight) {
    TreeHarness h(512, kU64Bytes);
    fill(h, 0, 300);
    h.commit();
    // Runs visit_dirty_pages from the current root and records each leaf handed out. The callback
    // returns an error once fail_at leaves have been seen; fail_at 0 never stops the walk.
    const auto visit = [&](std::vector<PageNumber>& seen, std::size_t fail_at) {
        RawMutableTree view = write_view(h.pages_ptr(), h.layout(), h.tree().root());
        return visit_dirty_pages(view, [&](WritablePage leaf) -> std::expected<void, StorageError> {
            EXPECT_EQ(leaf.memory()[0], NODE_LEAF);
            seen.push_back(leaf.page_number());
            if (seen.size() == fail_at) return std::unexpected(StorageError::corrupted("stop"));
            return {};
        });
    };

    std::vector<PageNumber> seen;
    const auto calls = h.pages().calls(Call::Read) + h.pages().calls(Call::Write);
    // Right after a commit no page is dirty, so nothing is handed out and no page is read or
    // written.
    ASSERT_TRUE(visit(seen, 0).has_value());
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(h.pages().calls(Call::Read) + h.pages().calls(Call::Write), calls);

    // 0 and 1750 are existing keys far apart, so two different leaves become dirty.
    h.insert(u64_key(7 * 250), filled(3, 1));
    h.insert(u64_key(0), filled(3, 2));
    std::vector<PageNumber> expected;
    // The expected list is the uncommitted leaves in reachable_pages order.
    for (PageNumber p : reachable_pages(h.pages(), h.tree().root()->root)) {
        if (h.pages().uncommitted(p) && h.pages().bytes_of(p)[0] == NODE_LEAF) expected.push_back(p);
    }
    ASSERT_EQ(expected.size(), 2u);
    // reachable_pages lists level by level; both leaves sit on one level,
    // the one of key 0 first.
    ASSERT_TRUE(visit(seen, 0).has_value());
    EXPECT_EQ(seen, expected);

    seen.clear();
    // Stopping on the first leaf returns the callback's error and hands out no further leaves.
    auto stopped = visit(seen, 1);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace tarvek::engine::test
