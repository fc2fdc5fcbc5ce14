/*
 * Builds small B-trees of u64 keys from a text shape, runs removes on them and prints them back as
 * shapes, so remove tests can compare whole trees as strings. build parses the shape recursively
 * and assembles the leaves first, then their branches, on one MemoryPages and tracker. It records
 * the top page, the child checksum and the total key count in root_. Each mutator() call builds a
 * TreeMutator from the rig's current root slot, freed list and tracker. shape(), node_at and
 * child_checksum_at read pages with ReadHint::MaybeDirty, so they work both before and after
 * commit().
 */
#pragma once

// Trees of u64 keys written and read as shapes, for the remove tests:
//
//   (1 2 3)            a leaf holding keys 1, 2, 3
//   [(1 2) 2 (3 4)]    a branch: child, key, child, ...
//
// A ShapeRig builds a shape page by page over MemoryPages (the value of key k
// is `value_length(k)` bytes derived from k), runs removes through a bare
// TreeMutator on its own root slot, and prints the tree back as a shape.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tree_store/btree_mutator.hpp"
#include "engine/tree_store/node_assembler.hpp"
#include "tree_harness.hpp"

namespace tarvek::engine::test {

// The value depends only on the key's low byte and the given length, so keys 1 and 257 with equal
// lengths get equal values.
inline ByteVec value_for(std::uint64_t key, std::size_t length) {
    return filled(length, static_cast<std::uint8_t>(key));
}

class ShapeRig {
public:
    using ValueLength = std::function<std::size_t(std::uint64_t)>;

    // value_length is used both when a shape is built and when values are checked;
    // modify_uncommitted is handed to every TreeMutator the rig makes.
    ShapeRig(std::uint32_t page_size, ValueLength value_length, bool modify_uncommitted = true)
        : pages_(std::make_shared<MemoryPages>(page_size)),
          value_length_(std::move(value_length)),
          modify_(modify_uncommitted) {}

    MemoryPages& pages() { return *pages_; }
    std::optional<TreeHeader>& root() { return root_; }
    std::vector<PageNumber>& freed() { return freed_; }

    // Builds `shape` as the tree (uncommitted until commit()); child entries
    // record `child_checksum`.
    void build(std::string_view shape, PageChecksum child_checksum = CHECKSUM_PENDING) {
        // Stored before parsing because parse_node writes child_checksum_ into every child entry
        // of every branch it assembles.
        child_checksum_ = child_checksum;
        std::size_t at = 0;
        std::uint64_t length = 0;
        // length sums the keys of all leaves, so "[(1 2) 2 (3 4)]" gives a tree length of 4.
        const PageNumber top = parse_node(shape, at, length);
        EXPECT_EQ(at, shape.size()) << "trailing text in shape";
        root_ = TreeHeader{top, child_checksum, length};
    }

    // Every page becomes committed.
    void commit() { pages_->commit(); }

    // Built anew for each call from the rig's current root slot, freed list, tracker and modify
    // flag.
    TreeMutator mutator() { return TreeMutator(root_, pages_, freed_, tracker_, modify_, kU64Bytes); }

    std::expected<std::optional<RawValueGuard>, StorageError> remove(std::uint64_t key) {
        return mutator().remove(u64_key(key));
    }

    // Removes a key that is present and checks the value it hands back.
    void remove_present(std::uint64_t key) {
        auto removed = remove(key);
        ASSERT_TRUE(removed.has_value()) << removed.error().debug();
        // The first check is that the call succeeded; this one is that the key was there to
        // remove.
        ASSERT_TRUE(removed->has_value()) << "key " << key << " not found";
        EXPECT_EQ(to_vec((*removed)->bytes()), value_for(key, value_length_(key)));
    }

    // The tree as a shape; "empty" without a root. Checks every value too.
    std::string shape() {
        if (!root_) return "empty";
        return print(root_->root);
    }

    // The page number of the node at `path` (child indexes from the root).
    PageNumber node_at(const std::vector<std::size_t>& path) {
        // Each step reads the current page as a branch without checking its kind, so the path must
        // pass only through branches; an empty path gives the root, and {1, 0} gives the first
        // child of the root's second child.
        PageNumber at = root_->root;
        for (std::size_t i : path) {
            auto page = pages_->get_page(at, ReadHint::MaybeDirty);
            at = *BranchReader(page->memory(), kU64Bytes.key_width()).child_page(i);
        }
        return at;
    }

    // Reads the checksum that the parent at `path` stores for its child `i`, which is where a
    // remove records what it wrote for a rebuilt child.
    PageChecksum child_checksum_at(const std::vector<std::size_t>& path, std::size_t i) {
        auto page = pages_->get_page(node_at(path), ReadHint::MaybeDirty);
        return BranchReader(page->memory(), kU64Bytes.key_width()).child_checksum(i);
    }

private:
    static void skip_spaces(std::string_view s, std::size_t& at) {
        while (at < s.size() && s[at] == ' ') ++at;
    }
    // Accumulates decimal digits as v * 10 + digit, so "12" yields 1 and then 12; with no digit it
    // fails the test, returns 0 and leaves `at` where it was.
    static std::uint64_t parse_number(std::string_view s, std::size_t& at) {
        skip_spaces(s, at);
        std::uint64_t v = 0;
        const std::size_t start = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9')
            v = v * 10 + static_cast<std::uint64_t>(s[at++] - '0');
        EXPECT_GT(at, start) << "number expected at " << start;
        return v;
    }

    // '(' opens a leaf of numbers that ends at ')'; anything else must be '[' followed by a child,
    // then pairs of key and child up to ']'. On return `at` is past the closing bracket. The shape
    // must be well formed, since s[at] is read as parsing goes.
    PageNumber parse_node(std::string_view s, std::size_t& at, std::uint64_t& length) {
        skip_spaces(s, at);
        if (s[at] == '(') {
            ++at;
            std::vector<std::pair<ByteVec, ByteVec>> pairs;
            for (skip_spaces(s, at); s[at] != ')'; skip_spaces(s, at)) {
                const std::uint64_t k = parse_number(s, at);
                pairs.emplace_back(u64_key(k), value_for(k, value_length_(k)));
            }
            ++at;
            // Only leaves add to the length; branches contribute no keys of their own.
            length += pairs.size();
            LeafAssembler leaf(pairs.size(), kU64Bytes.key_width(), kU64Bytes.value_width, *pages_,
                               *tracker_);
            for (const auto& [k, v] : pairs) leaf.push(k, v);
            auto built = std::move(leaf).build();
            EXPECT_TRUE(built.has_value());
            return built->page_number();
        }
        EXPECT_EQ(s[at], '[');
        ++at;
        // The first child is parsed before any key, so a branch always gets one more child than
        // keys.
        std::vector<PageNumber> children{parse_node(s, at, length)};
        std::vector<ByteVec> keys;
        for (skip_spaces(s, at); s[at] != ']'; skip_spaces(s, at)) {
            keys.push_back(u64_key(parse_number(s, at)));
            children.push_back(parse_node(s, at, length));
        }
        ++at;
        BranchAssembler branch(children.size(), kU64Bytes.key_width(), *pages_, *tracker_);
        // Every child entry gets the same checksum; the keys are pushed after all the children.
        for (PageNumber child : children) branch.push_child(child, child_checksum_);
        for (const auto& key : keys) branch.push_key(key);
        auto built = std::move(branch).build();
        EXPECT_TRUE(built.has_value());
        return built->page_number();
    }

    // Prints leaves as their keys in order and checks each value on the way. Branches interleave
    // the printed children with their separator keys, so a tree built from "[(1 2) 2 (3 4)]"
    // prints back the same text.
    std::string print(PageNumber number) {
        auto page = pages_->get_page(number, ReadHint::MaybeDirty);
        EXPECT_TRUE(page.has_value());
        // An unreadable page prints as "?", so the shape comparison fails instead of the walk
        // dereferencing nothing.
        if (!page) return "?";
        std::string out;
        if (node_kind(page->memory()) == NODE_LEAF) {
            const LeafReader leaf(page->memory(), kU64Bytes.key_width(), kU64Bytes.value_width);
            out = "(";
            for (std::size_t i = 0; i < leaf.num_pairs(); ++i) {
                const auto entry = *leaf.entry(i);
                const std::uint64_t k = load_u64(entry.key.data());
                EXPECT_EQ(to_vec(entry.value), value_for(k, value_length_(k))) << "value of key " << k;
                out += (i ? " " : "") + std::to_string(k);
            }
            return out + ")";
        }
        const BranchReader branch(page->memory(), kU64Bytes.key_width());
        out = "[";
        // i runs up to num_keys inclusive because a branch has num_keys + 1 children; a key is
        // printed before every child except the first.
        for (std::size_t i = 0; i <= branch.num_keys(); ++i) {
            if (i > 0) out += " " + std::to_string(load_u64(branch.key_at(i - 1)->data())) + " ";
            out += print(*branch.child_page(i));
        }
        return out + "]";
    }

    std::shared_ptr<MemoryPages> pages_;
    ValueLength value_length_;
    bool modify_;
    std::optional<TreeHeader> root_;
    // Page numbers that removes give back, checked by tests through freed().
    std::vector<PageNumber> freed_;
    // In Track mode, so the assemblers and mutators record the pages they allocate.
    std::shared_ptr<PageTracker> tracker_ = std::make_shared<PageTracker>(PageTracker::Track{});
    PageChecksum child_checksum_ = CHECKSUM_PENDING;
};

}  // namespace tarvek::engine::test
