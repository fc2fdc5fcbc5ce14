#pragma once

// A writable tree over MemoryPages with a std::map model beside it, and the
// structural checks the tree tests run after every step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "engine/tree_store/branch_editor.hpp"
#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/btree.hpp"
#include "engine/tree_store/btree_node.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/node_checksum.hpp"
#include "support/engine/memory_pages.hpp"
#include "support/engine/tree_file.hpp"

namespace tarvek::engine::test {

using ByteVec = std::vector<std::uint8_t>;

inline ByteVec bytes(std::string_view s) {
    return {s.begin(), s.end()};
}
inline ByteVec u64_key(std::uint64_t v) {
    ByteVec out(8);
    store_u64(out.data(), v);
    return out;
}
inline ByteVec filled(std::size_t n, std::uint8_t seed) {
    ByteVec out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}
inline ByteVec to_vec(Bytes b) {
    return {b.begin(), b.end()};
}

inline constexpr TreeLayout kU64Bytes = tree_layout_of<U64, ByteStr>();
inline constexpr TreeLayout kBytesBytes = tree_layout_of<ByteStr, ByteStr>();
inline constexpr TreeLayout kStrU64 = tree_layout_of<Str, U64>();

// What checksum finalisation does before a commit: the real checksum of every
// page this transaction wrote, bottom-up, recorded in its parent. Gives the
// checksum of `number` itself.
inline PageChecksum finalize_for_commit(TreePages& pages, PageNumber number, const TreeLayout& layout) {
    auto page = pages.get_page_mut(number);
    EXPECT_TRUE(page.has_value());
    if (node_kind(page->memory()) == NODE_LEAF) {
        return *leaf_checksum_writable(*page, layout.key_width(), layout.value_width);
    }
    const std::size_t n = BranchReader(page->memory(), layout.key_width()).num_keys();
    for (std::size_t i = 0; i <= n; ++i) {
        const PageNumber child = *BranchReader(page->memory(), layout.key_width()).child_page(i);
        if (!pages.uncommitted(child)) continue;
        const PageChecksum sum = finalize_for_commit(pages, child, layout);
        BranchEditor(page->memory_mut()).write_child(i, child, sum);
    }
    return *branch_checksum_writable(*page, layout.key_width());
}

// Every pair of a tree whose pages all carry their real checksums, checking
// each against its parent's record; fails the test on any mismatch.
inline std::vector<std::pair<ByteVec, ByteVec>> read_verified(TreePages& pages, const TreeHeader& root,
                                                              const TreeLayout& layout) {
    std::vector<std::pair<ByteVec, ByteVec>> out;
    std::vector<std::pair<PageNumber, PageChecksum>> stack{{root.root, root.checksum}};
    // Depth-first, last child pushed first, so leaves come out in key order.
    while (!stack.empty()) {
        const auto [number, recorded] = stack.back();
        stack.pop_back();
        auto page = pages.get_page(number, ReadHint::Clean);
        EXPECT_TRUE(page.has_value());
        if (!page) return out;
        if (node_kind(page->memory()) == NODE_LEAF) {
            EXPECT_EQ(*leaf_checksum(*page, layout.key_width(), layout.value_width), recorded);
            const LeafReader leaf(page->memory(), layout.key_width(), layout.value_width);
            for (std::size_t i = 0; i < leaf.num_pairs(); ++i) {
                const auto entry = *leaf.entry(i);
                out.emplace_back(to_vec(entry.key), to_vec(entry.value));
            }
            continue;
        }
        EXPECT_EQ(*branch_checksum(*page, layout.key_width()), recorded);
        const BranchReader branch(page->memory(), layout.key_width());
        for (std::size_t i = branch.num_keys() + 1; i-- > 0;) {
            stack.emplace_back(*branch.child_page(i), branch.child_checksum(i));
        }
    }
    return out;
}

// The pairs that a file image holds under `expected_root` (a u64 → bytes
// tree), read with checksum checks; also checks that the image's committed
// root is exactly `expected_root`.
inline std::vector<std::pair<ByteVec, ByteVec>> committed_file_contents(
    const std::vector<std::uint8_t>& image, const std::optional<TreeHeader>& expected_root,
    std::uint32_t page_size, std::uint64_t cache_size) {
    auto pages = open_tree_file(FaultDisk::create(image), page_size, cache_size);
    if (!pages) return {};
    EXPECT_EQ(data_root(*pages), expected_root);
    if (!expected_root) return {};
    return read_verified(*pages, *expected_root, kU64Bytes);
}

struct KeyLess {
    KeyCompare compare;
    bool operator()(const ByteVec& a, const ByteVec& b) const { return compare(a, b) < 0; }
};

class TreeHarness {
public:
    TreeHarness(std::uint32_t page_size, const TreeLayout& layout)
        : layout_(layout),
          pages_(std::make_shared<MemoryPages>(page_size)),
          freed_(std::make_shared<FreedPageList>()),
          tracker_(std::make_shared<PageTracker>(PageTracker::Track{})),
          tree_(std::nullopt, layout, pages_, nullptr, freed_, tracker_),
          model_(KeyLess{layout.key.compare}) {}

    MemoryPages& pages() { return *pages_; }
    const std::shared_ptr<MemoryPages>& pages_ptr() { return pages_; }
    MutableTree& tree() { return tree_; }
    const TreeLayout& layout() const { return layout_; }
    std::vector<PageNumber> freed() {
        auto lock = freed_->mutex.lock();
        return freed_->pages;
    }
    const std::map<ByteVec, ByteVec, KeyLess>& model() const { return model_; }

    // Inserts through the tree and the model; checks the returned old value.
    void insert(const ByteVec& key, const ByteVec& value) { (void)insert_keeping_old(key, value); }

    // The same, handing the old value's guard back.
    std::optional<RawValueGuard> insert_keeping_old(const ByteVec& key, const ByteVec& value) {
        auto old = tree_.insert(key, value);
        EXPECT_TRUE(old.has_value()) << old.error().debug();
        if (!old) return std::nullopt;
        auto it = model_.find(key);
        if (it == model_.end()) {
            EXPECT_FALSE(old->has_value());
            model_.emplace(key, value);
        } else {
            EXPECT_TRUE(old->has_value());
            if (old->has_value()) {
                EXPECT_EQ(to_vec((*old)->bytes()), it->second);
            }
            it->second = value;
        }
        return std::move(*old);
    }

    // Removes through the tree and the model; checks the removed value. The
    // guard is released before this returns (finishing an in-place removal).
    void remove(const ByteVec& key) { (void)remove_keeping_value(key); }

    // The same, handing the removed value's guard back.
    std::optional<RawValueGuard> remove_keeping_value(const ByteVec& key) {
        auto removed = tree_.remove(key);
        EXPECT_TRUE(removed.has_value()) << removed.error().debug();
        if (!removed) return std::nullopt;
        auto it = model_.find(key);
        if (it == model_.end()) {
            EXPECT_FALSE(removed->has_value());
        } else {
            EXPECT_TRUE(removed->has_value());
            if (removed->has_value()) {
                EXPECT_EQ(to_vec((*removed)->bytes()), it->second);
            }
            model_.erase(it);
        }
        return std::move(*removed);
    }

    // What a commit does to the tree's pages: real checksums in place of the
    // pending ones, listed pages released, everything committed. Remembers
    // the committed bytes, which must not change before the next commit.
    void commit() {
        if (auto root = tree_.root(); root && pages_->uncommitted(root->root)) {
            root->checksum = finalize_for_commit(*pages_, root->root, layout_);
            tree_.set_root(root);
        }
        {
            auto lock = freed_->mutex.lock();
            auto tracker = tracker_->lock();
            for (PageNumber p : freed_->pages) pages_->free(p, tracker);
            freed_->pages.clear();
        }
        pages_->commit();
        committed_.clear();
        for (PageNumber p : pages_->allocated()) {
            auto page = pages_->get_page(p, ReadHint::Clean);
            const auto node = node_kind(page->memory()) == NODE_LEAF
                                  ? leaf_checksum(*page, layout_.key_width(), layout_.value_width)
                                  : branch_checksum(*page, layout_.key_width());
            committed_.emplace(p, Committed{pages_->digest_of(p), *node});
        }
    }

    // The structural invariants, the model, the committed bytes and the page
    // accounting (every allocated page is reachable or listed, never both).
    // `compare_bytes` also re-reads every committed page (the costly part).
    void check(bool compare_bytes = true) {
        std::set<PageNumber> reachable;
        std::uint64_t pairs = 0;
        std::optional<std::size_t> leaf_depth;
        if (auto root = tree_.root()) {
            visit(root->root, root->checksum, 0, std::nullopt, std::nullopt, reachable, pairs, leaf_depth);
            EXPECT_EQ(root->length, pairs);
        }
        EXPECT_EQ(pairs, model_.size());

        auto range = tree_.range_full();
        ASSERT_TRUE(range.has_value());
        auto expected = model_.begin();
        for (;;) {
            auto entry = range->next();
            ASSERT_TRUE(entry.has_value()) << entry.error().debug();
            if (!entry->has_value()) break;
            ASSERT_NE(expected, model_.end());
            EXPECT_TRUE(std::ranges::equal((*entry)->key(), expected->first)) << "key differs from the model";
            EXPECT_TRUE(std::ranges::equal((*entry)->value(), expected->second))
                << "value differs from the model";
            ++expected;
        }
        EXPECT_EQ(expected, model_.end());

        for (const auto& [page, stored] : committed_) {
            ASSERT_TRUE(pages_->is_allocated(page))
                << "committed page freed before the commit: " << page.to_string();
            if (compare_bytes) {
                EXPECT_EQ(pages_->digest_of(page), stored.digest)
                    << "committed page changed: " << page.to_string();
            }
        }
        std::set<PageNumber> listed;
        for (PageNumber p : freed()) {
            EXPECT_TRUE(listed.insert(p).second) << "listed twice: " << p.to_string();
            EXPECT_TRUE(committed_.contains(p)) << "uncommitted page listed: " << p.to_string();
            EXPECT_FALSE(reachable.contains(p)) << "listed page still in the tree: " << p.to_string();
        }
        for (PageNumber p : pages_->allocated()) {
            EXPECT_TRUE(reachable.contains(p) || listed.contains(p)) << "leaked page: " << p.to_string();
        }
    }

private:
    // `lower` and `upper` point into the parent pages, which the callers
    // up the recursion keep alive.
    void visit(PageNumber number, PageChecksum recorded, std::size_t depth, std::optional<Bytes> lower,
               std::optional<Bytes> upper, std::set<PageNumber>& reachable, std::uint64_t& pairs,
               std::optional<std::size_t>& leaf_depth) {
        ASSERT_TRUE(reachable.insert(number).second) << "page reachable twice: " << number.to_string();
        ASSERT_TRUE(pages_->is_allocated(number)) << "tree reaches a free page: " << number.to_string();
        auto page = pages_->get_page(number, ReadHint::MaybeDirty);
        ASSERT_TRUE(page.has_value());
        const auto compare = layout_.key.compare;
        const auto in_bounds = [&](Bytes key) {
            if (lower) {
                EXPECT_TRUE(compare(key, *lower) > 0) << "key below its subtree's bound";
            }
            if (upper) {
                EXPECT_TRUE(compare(key, *upper) <= 0) << "key above its subtree's bound";
            }
        };
        const bool leaf = node_kind(page->memory()) == NODE_LEAF;
        if (pages_->uncommitted(number)) {
            EXPECT_EQ(recorded, CHECKSUM_PENDING) << "new page without a pending checksum";
        } else {
            const auto it = committed_.find(number);
            ASSERT_NE(it, committed_.end()) << "page neither new nor committed: " << number.to_string();
            EXPECT_EQ(recorded, it->second.checksum)
                << "committed page with a wrong checksum: " << number.to_string();
        }
        if (leaf) {
            const LeafReader reader(page->memory(), layout_.key_width(), layout_.value_width);
            ASSERT_GE(reader.num_pairs(), 1u);
            if (leaf_depth) {
                EXPECT_EQ(*leaf_depth, depth) << "leaves at different depths";
            }
            leaf_depth = depth;
            for (std::size_t i = 0; i < reader.num_pairs(); ++i) {
                in_bounds(reader.key_at(i));
                if (i > 0) {
                    EXPECT_TRUE(compare(reader.key_at(i - 1), reader.key_at(i)) < 0) << "leaf out of order";
                }
            }
            pairs += reader.num_pairs();
            return;
        }
        const BranchReader branch(page->memory(), layout_.key_width());
        const std::size_t n = branch.num_keys();
        ASSERT_GE(n, 1u);
        for (std::size_t i = 0; i <= n; ++i) {
            const std::optional<Bytes> below = i == 0 ? lower : branch.key_at(i - 1);
            const std::optional<Bytes> above = i == n ? upper : branch.key_at(i);
            if (i < n) in_bounds(*branch.key_at(i));
            if (i > 0 && i < n) {
                EXPECT_TRUE(compare(*branch.key_at(i - 1), *branch.key_at(i)) < 0) << "branch out of order";
            }
            visit(*branch.child_page(i), branch.child_checksum(i), depth + 1, below, above, reachable, pairs,
                  leaf_depth);
        }
    }

    TreeLayout layout_;
    std::shared_ptr<MemoryPages> pages_;
    std::shared_ptr<FreedPageList> freed_;
    std::shared_ptr<PageTracker> tracker_;
    MutableTree tree_;
    std::map<ByteVec, ByteVec, KeyLess> model_;
    struct Committed {
        PageChecksum digest;    // of the whole run
        PageChecksum checksum;  // of the node, as finalisation computed it
    };
    std::map<PageNumber, Committed> committed_;
};

}  // namespace tarvek::engine::test
