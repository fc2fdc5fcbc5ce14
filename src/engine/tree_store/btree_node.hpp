#pragma once

// Small checks shared by the tree walkers: the node kind of a page, the
// child page numbers of a branch and the depth of a descent; and the loop
// that walks from a page down to a leaf holding each page it passes (a point
// lookup walks its own way, borrowing the pages it keeps: tree_get).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include "base/fatal.hpp"
#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/tree_pages.hpp"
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
inline constexpr std::string_view TREE_TOO_DEEP_TEXT = "B-tree deeper than 64 levels: its pages form a cycle";

inline void check_tree_depth(std::size_t depth) {
    if (depth > MAX_TREE_DEPTH) [[unlikely]]
        fatal(TREE_TOO_DEEP_TEXT);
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

// Walks from `page` down to a leaf and gives the leaf. At each branch it
// enters the child `choose(branch)` names, reading it with `hint`, and hands
// the branch it leaves to `leave(page, index, num_keys, depth)` first, which
// may keep the page (a cursor keeps its parents; a plain lookup drops it).
// `depth` counts the levels below the walk's start, which is at `depth` on
// entry.
template <class Choose, class Leave>
std::expected<Page, StorageError> descend_to_leaf(Page page, std::size_t& depth, FixedWidth key_width,
                                                  TreePages& pages, ReadHint hint, Choose&& choose,
                                                  Leave&& leave) {
    while (node_kind(page.memory()) == NODE_BRANCH) {
        check_tree_depth(depth + 1);
        const BranchReader branch(page.memory(), key_width);
        const std::size_t index = choose(branch);
        const std::size_t num_keys = branch.num_keys();
        auto child = pages.get_page(branch_child(branch, index), hint);
        if (!child) return std::unexpected(std::move(child.error()));
        leave(page, index, num_keys, depth);
        ++depth;
        page = std::move(*child);
    }
    return page;
}

// For a walk that keeps nothing of the branches it leaves.
inline void drop_branch(Page&, std::size_t, std::size_t, std::size_t) noexcept {}

}  // namespace tarvek::engine
