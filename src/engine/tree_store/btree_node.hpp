#pragma once

// Small checks shared by the tree walkers: the node kind of a page and the
// child page numbers of a branch.

#include <cstdint>

#include "base/fatal.hpp"
#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/types.hpp"

namespace tarvek::engine {

// Byte 0 of a node: NODE_LEAF or NODE_BRANCH. An empty page and any other
// type byte are fatal.
inline std::uint8_t node_kind(Bytes page) {
    fatal_unless(!page.empty(), "index out of bounds: the len is 0 but the index is 0");
    const std::uint8_t kind = page[0];
    if (kind != NODE_LEAF && kind != NODE_BRANCH) [[unlikely]] {
        fatal("internal error: entered unreachable code");
    }
    return kind;
}

// The page number of child i; a child the branch does not have is fatal.
inline PageNumber branch_child(const BranchReader& branch, std::size_t i) {
    const auto child = branch.child_page(i);
    fatal_unless(child.has_value(), "branch page has no child at this index");
    return *child;
}

}  // namespace tarvek::engine
