#pragma once

// Small checks shared by the tree walkers: the node kind of a page, the
// child page numbers of a branch and the depth of a descent.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fatal.hpp"
#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/vocabulary/types.hpp"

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

// A tree over at most 2^40 pages whose branches have two children or more is
// at most 41 levels deep. A descent past MAX_TREE_DEPTH levels means damaged
// pages that point back up the tree; it stops with a fatal assertion instead
// of looping or recursing without end.
inline constexpr std::size_t MAX_TREE_DEPTH = 64;
inline constexpr std::string_view kTreeTooDeepText = "B-tree deeper than 64 levels: its pages form a cycle";

inline void check_tree_depth(std::size_t depth) {
    if (depth > MAX_TREE_DEPTH) [[unlikely]] fatal(kTreeTooDeepText);
}

// One level of a recursive descent: counts itself into `depth` while it lives.
class DescentLevel {
public:
    explicit DescentLevel(std::size_t& depth) : depth_(depth) { check_tree_depth(++depth_); }
    ~DescentLevel() { --depth_; }
    DescentLevel(const DescentLevel&) = delete;
    DescentLevel& operator=(const DescentLevel&) = delete;

private:
    std::size_t& depth_;
};

}  // namespace tarvek::engine
