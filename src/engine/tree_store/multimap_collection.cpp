/*
 * Carries the checksum work of multimap tables into the per-key sub-trees. Collection records are
 * decoded from, and encoded into, the values of outer leaves, which are read as variable-width.
 * Finalisation visits the dirty outer leaves, finalises each sub-tree the transaction allocated
 * and rewrites its record with the new checksum, and then finalises the outer root, so its
 * checksum covers the rewritten records. Verification checks the outer tree first, then descends
 * through it page by page and checks every sub-tree found in its leaves.
 */
#include "engine/tree_store/multimap_collection.hpp"

#include <utility>

#include "base/fatal.hpp"
#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/btree_node.hpp"
#include "engine/tree_store/leaf_editor.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/raw_tree.hpp"
#include "engine/tree_store/tree_checksums.hpp"

namespace tarvek::engine {
namespace {

// Pair i of a leaf read with variable-width values; a missing pair is fatal.
LeafEntry pair_at(const LeafReader& leaf, std::size_t i) {
    // Outer values are read as variable-width; a pair that can't be read stops the process.
    auto entry = leaf.entry(i);
    fatal_unless(entry.has_value(), "called `Option::unwrap()` on a `None` value");
    return *entry;
}

// Verifies the subtrees of every page under `page_number` of the outer tree,
// parents before children.
std::expected<bool, StorageError> verify_subtrees_below(const RawTree& outer, const RawTree& subtree_shape,
                                                        PageNumber page_number) {
    // Each page is fetched with the outer tree's read hint.
    auto page = outer.mem->get_page(page_number, outer.read_hint);
    if (!page) return std::unexpected(std::move(page.error()));
    // Only leaves hold collection records; branch pages just lead further down.
    if (node_kind(page->memory()) == NODE_LEAF) {
        for (const TreeHeader& subtree : multimap_leaf_subtrees(page->memory(), outer.fixed_key_width)) {
            // Every sub-tree has the same shape (the table's value width as key width, zero-width
            // values) and differs only in its root.
            RawTree view = subtree_shape;
            view.root = subtree;
            auto ok = verify_tree_checksums(view, subtree.root, subtree.checksum);
            // A storage error and a false answer both stop the walk at once and are passed up
            // unchanged.
            if (!ok || !*ok) return ok;
        }
        return true;
    }
    const BranchReader branch(page->memory(), outer.fixed_key_width);
    // A branch with k keys has k + 1 children, hence the inclusive bound.
    for (std::size_t i = 0; i <= branch.num_keys(); ++i) {
        auto ok = verify_subtrees_below(outer, subtree_shape, branch_child(branch, i));
        if (!ok || !*ok) return ok;
    }
    return true;
}

}  // namespace

std::optional<TreeHeader> decode_multimap_collection(Bytes record) {
    fatal_unless(!record.empty(), "index out of bounds: the len is 0 but the index is 0");
    switch (record[0]) {
        case COLLECTION_INLINE:
            return std::nullopt;
        case COLLECTION_SUBTREE:
            // Only the minimum length is checked; bytes past 33 are ignored.
            fatal_unless(record.size() >= SUBTREE_COLLECTION_SIZE,
                         "range end index 33 out of range for slice");
            // Bytes 1 to 32 hold the stored TreeHeader, so loading starts one byte past the kind.
            return TreeHeader::load(record.data() + 1);
        default:
            fatal("internal error: entered unreachable code");
    }
}

std::vector<std::uint8_t> encode_multimap_subtree_collection(const TreeHeader& subtree) {
    // The vector is sized to the full record so that store can fill the 32 header bytes after the
    // kind byte.
    std::vector<std::uint8_t> out(SUBTREE_COLLECTION_SIZE);
    out[0] = COLLECTION_SUBTREE;
    subtree.store(out.data() + 1);
    return out;
}

SubtreeCollectionList multimap_leaf_subtrees(Bytes page, FixedWidth fixed_key_width) {
    SubtreeCollectionList out;
    // A branch's entries are child pointers, not collection records.
    if (node_kind(page) == NODE_BRANCH) return out;
    const LeafReader leaf(page, fixed_key_width, std::nullopt);
    for (std::size_t i = 0; i < leaf.num_pairs(); ++i) {
        // Inline records decode to nullopt and are left out of the list.
        if (auto subtree = decode_multimap_collection(pair_at(leaf, i).value)) out.push_back(*subtree);
    }
    return out;
}

std::expected<void, StorageError> finalize_collection_checksums(const CollectionFinalizeContext& context,
                                                                WritablePage leaf) {
    struct Update {
        std::size_t pair;
        TreeHeader subtree;
    };
    std::vector<Update> updates;
    {
        const LeafReader reader(leaf.memory(), context.fixed_key_width, std::nullopt);
        for (std::size_t i = 0; i < reader.num_pairs(); ++i) {
            auto subtree = decode_multimap_collection(pair_at(reader, i).value);
            // A sub-tree whose root is already committed keeps the record from that commit; only
            // roots the running transaction allocated need finalising.
            if (!subtree || !context.mem->uncommitted(subtree->root)) continue;
            // The sub-tree's keys have the table's value width and its values are zero-width.
            const RawMutableTree view{*subtree, context.fixed_value_width, 0, context.freed_pages,
                                      context.mem};
            auto checksum = finalize_subtree_checksums(view, subtree->root);
            if (!checksum) return std::unexpected(std::move(checksum.error()));
            // Only the copy's checksum changes; its root page and value count stay as decoded.
            subtree->checksum = *checksum;
            updates.push_back(Update{i, *subtree});
        }
    }

    if (!updates.empty()) {
        // Each record is replaced by another 33-byte record and no pair is added or removed, so
        // the pair indices gathered above still name the same pairs.
        LeafEditor editor(leaf.memory_mut(), context.fixed_key_width, std::nullopt);
        for (const Update& update : updates) {
            editor.replace_value(update.pair, encode_multimap_subtree_collection(update.subtree));
        }
    }
    return {};
}

std::expected<std::optional<TreeHeader>, StorageError> finalize_multimap_checksums(
    std::optional<TreeHeader> root, FixedWidth fixed_key_width, FixedWidth fixed_value_width,
    std::shared_ptr<TreePages> mem) {
    // Finalisation never frees a page: the list exists to be checked empty.
    auto freed = std::make_shared<FreedPageList>();
    // The outer tree's values are collection records, hence no fixed value width.
    const RawMutableTree outer{root, fixed_key_width, std::nullopt, freed, mem};
    const CollectionFinalizeContext context{fixed_key_width, fixed_value_width, mem, freed};

    // The sub-trees first: their records live in the outer leaves, whose
    // checksums must cover the rewritten records.
    auto visited = visit_dirty_pages(
        outer, [&](WritablePage leaf) { return finalize_collection_checksums(context, std::move(leaf)); });
    if (!visited) return std::unexpected(std::move(visited.error()));

    // A root of an earlier commit keeps its record; an empty table (no root) is returned as is.
    if (root && mem->uncommitted(root->root)) {
        auto checksum = finalize_subtree_checksums(outer, root->root);
        if (!checksum) return std::unexpected(std::move(checksum.error()));
        root->checksum = *checksum;
    }

    auto lock = freed->mutex.lock();
    fatal_unless(freed->pages.empty(), "assertion failed: freed_pages.lock().unwrap().is_empty()");
    return root;
}

std::expected<bool, StorageError> verify_multimap_checksums(std::optional<TreeHeader> root,
                                                            FixedWidth fixed_key_width,
                                                            FixedWidth fixed_value_width,
                                                            std::shared_ptr<TreePages> mem, ReadHint hint) {
    if (!root) return true;
    const RawTree outer{root, fixed_key_width, std::nullopt, mem, hint};
    // The outer tree is checked first, so sub-tree records are read only once the leaves holding
    // them match their checksums.
    auto ok = verify_tree_checksums(outer, root->root, root->checksum);
    if (!ok || !*ok) return ok;
    // The shape has no root of its own; verify_subtrees_below fills one in for each sub-tree.
    const RawTree subtree_shape{std::nullopt, fixed_value_width, 0, std::move(mem), hint};
    return verify_subtrees_below(outer, subtree_shape, root->root);
}

}  // namespace tarvek::engine
