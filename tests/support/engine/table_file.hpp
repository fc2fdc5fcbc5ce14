#pragma once

// A database file for the table-directory tests: the page manager over a
// fault-injecting disk, as the B-tree's page store and as the system tables'
// page manager, with the few page-manager calls the tests need. The tests see
// only these functions, not the page manager's own declarations.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "engine/page_store/allocator_state_table.hpp"
#include "engine/tree_store/page_manager_pages.hpp"
#include "engine/tree_store/system_table_pages.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/tree_header.hpp"
#include "support/engine/fault_backend.hpp"

namespace tarvek::engine::test {

struct TableFile {
    std::shared_ptr<PageManagerPages> pages;
    std::shared_ptr<SystemTablePages> system;
};

// Opens (creating when empty) a database on `disk`; fails the test on an
// error. `region_pages` sets a small region size, in pages.
TableFile open_table_file(const std::shared_ptr<FaultDisk>& disk, std::uint32_t page_size,
                          std::optional<std::uint32_t> region_pages = std::nullopt);
std::expected<void, StorageError> begin_writable(const TableFile& file);
std::expected<void, StorageError> commit_roots(const TableFile& file, std::optional<TreeHeader> data_root,
                                               std::optional<TreeHeader> system_root, std::uint64_t id,
                                               bool two_phase);
std::expected<void, StorageError> commit_roots_non_durable(const TableFile& file,
                                                           std::optional<TreeHeader> data_root,
                                                           std::optional<TreeHeader> system_root,
                                                           std::uint64_t id);
std::optional<TreeHeader> system_root(const TableFile& file);
std::optional<TreeHeader> data_root_of(const TableFile& file);
std::uint32_t region_count(const TableFile& file);
bool needs_recovery(const TableFile& file);
std::expected<bool, StorageError> is_valid_allocator_state(const TableFile& file,
                                                           const AllocatorStateReader& table);
std::expected<void, StorageError> load_allocator_state(const TableFile& file,
                                                       const AllocatorStateReader& table);

}  // namespace tarvek::engine::test
