#pragma once

// What one step of a copy-on-write remove reports to the level above.
//
// A remove descends to the key's leaf and, on the way back up, each level
// learns what became of its child: rewritten (possibly on the same page),
// emptied, too small to stand alone (under a third of the page size), or a
// branch left with a single child. A parent merges an underfull or collapsed
// child with a neighbour and splits the result again when it no longer fits
// one page; the root step turns the root's outcome into the tree's new root.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "engine/page_store/page_buffer.hpp"
#include "engine/tree_store/node_assembler.hpp"
#include "engine/tree_store/value_guard.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/page_number.hpp"
#include "engine/vocabulary/xxh3.hpp"

namespace tarvek::engine {

// The tag order is part of the design: Rewritten, LeafEmptied, LeafUnderfull,
// BranchUnderfull, BranchCollapsed.
struct DeleteOutcome {
    // The subtree now starts at `page`; its parent records `checksum` for it
    // (CHECKSUM_PENDING when this remove wrote or edited the page).
    struct Rewritten {
        PageNumber page;
        PageChecksum checksum;
    };
    // The leaf held only the removed pair; its page is already given back.
    struct LeafEmptied {};
    // The leaf without pair `removed_index` would be underfull. Its page is
    // already given back; its bytes stay readable through `leaf_buffer`.
    struct LeafUnderfull {
        PageBuffer leaf_buffer;
        std::size_t removed_index;
    };
    // A branch's remaining children and keys, too few to stand alone; no page
    // holds them. There is one key fewer than children, and at least one.
    struct BranchUnderfull {
        std::vector<BranchChild> children;
        std::vector<std::vector<std::uint8_t>> keys;
    };
    // A branch left with one child: the subtree is now that child, with the
    // checksum the branch recorded for it.
    struct BranchCollapsed {
        PageNumber page;
        PageChecksum checksum;
    };

    std::variant<Rewritten, LeafEmptied, LeafUnderfull, BranchUnderfull, BranchCollapsed> state;
};

// What takes the place of children [lo, hi] of a branch after a remove below
// it: one or two children, and the key between them when there are two.
struct ChildReplacement {
    std::size_t lo;
    std::size_t hi;
    BranchChild children[2];
    std::size_t num_children;
    Bytes key;

    std::span<const BranchChild> new_children() const noexcept { return {children, num_children}; }
    std::span<const Bytes> new_keys() const noexcept { return {&key, num_children - 1}; }
};

// Ends a branch that a remove assembled anew: one child collapses it, a size
// under page_size / 3 hands it up unbuilt (keys copied, as the assembled keys
// borrow from pages about to be given back), anything else is built as one
// branch without a split test. No children at all is fatal.
std::expected<DeleteOutcome, StorageError> finish_after_delete(BranchAssembler&& assembler,
                                                               std::uint32_t page_size);

}  // namespace tarvek::engine
