#pragma once

// One of the engine's system tables opened inside a write transaction, with
// `system_tables` held. Dropping it stages its root in the system directory,
// which the next flush of the directory writes.

#include <optional>
#include <string>
#include <string_view>

#include "engine/database/transactions.hpp"

namespace tarvek::engine {

class SystemTable {
public:
    SystemTable(SystemNamespace& space, std::string_view name, MutableTree tree)
        : space_(&space), name_(name), tree_(std::move(tree)) {}
    SystemTable(SystemTable&& other) noexcept
        : space_(std::exchange(other.space_, nullptr)),
          name_(std::move(other.name_)),
          tree_(std::move(other.tree_)) {}
    SystemTable& operator=(SystemTable&&) = delete;
    ~SystemTable() { close(); }

    MutableTree& tree() noexcept { return *tree_; }

    void close() {
        if (space_ == nullptr) return;
        const auto& root = tree_->root();
        std::exchange(space_, nullptr)
            ->table_tree.stage_update_table_root(name_, root, root ? root->length : 0);
    }

private:
    SystemNamespace* space_;
    std::string name_;
    std::optional<MutableTree> tree_;
};

// Opens (creating its definition when missing) a system table with its fixed
// types. A table error means a damaged system directory: Corrupted with
// "Internal error. System table is corrupted: ...".
template <KeyCodec K, ValueCodec V>
std::expected<SystemTable, StorageError> open_system_table(SystemNamespace& space, std::string_view name) {
    auto found = space.table_tree.get_or_create_table(name, TableType::Normal, table_types_of<K, V>());
    if (!found) {
        return std::unexpected(
            std::move(found.error()).into_storage_error("Internal error. System table is corrupted"));
    }
    return SystemTable(space, name, space.table_tree.open_tree(found->first, tree_layout_of<K, V>()));
}

inline std::expected<SystemTable, StorageError> open_page_list_table(SystemNamespace& space,
                                                                     std::string_view name) {
    return open_system_table<TransactionIdWithPagination, PageList>(space, name);
}

}  // namespace tarvek::engine
