/*
 * Finalises, walks and verifies the page checksums of a B-tree. A per-call Finaliser descends from
 * a page into the children that the running transaction allocated, finishes each child first,
 * writes each child's new page number and checksum into its parent branch, and only then hashes
 * that branch. finalize_checksums runs this from the tree's root and stores the resulting root
 * record back into the tree. visit_dirty_pages and visit_dirty_subtree follow the same
 * uncommitted-only path to hand leaves to a visitor. verify_tree_checksums is the read-only
 * counterpart: it rehashes every page and compares it with the checksum its parent recorded.
 */
#include "engine/tree_store/tree_checksums.hpp"

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "base/fatal.hpp"
#include "engine/tree_store/branch_editor.hpp"
#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/btree_node.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/node_checksum.hpp"

namespace tarvek::engine {
namespace {

// One finalisation run. A branch's children, the indices of those that are
// dirty and their new checksums are noted on stacks shared by all levels
// (each level pops its own entries), so a run allocates nothing per page once
// the stacks have grown to the tree's width.
class Finaliser {
public:
    // The Finaliser keeps a reference to the view, so it must not outlive it; each call to
    // finalize_subtree_checksums builds a fresh Finaliser.
    explicit Finaliser(const RawMutableTree& view) : view_(view) {}

    std::expected<PageChecksum, StorageError> finalise(PageNumber page_number) {
        TreePages& mem = *view_.mem;
        // Only pages of the running transaction are rewritten, and the recursion below only
        // descends into children that pass the same test.
        fatal_unless(mem.uncommitted(page_number), NOT_UNCOMMITTED_TEXT);
        auto checked_out = mem.get_page_mut(page_number);
        if (!checked_out) return std::unexpected(std::move(checked_out.error()));
        WritablePage& page = *checked_out;
        // A leaf has no children, so it is hashed straight away.
        if (node_kind(page.memory()) == NODE_LEAF) {
            return leaf_checksum_writable(page, view_.fixed_key_width, view_.fixed_value_width);
        }

        const BranchReader branch(page.memory(), view_.fixed_key_width);
        // These are the stack heights this level found on entry. Nested calls push above them and
        // cut the stacks back to their own heights before returning, so the entries of this level
        // stay where they are.
        const std::size_t first_note = notes_.size();
        const std::size_t first_dirty = dirty_.size();
        {
            const std::size_t first_child = children_.size();
            // A branch with n keys has n + 1 children; for example, 3 keys give children 0 to 3.
            // find_uncommitted appends indices relative to the subspan, so they are child indices.
            // children_ is cut back at once so that the recursion can reuse it.
            for (std::size_t i = 0; i <= branch.num_keys(); ++i) children_.push_back(branch_child(branch, i));
            mem.find_uncommitted(std::span(children_).subspan(first_child), dirty_);
            children_.resize(first_child);
        }
        const std::size_t end_dirty = dirty_.size();
        // end_dirty is fixed before the loop, because recursive calls push onto and pop from
        // dirty_ above it.
        for (std::size_t d = first_dirty; d < end_dirty; ++d) {
            const std::size_t i = dirty_[d];
            // The child's page number is read from the branch again, because children_ has already
            // been cut back.
            const PageNumber child = branch_child(branch, i);
            auto checksum = finalise(child);
            // On failure this level trims its stacks back to the heights it found before passing
            // the error up; no child slot is rewritten.
            if (!checksum) {
                notes_.resize(first_note);
                dirty_.resize(first_dirty);
                return checksum;
            }
            // The result is noted rather than written, so the branch is edited only once all of
            // its dirty children are done.
            notes_.push_back(Note{i, child, *checksum});
        }
        dirty_.resize(first_dirty);

        // Only now take the bytes for writing: every child is finished, and a
        // buffer still shared with anyone else is a broken invariant.
        BranchEditor editor(page.memory_mut());
        // Only the slots of dirty children change; the recorded page numbers and checksums of
        // clean children stay as they were.
        for (std::size_t k = first_note; k < notes_.size(); ++k) {
            editor.write_child(notes_[k].index, notes_[k].page, notes_[k].checksum);
        }
        notes_.resize(first_note);
        // The branch is hashed after its child slots hold the final checksums, so its own checksum
        // covers them.
        return branch_checksum_writable(page, view_.fixed_key_width);
    }

private:
    struct Note {
        std::size_t index;
        PageNumber page;
        PageChecksum checksum;
    };

    const RawMutableTree& view_;
    std::vector<PageNumber> children_;
    std::vector<std::size_t> dirty_;
    std::vector<Note> notes_;
};

}  // namespace

std::expected<std::optional<TreeHeader>, StorageError> finalize_checksums(MutableTree& tree) {
    std::optional<TreeHeader> root = tree.root();
    // A root from an earlier commit already has a valid recorded checksum, so it is neither read
    // nor rehashed.
    if (root && tree.page_manager()->uncommitted(root->root)) {
        const RawMutableTree view{root, tree.layout().key_width(), tree.layout().value_width,
                                  tree.freed_pages(), tree.page_manager()};
        auto checksum = finalize_subtree_checksums(view, root->root);
        if (!checksum) return std::unexpected(std::move(checksum.error()));
        // On an error the function returns before set_root, so the tree keeps its old root record.
        root->checksum = *checksum;
    }
    // The root record is stored back even when nothing changed.
    tree.set_root(root);
    return root;
}

std::expected<PageChecksum, StorageError> finalize_subtree_checksums(const RawMutableTree& view,
                                                                     PageNumber page) {
    return Finaliser(view).finalise(page);
}

std::expected<void, StorageError> visit_dirty_pages(const RawMutableTree& view,
                                                    const DirtyLeafVisitor& visitor) {
    // With no root, or a committed root, nothing below can have been allocated by this
    // transaction, so nothing is read.
    if (!view.root || !view.mem->uncommitted(view.root->root)) return {};
    const PageNumber root = view.root->root;
    {
        // This scope ends the root's checkout before visit_dirty_subtree checks the root out
        // again; a leaf root is moved straight to the visitor.
        auto page = view.mem->get_page_mut(root);
        if (!page) return std::unexpected(std::move(page.error()));
        if (node_kind(page->memory()) == NODE_LEAF) return visitor(std::move(*page));
    }
    return visit_dirty_subtree(view, root, visitor);
}

std::expected<void, StorageError> visit_dirty_subtree(const RawMutableTree& view, PageNumber page_number,
                                                      const DirtyLeafVisitor& visitor) {
    TreePages& mem = *view.mem;
    fatal_unless(mem.uncommitted(page_number), NOT_UNCOMMITTED_TEXT);
    auto page = mem.get_page_mut(page_number);
    if (!page) return std::unexpected(std::move(page.error()));
    if (node_kind(page->memory()) == NODE_LEAF) return visitor(std::move(*page));

    // The branch's page stays checked out while its children are visited. Children are taken left
    // to right, and committed children are skipped without being read.
    const BranchReader branch(page->memory(), view.fixed_key_width);
    for (std::size_t i = 0; i <= branch.num_keys(); ++i) {
        const PageNumber child = branch_child(branch, i);
        if (!mem.uncommitted(child)) continue;
        if (auto visited = visit_dirty_subtree(view, child, visitor); !visited) return visited;
    }
    return {};
}

std::expected<bool, StorageError> verify_tree_checksums(const RawTree& view, PageNumber page_number,
                                                        PageChecksum expected) {
    auto page = view.mem->get_page(page_number, view.read_hint);
    if (!page) return std::unexpected(std::move(page.error()));
    const Bytes bytes = page->memory();
    // An empty page is fatal, because the kind byte at index 0 is read next.
    fatal_unless(!bytes.empty(), "index out of bounds: the len is 0 but the index is 0");
    switch (bytes[0]) {
        case NODE_LEAF: {
            const auto checksum = leaf_checksum(*page, view.fixed_key_width, view.fixed_value_width);
            // If the leaf checksum cannot be computed, for example on a damaged layout, the answer
            // is false rather than an error.
            return checksum.has_value() && *checksum == expected;
        }
        case NODE_BRANCH: {
            const auto checksum = branch_checksum(*page, view.fixed_key_width);
            if (!checksum || *checksum != expected) return false;
            // The checksum routine has checked the layout up to the last key,
            // which covers every child entry read below.
            const BranchReader branch(bytes, view.fixed_key_width);
            for (std::size_t i = 0; i <= branch.num_keys(); ++i) {
                // Each child is checked against the checksum that this branch records for it.
                auto child = verify_tree_checksums(view, branch_child(branch, i), branch.child_checksum(i));
                // A read error or a false answer from a child is returned as is, which ends the
                // walk at the first mismatch.
                if (!child || !*child) return child;
            }
            return true;
        }
        // Any kind byte other than leaf or branch counts as a mismatch.
        default:
            return false;
    }
}

}  // namespace tarvek::engine
