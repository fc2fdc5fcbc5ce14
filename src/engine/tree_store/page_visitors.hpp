#pragma once

// Walks over every page of a tree, for the jobs that need a tree's pages
// rather than its pairs: repair marks each page allocated in a rebuilt
// allocator state, and deleting a table gives each page back.
//
// A walk is pre-order: it calls the visitor with the path of page numbers
// from the walk's first page to the current page, before it reads that page
// (so the visitor sees even a page whose read then fails), then walks the
// children of a branch from left to right. The multimap walk also follows
// every sub-tree that a leaf of a multimap table's outer tree refers to:
// after the leaf, each sub-tree in pair order, each visited with the leaf's
// path followed by the path inside the sub-tree.
//
// A failed page read ends the walk with its error; the visits made before it
// stay made. Walks only read, with the view's read hint.

#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "engine/tree_store/raw_tree.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/page_number.hpp"

namespace tarvek::engine {

// Called once per page with the path from the walk's first page to it (never
// empty; its last element is the page).
using PageVisitor = std::function<void(std::span<const PageNumber> path)>;

// Marks one page run as allocated; repair passes the page manager's
// mark_page_allocated.
using MarkPageAllocated = std::function<void(PageNumber page)>;

// The tree walk from the last page of `path`. An empty path is fatal.
std::expected<void, StorageError> visit_tree_pages(const RawTree& view, std::span<const PageNumber> path,
                                                   const PageVisitor& visitor);

// The multimap walk from the last page of `path`. `table` is the multimap
// table's view with its own key and value widths: the outer tree is read
// with the key width (its values are collection records), each sub-tree with
// the table's value width as key width. An empty path is fatal.
std::expected<void, StorageError> visit_multimap_pages(const RawTree& table, std::span<const PageNumber> path,
                                                       const PageVisitor& visitor);

// Repair of the table directory: marks every page of the tree whose root is
// `table_tree.root` (its widths are not used). No root: nothing to do.
std::expected<void, StorageError> visit_table_tree_pages(const RawTree& table_tree,
                                                         const MarkPageAllocated& mark);

// Repair of one table, from `path` (normally [root]).
std::expected<void, StorageError> visit_table_pages(const RawTree& table, std::span<const PageNumber> path,
                                                    const MarkPageAllocated& mark);
// Table deletion: appends every page of the table, from `path`, to `pages`.
std::expected<void, StorageError> collect_table_pages(const RawTree& table, std::span<const PageNumber> path,
                                                      std::vector<PageNumber>& pages);

// The same for a multimap table and all its sub-trees, from the table's root.
// No root: nothing to do.
std::expected<void, StorageError> visit_multimap_table_pages(const RawTree& table,
                                                             const MarkPageAllocated& mark);
std::expected<void, StorageError> collect_multimap_table_pages(const RawTree& table,
                                                               std::vector<PageNumber>& pages);

}  // namespace tarvek::engine
