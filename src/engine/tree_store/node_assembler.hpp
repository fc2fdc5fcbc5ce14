#pragma once

// Builds new nodes from scratch. The write path collects the pairs (or the
// children and separators) a node must hold, asks whether one node can hold
// them, and builds one node or two nodes and the separator between them.
//
// Split rules:
//   leaf:   split when it holds at least 2 pairs and its size exceeds the page
//           size. The left leaf takes the fewest leading pairs (at least 1, at
//           most n - 1) whose key and value bytes reach half of all of them;
//           the separator is the left leaf's last key.
//   branch: split when it holds at least 3 keys and its size exceeds the page
//           size. With Q keys and S = Q / 2 the left branch keeps keys [0, S),
//           key S moves up as the separator, the right branch keeps the rest.
// Every node is allocated for exactly its size: no node carries padding, and
// one large pair simply gets a run of several pages.

#include <cstddef>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/branch_writer.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/node_allocator.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/page_tracker.hpp"
#include "engine/vocabulary/types.hpp"

namespace tarvek::engine {

// Two new nodes and the separator between them. The separator borrows from
// the pairs or keys the assembler was given.
struct NodeSplit {
    WritablePage left;
    Bytes separator;
    WritablePage right;
};

// The number of leading pairs the left leaf of a split takes, given each
// pair's key plus value length. Needs at least 2 pairs.
std::size_t leaf_split_count(std::span<const std::size_t> pair_lengths);

class LeafAssembler {
public:
    LeafAssembler(std::size_t capacity, FixedWidth fixed_key_width, FixedWidth fixed_value_width,
                  NodeAllocator& mem, PageTracker& allocated_pages);

    void push(Bytes key, Bytes value);
    // Every pair of `leaf` in order, skipping pair `skip` when given.
    void push_all_except(const LeafReader& leaf, std::optional<std::size_t> skip);

    std::size_t num_pairs() const noexcept { return pairs_.size(); }
    // The byte size of one leaf holding every pair.
    std::size_t size() const noexcept;
    bool needs_split() const;

    std::expected<WritablePage, StorageError> build() &&;
    std::expected<NodeSplit, StorageError> build_split() &&;

private:
    std::expected<WritablePage, StorageError> build_range(PageTracker::Locked& tracker, std::size_t begin,
                                                          std::size_t end) const;

    FixedWidth key_width_;
    FixedWidth value_width_;
    NodeAllocator* mem_;
    PageTracker* allocated_pages_;
    std::vector<LeafEntry> pairs_;
    std::size_t key_bytes_ = 0;
    std::size_t value_bytes_ = 0;
};

struct BranchChild {
    PageNumber page;
    PageChecksum checksum;
    bool operator==(const BranchChild&) const = default;
};

class BranchAssembler {
public:
    BranchAssembler(std::size_t capacity, FixedWidth fixed_key_width, NodeAllocator& mem,
                    PageTracker& allocated_pages);

    void push_child(PageNumber page, PageChecksum checksum);
    void push_key(Bytes key);
    // All children of `branch` with their stored checksums, then its keys.
    void push_all(const BranchReader& branch);

    std::size_t num_keys() const noexcept { return keys_.size(); }
    std::size_t size() const noexcept;
    bool needs_split() const;

    std::expected<WritablePage, StorageError> build() &&;
    std::expected<NodeSplit, StorageError> build_split() &&;
    // The collected children and keys, without building anything.
    std::pair<std::vector<BranchChild>, std::vector<Bytes>> into_parts() &&;

private:
    std::expected<WritablePage, StorageError> build_range(PageTracker::Locked& tracker, std::size_t first_key,
                                                          std::size_t end_key) const;

    FixedWidth key_width_;
    NodeAllocator* mem_;
    PageTracker* allocated_pages_;
    std::vector<BranchChild> children_;
    std::vector<Bytes> keys_;
    std::size_t key_bytes_ = 0;
};

// A branch rebuilt around a change to some of its children: children [lo, hi]
// of `from` and the keys between them (keys lo .. hi - 1) give way to
// `children` and `keys`, one key fewer than children. What the remove path
// needs when it drops, merges or re-splits children, without collecting every
// entry one by one. The spans are borrowed until write() or push_into().
class BranchSplice {
public:
    BranchSplice(const BranchReader& from, std::size_t lo, std::size_t hi, std::span<const BranchChild> children,
                 std::span<const Bytes> keys);

    std::size_t num_keys() const noexcept { return num_keys_; }
    // The byte size of the resulting branch.
    std::size_t size() const noexcept { return branch_size(num_keys_, key_bytes_, from_->fixed_key_width()); }

    // Writes the resulting branch into `page`: the bytes a BranchPageWriter
    // writes for the same children and keys (bytes 1 and 4..7 and everything
    // past the branch stay as they are), copied a section at a time. It must
    // hold at least one key, and the page at least size() bytes.
    void write(std::span<std::uint8_t> page) const;
    // Hands every resulting child and key to `out` instead.
    void push_into(BranchAssembler& out) const;

private:
    // Byte offset in `from` of the start of key i (i <= num keys: the end of
    // the key section for i = num keys).
    std::size_t key_start(std::size_t i) const;

    const BranchReader* from_;
    std::size_t lo_;
    std::size_t hi_;
    std::span<const BranchChild> children_;
    std::span<const Bytes> keys_;
    std::size_t num_keys_;
    std::size_t key_bytes_;
};

}  // namespace tarvek::engine
