#pragma once

// Page checksums of a B-tree: finalisation before a commit and verification
// of a stored tree.
//
// While a write transaction runs, every page it writes is recorded with the
// placeholder CHECKSUM_PENDING in its parent (or the tree's root record), so
// that later changes may edit the page again without rehashing it.
// Finalisation replaces the placeholders bottom-up: it recomputes the
// checksum of every page the running transaction allocated, starting from the
// root and descending only into such pages, hashing each exactly once after
// all of its children. Pages of earlier commits are never changed in place,
// so their recorded checksums stay valid and they are neither read nor
// rehashed, whatever value is recorded for them.
//
// Verification walks a stored tree read-only, recomputing every page's
// checksum and comparing it with the one its parent (or the root record)
// holds; it stops at the first mismatch.

#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "engine/page_store/page_buffer.hpp"
#include "engine/tree_store/btree.hpp"
#include "engine/tree_store/raw_tree.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/page_number.hpp"
#include "engine/vocabulary/tree_header.hpp"
#include "engine/vocabulary/xxh3.hpp"

namespace tarvek::engine {

// Fatal text for finalising or visiting a page the running transaction did
// not allocate.
inline constexpr std::string_view NOT_UNCOMMITTED_TEXT =
    "assertion failed: self.mem.uncommitted(page_number)";

// Finalises the tree and answers its root record (none for an empty tree),
// which is also stored back into the tree. An empty tree, and a tree whose
// root belongs to an earlier commit, come back unchanged without a read. On
// an error the tree's root record is left as it was; pages already rewritten
// keep their new checksums.
std::expected<std::optional<TreeHeader>, StorageError> finalize_checksums(MutableTree& tree);

// The real checksum of `page` after everything below it has been finalised.
// `page` must have been allocated by the running transaction (fatal
// otherwise). A damaged node layout is the Corrupted error of the checksum
// routines.
std::expected<PageChecksum, StorageError> finalize_subtree_checksums(const RawMutableTree& view,
                                                                     PageNumber page);

// Takes a leaf of the running transaction, checked out for writing, and
// releases it when done.
using DirtyLeafVisitor = std::function<std::expected<void, StorageError>(WritablePage leaf)>;

// Hands every leaf that the running transaction allocated and that is
// reachable from the root through such branches to `visitor`, left to right.
// A root of an earlier commit (or no root) visits nothing and reads nothing.
// The first error ends the walk.
std::expected<void, StorageError> visit_dirty_pages(const RawMutableTree& view,
                                                    const DirtyLeafVisitor& visitor);
// The same from `page`, which must have been allocated by the running
// transaction (fatal otherwise). A branch stays checked out while its
// children are visited.
std::expected<void, StorageError> visit_dirty_subtree(const RawMutableTree& view, PageNumber page,
                                                      const DirtyLeafVisitor& visitor);

// Whether the subtree under `page` hashes to `expected` and matches every
// checksum recorded inside it. A damaged node, or a node kind other than leaf
// or branch, answers false; only page reads fail. Nothing is written.
std::expected<bool, StorageError> verify_tree_checksums(const RawTree& view, PageNumber page,
                                                        PageChecksum expected);

}  // namespace tarvek::engine
