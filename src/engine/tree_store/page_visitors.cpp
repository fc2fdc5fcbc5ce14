#include "engine/tree_store/page_visitors.hpp"

#include <utility>

#include "base/fatal.hpp"
#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/btree_node.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/multimap_collection.hpp"

namespace tarvek::engine {
namespace {

// One walk. The path grows by one page per level on the way down and shrinks
// on the way back up, so the visitor always sees the path to the current page.
class Walk {
public:
    Walk(const PageVisitor& visitor, std::span<const PageNumber> start) : visitor_(visitor) {
        fatal_unless(!start.empty(), "assertion failed: !path.is_empty()");
        path_.assign(start.begin(), start.end());
    }

    // The tree walk from the page at the end of the path.
    std::expected<void, StorageError> tree(const RawTree& view) {
        const DescentLevel level(depth_);
        visitor_(path_);
        auto page = view.mem->get_page(path_.back(), view.read_hint);
        if (!page) return std::unexpected(std::move(page.error()));
        if (node_kind(page->memory()) == NODE_LEAF) return {};
        return children(page->memory(), [&] { return tree(view); });
    }

    // The multimap walk from the page at the end of the path: the page, the
    // sub-trees of a leaf, the children of a branch.
    std::expected<void, StorageError> multimap(const RawTree& table) {
        const DescentLevel level(depth_);
        visitor_(path_);
        auto page = table.mem->get_page(path_.back(), table.read_hint);
        if (!page) return std::unexpected(std::move(page.error()));
        if (node_kind(page->memory()) == NODE_BRANCH)
            return children(page->memory(), [&] { return multimap(table); });

        for (const TreeHeader& subtree : multimap_leaf_subtrees(page->memory(), table.fixed_key_width)) {
            const RawTree view{subtree, table.fixed_value_width, 0, table.mem, table.read_hint};
            path_.push_back(subtree.root);
            // A value tree hangs below a leaf of the outer tree and counts
            // its levels afresh.
            const std::size_t outer_depth = std::exchange(depth_, 0);
            auto walked = tree(view);
            depth_ = outer_depth;
            path_.pop_back();
            if (!walked) return walked;
        }
        return {};
    }

private:
    template <class Step>
    std::expected<void, StorageError> children(Bytes branch_page, Step&& step) {
        // Walks never look at keys, so the key width does not matter here.
        const BranchReader branch(branch_page, std::nullopt);
        for (std::size_t i = 0; i <= branch.num_keys(); ++i) {
            path_.push_back(branch_child(branch, i));
            auto walked = step();
            path_.pop_back();
            if (!walked) return walked;
        }
        return {};
    }

    const PageVisitor& visitor_;
    std::vector<PageNumber> path_;
    // Levels of the tree being walked down to the current page.
    std::size_t depth_ = 0;
};

PageVisitor last_page_to(const MarkPageAllocated& mark) {
    return [&mark](std::span<const PageNumber> path) { mark(path.back()); };
}

PageVisitor last_page_into(std::vector<PageNumber>& pages) {
    return [&pages](std::span<const PageNumber> path) { pages.push_back(path.back()); };
}

std::expected<void, StorageError> multimap_from_root(const RawTree& table, const PageVisitor& visitor) {
    if (!table.root) return {};
    const PageNumber root = table.root->root;
    return visit_multimap_pages(table, std::span(&root, 1), visitor);
}

}  // namespace

std::expected<void, StorageError> visit_tree_pages(const RawTree& view, std::span<const PageNumber> path,
                                                   const PageVisitor& visitor) {
    return Walk(visitor, path).tree(view);
}

std::expected<void, StorageError> visit_multimap_pages(const RawTree& table, std::span<const PageNumber> path,
                                                       const PageVisitor& visitor) {
    return Walk(visitor, path).multimap(table);
}

std::expected<void, StorageError> visit_table_tree_pages(const RawTree& table_tree,
                                                         const MarkPageAllocated& mark) {
    if (!table_tree.root) return {};
    const RawTree view{table_tree.root, std::nullopt, std::nullopt, table_tree.mem, table_tree.read_hint};
    const PageNumber root = view.root->root;
    return visit_tree_pages(view, std::span(&root, 1), last_page_to(mark));
}

std::expected<void, StorageError> visit_table_pages(const RawTree& table, std::span<const PageNumber> path,
                                                    const MarkPageAllocated& mark) {
    return visit_tree_pages(table, path, last_page_to(mark));
}

std::expected<void, StorageError> collect_table_pages(const RawTree& table, std::span<const PageNumber> path,
                                                      std::vector<PageNumber>& pages) {
    return visit_tree_pages(table, path, last_page_into(pages));
}

std::expected<void, StorageError> visit_multimap_table_pages(const RawTree& table,
                                                             const MarkPageAllocated& mark) {
    return multimap_from_root(table, last_page_to(mark));
}

std::expected<void, StorageError> collect_multimap_table_pages(const RawTree& table,
                                                               std::vector<PageNumber>& pages) {
    return multimap_from_root(table, last_page_into(pages));
}

}  // namespace tarvek::engine
