#pragma once

// Multimap value collections. A multimap table is an outer B-tree whose
// value for each key is a collection record telling where that key's values
// are kept:
//
//   kind 1 (COLLECTION_INLINE)   inside the record itself. Nothing here reads
//                                past the kind byte; every reader passes over
//                                such records.
//   kind 3 (COLLECTION_SUBTREE)  in a B-tree of their own (keys: the values,
//                                values: the unit type). 33 bytes:
//
//     0   u8    3
//     1   u64   packed root page number of the sub-tree
//     9   u128  checksum of the sub-tree's root page
//     25  u64   number of values in the sub-tree
//
//   Bytes 1 to 32 are the sub-tree's TreeHeader in its stored form.
//
// The checksum operations of a multimap table must reach into the sub-trees:
// finalisation finalises the sub-trees first and rewrites their records in
// the outer leaves, then finalises the outer tree (whose leaf checksums cover
// the rewritten records); verification checks the outer tree and then every
// sub-tree.
//
// The fixed key width below is that of the table's key type; the fixed value
// width that of its value type, which is the key width of every sub-tree.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "engine/page_store/page_buffer.hpp"
#include "engine/tree_store/btree.hpp"
#include "engine/tree_store/tree_pages.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/file_format.hpp"
#include "engine/vocabulary/tree_header.hpp"
#include "engine/vocabulary/types.hpp"

namespace tarvek::engine {

// The sub-tree a collection record refers to; none for an inline record. An
// empty record, a kind other than 1 and 3, and a kind-3 record shorter than
// 33 bytes are fatal.
std::optional<TreeHeader> decode_multimap_collection(Bytes record);

// The 33-byte kind-3 record of a sub-tree.
std::vector<std::uint8_t> encode_multimap_subtree_collection(const TreeHeader& subtree);

// The sub-trees that the pairs of one outer-tree page refer to, in pair order.
using SubtreeCollectionList = std::vector<TreeHeader>;

// A branch gives an empty list; a leaf lists its kind-3 records. An empty page
// and a node kind other than leaf or branch are fatal.
SubtreeCollectionList multimap_leaf_subtrees(Bytes page, FixedWidth fixed_key_width);

// What finalising the collections of one outer leaf needs.
struct CollectionFinalizeContext {
    FixedWidth fixed_key_width;
    FixedWidth fixed_value_width;
    std::shared_ptr<TreePages> mem;
    std::shared_ptr<FreedPageList> freed_pages;
};

// Finalises every sub-tree whose root the running transaction allocated and
// that a record of `leaf` (an outer leaf of the running transaction, checked
// out) refers to, then rewrites those records with the new root checksums.
// Records of sub-trees of earlier commits are left as they are.
std::expected<void, StorageError> finalize_collection_checksums(const CollectionFinalizeContext& context,
                                                                WritablePage leaf);

// Finalises the sub-trees and then the outer tree of a multimap table, and
// answers the table's root record with its root's real checksum. A root of an
// earlier commit keeps its record. On an error the records already rewritten
// stay rewritten.
std::expected<std::optional<TreeHeader>, StorageError> finalize_multimap_checksums(
    std::optional<TreeHeader> root, FixedWidth fixed_key_width, FixedWidth fixed_value_width,
    std::shared_ptr<TreePages> mem);

// Whether the outer tree and every sub-tree match their recorded checksums;
// false at the first mismatch. A table without a root answers true.
std::expected<bool, StorageError> verify_multimap_checksums(std::optional<TreeHeader> root,
                                                            FixedWidth fixed_key_width,
                                                            FixedWidth fixed_value_width,
                                                            std::shared_ptr<TreePages> mem, ReadHint hint);

}  // namespace tarvek::engine
