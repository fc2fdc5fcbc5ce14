#pragma once

// The table directory: a B-tree from table name ("&str") to TableDefinition.
// A database has two, each rooted in the commit slot: the data directory
// (the caller's tables) and the system directory (the engine's own tables).
//
//   TableTreeReader  a read-only view over one directory root: look-ups with
//                    the kind and alignment checks, listings, page walks and
//                    checksum verification.
//   TableTree        the writable directory of one write transaction. Tables
//                    closed in the transaction stage their new root here
//                    (`pending_table_updates`); the roots reach the
//                    definitions only at commit, finalised on the way. It
//                    carries the transaction's freed-pages list and page
//                    tracker, shared with every tree opened through it,
//                    deletes tables, and runs the two commit-time jobs of the
//                    system directory: recording a freed-pages list in a
//                    page-list table, and saving the page allocators into
//                    "allocator_state".

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/page_store/allocator_state_table.hpp"
#include "engine/tree_store/btree.hpp"
#include "engine/tree_store/system_table_pages.hpp"
#include "engine/tree_store/table_tree_base.hpp"
#include "engine/tree_store/tree_pages.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/file_format.hpp"

namespace tarvek::engine {

// The key and value types of the system tables.
TableTypes allocator_state_table_types();
TableTypes page_list_table_types();
TableTypes persistent_savepoints_table_types();
TableTypes next_savepoint_id_table_types();

// "allocator_state" as the page manager reads and writes it: a writable tree
// of the committing transaction, or a tree of the latest commit.
class AllocatorStateTreeWriter final : public AllocatorStateWriter {
public:
    explicit AllocatorStateTreeWriter(MutableTree& tree) noexcept : tree_(&tree) {}
    std::expected<void, StorageError> insert(const AllocatorStateKey& key,
                                             std::span<const std::uint8_t> value) override;
    std::expected<std::optional<std::size_t>, StorageError> stored_len(
        const AllocatorStateKey& key) const override;
    std::expected<void, StorageError> overwrite_in_place(const AllocatorStateKey& key,
                                                         std::span<const std::uint8_t> value) override;

private:
    MutableTree* tree_;
};

class AllocatorStateTreeReader final : public AllocatorStateReader {
public:
    explicit AllocatorStateTreeReader(TreeReader tree) : tree_(std::move(tree)) {}
    std::expected<bool, StorageError> is_empty() const override;
    std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> get(
        const AllocatorStateKey& key) const override;
    std::expected<void, StorageError> for_each_region(
        const std::function<void(std::uint32_t region, std::span<const std::uint8_t> value)>& visit)
        const override;

private:
    TreeReader tree_;
};

// The layout of a directory tree and of a table described by a definition.
TreeLayout table_tree_layout() noexcept;

class TableTreeReader {
public:
    static std::expected<TableTreeReader, StorageError> create(std::optional<TreeHeader> root,
                                                               std::shared_ptr<TreePages> mem,
                                                               TransactionGuardRef guard,
                                                               ReadHint hint = ReadHint::MaybeDirty);

    const TreeReader& tree() const noexcept { return tree_; }

    // The stored definition, checked for kind and alignments; none when the
    // directory holds no such name.
    std::expected<std::optional<TableDefinition>, TableError> get_table_definition(std::string_view name,
                                                                                   TableType kind) const;
    // The same, then checked against the asked key and value types.
    std::expected<std::optional<TableDefinition>, TableError> get_table(std::string_view name, TableType kind,
                                                                        const TableTypes& types) const;
    std::expected<std::optional<TableDefinition>, TableError> get_allocator_state_table(
        std::string_view name) const {
        return get_table(name, TableType::Normal, allocator_state_table_types());
    }
    std::expected<std::optional<TableDefinition>, TableError> get_page_list_table(
        std::string_view name) const {
        return get_table(name, TableType::Normal, page_list_table_types());
    }

    // The names of the tables of `kind`, in name order.
    std::expected<std::vector<std::string>, StorageError> list_tables(TableType kind) const;
    // Every page of the directory, then of every plain table, then of every
    // multimap table. A table whose definition fails its checks is reported
    // as Corrupted ("Internal corruption: ...").
    std::expected<void, StorageError> visit_all_pages(const std::function<void(PageNumber)>& visitor) const;
    // Whether the directory and every table match their recorded checksums.
    std::expected<bool, StorageError> verify_checksums() const;

private:
    explicit TableTreeReader(TreeReader tree) : tree_(std::move(tree)) {}

    TreeReader tree_;
};

// What closing a writable directory hands to the commit.
struct ClosedTableTree {
    std::optional<TreeHeader> root;
    std::unordered_set<PageNumber> allocated_pages;
    std::vector<PageNumber> freed_pages;
};

class TableTree {
public:
    struct StagedUpdate {
        std::optional<TreeHeader> root;
        std::uint64_t table_length = 0;
        // The root page was allocated by this transaction when staged.
        bool root_dirty = false;
    };

    // `system_pages` may be null for a directory that never runs the
    // commit-time jobs (the data directory).
    TableTree(std::optional<TreeHeader> root, TransactionGuardRef guard, std::shared_ptr<TreePages> mem,
              std::shared_ptr<SystemTablePages> system_pages, std::shared_ptr<FreedPageList> freed_pages,
              std::shared_ptr<PageTracker> allocated_pages,
              std::shared_ptr<MutationFailureFlag> failure = nullptr);
    TableTree(TableTree&&) = default;
    TableTree& operator=(TableTree&&) = delete;
    TableTree(const TableTree&) = delete;
    // A tracker still recording pages is fatal: the transaction neither
    // committed nor aborted (skipped while a failure unwinds).
    ~TableTree() noexcept(false);

    const MutableTree& tree() const noexcept { return tree_; }
    const std::shared_ptr<FreedPageList>& freed_pages() const noexcept { return freed_pages_; }
    const std::shared_ptr<PageTracker>& allocated_pages() const noexcept { return allocated_pages_; }
    const std::shared_ptr<TreePages>& page_manager() const noexcept { return mem_; }
    const TransactionGuardRef& transaction_guard() const noexcept { return guard_; }
    const std::unordered_map<std::string, StagedUpdate>& pending_table_updates() const noexcept {
        return pending_table_updates_;
    }
    // A tree over a table's root that shares this directory's lists.
    MutableTree open_tree(std::optional<TreeHeader> root, const TreeLayout& layout) const;

    // The definition with the staged root and length applied.
    std::expected<std::optional<TableDefinition>, TableError> get_table_untyped(std::string_view name,
                                                                                TableType kind) const;
    // The same, checked against the asked types.
    std::expected<std::optional<TableDefinition>, TableError> get_table(std::string_view name, TableType kind,
                                                                        const TableTypes& types) const;
    // The table's root and entry count (staged ones win), creating an empty
    // table when the name is new.
    std::expected<std::pair<std::optional<TreeHeader>, std::uint64_t>, TableError> get_or_create_table(
        std::string_view name, TableType kind, const TableTypes& types);

    // Called when a writable table is closed with its current root.
    void stage_update_table_root(std::string_view name, std::optional<TreeHeader> root,
                                 std::uint64_t table_length);

    // Deletes the table and its pages: those this transaction allocated are
    // freed at once, the others wait on `freed_pages`. False when there is
    // no table of that name.
    std::expected<bool, TableError> delete_table(std::string_view name, TableType kind);

    // Writes the staged roots into the definitions, finalising the
    // checksums of their new pages; leaves nothing staged.
    std::expected<void, StorageError> flush_table_root_updates();
    // Commit: flushes, finalises the directory itself and closes the
    // tracker; gives the root, the pages allocated through the directory and
    // the freed pages.
    std::expected<ClosedTableTree, StorageError> flush_and_close();
    // Abort: forgets the staged roots and closes the tracker.
    void clear_root_updates_and_close();

    // Records `freed` in the page-list table `name` under (transaction_id,
    // pagination), 200 pages per entry, the list's last pages first, until
    // the list is empty, including pages that these writes free onto it.
    // With `unpersisted`, pages allocated by a non-durable commit since the
    // last durable one go there instead.
    std::expected<void, StorageError> store_freed_pages(std::string_view name, FreedPageList& freed,
                                                        std::uint64_t transaction_id,
                                                        std::uint64_t& pagination,
                                                        std::vector<PageNumber>* unpersisted);
    // Creates `name` afresh and saves the page allocators into it, recording
    // the system pages freed on the way in "system_pages_unreachable".
    std::expected<void, StorageError> save_allocator_state(std::string_view name,
                                                           std::uint64_t transaction_id,
                                                           FreedPageList& system_freed);

private:
    std::expected<TableTreeReader, StorageError> view() const;
    void apply_staged(std::string_view name, TableDefinition& definition) const;
    std::expected<void, StorageError> insert_definition(std::string_view name,
                                                        const TableDefinition& definition);
    std::expected<void, StorageError> flush_one(const std::string& name, const StagedUpdate& update);
    void close_tracker();

    MutableTree tree_;
    std::unordered_map<std::string, StagedUpdate> pending_table_updates_;
    TransactionGuardRef guard_;
    std::shared_ptr<TreePages> mem_;
    std::shared_ptr<SystemTablePages> system_pages_;
    std::shared_ptr<FreedPageList> freed_pages_;
    std::shared_ptr<PageTracker> allocated_pages_;
    std::shared_ptr<MutationFailureFlag> failure_;
};

}  // namespace tarvek::engine
