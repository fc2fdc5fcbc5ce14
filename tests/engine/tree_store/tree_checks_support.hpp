#pragma once

// Helpers of the checksum, visitor, multimap and drain tests: looking at a
// tree's pages in the in-memory page store without going through the code
// under test.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/btree_node.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/node_checksum.hpp"
#include "engine/tree_store/raw_tree.hpp"
#include "support/engine/memory_pages.hpp"

namespace tarvek::engine::test {

// The pages of the tree under `root`, parents before children.
inline std::vector<PageNumber> reachable_pages(const MemoryPages& pages, PageNumber root) {
    std::vector<PageNumber> out{root};
    for (std::size_t at = 0; at < out.size(); ++at) {
        const auto bytes = pages.bytes_of(out[at]);
        if (node_kind(bytes) == NODE_LEAF) continue;
        const BranchReader branch(bytes, std::nullopt);
        for (std::size_t i = 0; i <= branch.num_keys(); ++i) out.push_back(*branch.child_page(i));
    }
    return out;
}

// The bytes a page's checksum covers.
inline std::size_t used_length(Bytes page, FixedWidth key_width, FixedWidth value_width) {
    if (node_kind(page) == NODE_LEAF) return LeafReader(page, key_width, value_width).total_length();
    const BranchReader branch(page, key_width);
    const Bytes last_key = *branch.key_at(branch.num_keys() - 1);
    return static_cast<std::size_t>(last_key.data() + last_key.size() - page.data());
}

inline PageChecksum computed_checksum(const MemoryPages& pages, PageNumber page, FixedWidth key_width,
                                      FixedWidth value_width) {
    const auto bytes = pages.bytes_of(page);
    return xxh3_checksum(Bytes(bytes).first(used_length(bytes, key_width, value_width)));
}

// Every recorded checksum under `root` (and the root record's) equals the
// hash of the page it names.
inline void expect_real_checksums(const MemoryPages& pages, const TreeHeader& root, FixedWidth key_width,
                                  FixedWidth value_width) {
    EXPECT_EQ(root.checksum, computed_checksum(pages, root.root, key_width, value_width));
    for (PageNumber page : reachable_pages(pages, root.root)) {
        const auto bytes = pages.bytes_of(page);
        if (node_kind(bytes) == NODE_LEAF) continue;
        const BranchReader branch(bytes, key_width);
        for (std::size_t i = 0; i <= branch.num_keys(); ++i) {
            EXPECT_EQ(branch.child_checksum(i),
                      computed_checksum(pages, *branch.child_page(i), key_width, value_width))
                << "child " << i << " of " << page.to_string();
        }
    }
}

// Flips the lowest bit of byte `at` of a page.
inline void flip_byte(MemoryPages& pages, PageNumber page, std::size_t at) {
    auto writable = pages.get_page_mut(page);
    ASSERT_TRUE(writable.has_value());
    writable->memory_mut()[at] ^= 0x01;
}

inline void set_byte(MemoryPages& pages, PageNumber page, std::size_t at, std::uint8_t value) {
    auto writable = pages.get_page_mut(page);
    ASSERT_TRUE(writable.has_value());
    writable->memory_mut()[at] = value;
}

}  // namespace tarvek::engine::test
