// Damaged pages that point back up the tree: every descent stops with a fatal
// assertion instead of looping or recursing without end.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/tree_store/branch_editor.hpp"
#include "engine/tree_store/btree.hpp"
#include "engine/tree_store/btree_iters.hpp"
#include "engine/tree_store/btree_mutator.hpp"
#include "engine/tree_store/btree_node.hpp"
#include "engine/tree_store/page_visitors.hpp"
#include "hand_built_tree.hpp"
#include "support/expect_fatal.hpp"

namespace tarvek::engine::test {
namespace {

// The three-level tree with the last child of B1 (leaf L4) replaced by the
// root: every key above 85 leads round the cycle root -> B1 -> root.
struct CyclicTree : ThreeLevelTree {
    CyclicTree() {
        auto b1_page = tree.pages()->get_page_mut(b1);
        EXPECT_TRUE(b1_page.has_value());
        BranchEditor(b1_page->memory_mut()).write_child(2, root, CHECKSUM_PENDING);
    }
    TreeHeader header() const { return TreeHeader{root, CHECKSUM_PENDING, 9}; }
};

void drain(std::expected<RangeIter, StorageError> range) {
    while (range.has_value()) {
        auto next = range->next();
        if (!next || !*next) break;
    }
}

void get_above_85() {
    CyclicTree t;
    auto reader = TreeReader::create(t.header(), ReadHint::Clean, nullptr, t.tree.pages(), kU64Bytes);
    (void)reader->get(u64_key(95));
}

void last_pair() {
    CyclicTree t;
    auto reader = TreeReader::create(t.header(), ReadHint::Clean, nullptr, t.tree.pages(), kU64Bytes);
    (void)reader->last();
}

void range_above_85() {
    CyclicTree t;
    drain(RangeIter::new_between(u64_key(90), u64_key(100), t.root, kU64Bytes, t.tree.pages(), ReadHint::Clean));
}

// The scan reads the four sound leaves, climbs to B1 and enters the root
// again, deeper each round.
void full_scan() {
    CyclicTree t;
    drain(RangeIter::new_full(t.root, kU64Bytes, t.tree.pages(), ReadHint::Clean));
}

void mutate_above_85(bool insert) {
    CyclicTree t;
    std::optional<TreeHeader> root = t.header();
    std::vector<PageNumber> freed;
    auto tracker = std::make_shared<PageTracker>(PageTracker::Track{});
    TreeMutator mutator(root, t.tree.pages(), freed, tracker, false, kU64Bytes);
    if (insert) {
        (void)mutator.insert(u64_key(95), bytes("v95"));
    } else {
        (void)mutator.remove(u64_key(95));
    }
}

void page_walk() {
    CyclicTree t;
    const RawTree view{t.header(), kU64Bytes.key_width(), kU64Bytes.value_width, t.tree.pages(), ReadHint::Clean};
    const PageNumber start = t.root;
    (void)visit_tree_pages(view, std::span(&start, 1), [](std::span<const PageNumber>) {});
}

TEST(TreeCycle, EveryDescentStops) {
    const std::string text(TREE_TOO_DEEP_TEXT);
    EXPECT_FATAL(get_above_85(), text);
    EXPECT_FATAL(last_pair(), text);
    EXPECT_FATAL(range_above_85(), text);
    EXPECT_FATAL(full_scan(), text);
    EXPECT_FATAL(mutate_above_85(true), text);
    EXPECT_FATAL(mutate_above_85(false), text);
    EXPECT_FATAL(page_walk(), text);
}

}  // namespace
}  // namespace tarvek::engine::test
