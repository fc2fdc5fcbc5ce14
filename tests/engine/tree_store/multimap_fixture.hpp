#pragma once

// A multimap table in the in-memory page store: an outer tree of u64 keys
// whose values are collection records, and sub-trees of u64 values with unit
// values, all built through real inserts in one running transaction.

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/tree_store/btree.hpp"
#include "engine/tree_store/multimap_collection.hpp"
#include "engine/tree_store/raw_tree.hpp"
#include "support/engine/memory_pages.hpp"
#include "tree_harness.hpp"

namespace tarvek::engine::test {

struct MultimapTable {
    static constexpr TreeLayout kOuter = tree_layout_of<U64, ByteStr>();
    static constexpr TreeLayout kSubtree = tree_layout_of<U64, Unit>();
    // The table's key and value widths (u64 keys, u64 values).
    static constexpr FixedWidth kKeyWidth = 8;
    static constexpr FixedWidth kValueWidth = 8;

    std::shared_ptr<MemoryPages> pages = std::make_shared<MemoryPages>(512);
    std::shared_ptr<FreedPageList> freed = std::make_shared<FreedPageList>();
    std::shared_ptr<PageTracker> tracker = std::make_shared<PageTracker>(PageTracker::Track{});
    MutableTree outer{std::nullopt, kOuter, pages, nullptr, freed, tracker};

    // A sub-tree holding the values from, from + 1, ..., from + count - 1.
    TreeHeader subtree(std::uint64_t from, std::uint64_t count) {
        MutableTree sub(std::nullopt, kSubtree, pages, nullptr, freed, tracker);
        for (std::uint64_t v = from; v < from + count; ++v) {
            auto inserted = sub.insert(u64_key(v), {});
            EXPECT_TRUE(inserted.has_value());
        }
        return *sub.root();
    }

    void put(std::uint64_t key, const ByteVec& record) {
        auto inserted = outer.insert(u64_key(key), record);
        EXPECT_TRUE(inserted.has_value());
    }
    void put_inline(std::uint64_t key) { put(key, ByteVec{COLLECTION_INLINE, 'x', 'y', 'z'}); }
    void put_subtree(std::uint64_t key, const TreeHeader& subtree) {
        put(key, encode_multimap_subtree_collection(subtree));
    }

    // The table's view with its own widths, as the table layer builds it.
    RawTree table_view() const {
        return RawTree{outer.root(), kKeyWidth, kValueWidth, pages, ReadHint::MaybeDirty};
    }

    std::expected<std::optional<TreeHeader>, StorageError> finalize() {
        auto root = finalize_multimap_checksums(outer.root(), kKeyWidth, kValueWidth, pages);
        if (root) outer.set_root(*root);
        return root;
    }
    std::expected<bool, StorageError> verify() const {
        return verify_multimap_checksums(outer.root(), kKeyWidth, kValueWidth, pages, ReadHint::MaybeDirty);
    }
};

}  // namespace tarvek::engine::test
