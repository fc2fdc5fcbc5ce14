#pragma once

// Trees built page by page with the node assemblers, so that the read side
// can be tested on exact shapes (including stale separators that only a
// delete would leave behind).

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/tree_store/node_assembler.hpp"
#include "support/engine/memory_pages.hpp"
#include "tree_harness.hpp"

namespace tarvek::engine::test {

class HandBuiltTree {
public:
    explicit HandBuiltTree(const TreeLayout& layout, std::uint32_t page_size = 4096)
        : layout_(layout), pages_(std::make_shared<MemoryPages>(page_size)) {}

    const std::shared_ptr<MemoryPages>& pages() const { return pages_; }
    const TreeLayout& layout() const { return layout_; }

    PageNumber leaf(const std::vector<std::pair<ByteVec, ByteVec>>& pairs) {
        LeafAssembler assembler(pairs.size(), layout_.key_width(), layout_.value_width, *pages_, tracker_);
        for (const auto& [k, v] : pairs) assembler.push(k, v);
        auto built = std::move(assembler).build();
        EXPECT_TRUE(built.has_value());
        return built->page_number();
    }

    PageNumber branch(const std::vector<PageNumber>& children, const std::vector<ByteVec>& keys) {
        BranchAssembler assembler(children.size(), layout_.key_width(), *pages_, tracker_);
        for (PageNumber child : children) assembler.push_child(child, CHECKSUM_PENDING);
        for (const auto& key : keys) assembler.push_key(key);
        auto built = std::move(assembler).build();
        EXPECT_TRUE(built.has_value());
        return built->page_number();
    }

private:
    TreeLayout layout_;
    std::shared_ptr<MemoryPages> pages_;
    PageTracker tracker_;
};

// u64 keys 10, 20, ..., 90 with values "v10" ... in three levels:
//
//                    root [45]
//          B0 [25]                 B1 [60, 85]
//   L0 {10,20}  L1 {30,40}   L2 {50,60}  L3 {70,80}  L4 {90}
//
// Separators 25, 45 and 85 are stale (no key equals them), as deletes leave
// them; 60 is the last key of its left child, as splits make them.
struct ThreeLevelTree {
    HandBuiltTree tree{kU64Bytes};
    std::vector<PageNumber> leaves;
    PageNumber b0, b1, root;

    static ByteVec value_of(std::uint64_t k) { return bytes("v" + std::to_string(k)); }

    ThreeLevelTree() {
        const std::vector<std::vector<std::uint64_t>> groups = {{10, 20}, {30, 40}, {50, 60}, {70, 80}, {90}};
        for (const auto& group : groups) {
            std::vector<std::pair<ByteVec, ByteVec>> pairs;
            for (auto k : group) pairs.emplace_back(u64_key(k), value_of(k));
            leaves.push_back(tree.leaf(pairs));
        }
        b0 = tree.branch({leaves[0], leaves[1]}, {u64_key(25)});
        b1 = tree.branch({leaves[2], leaves[3], leaves[4]}, {u64_key(60), u64_key(85)});
        root = tree.branch({b0, b1}, {u64_key(45)});
    }
};

}  // namespace tarvek::engine::test
