#pragma once

// A database core over a fault-injecting disk for the transaction tests, and
// the allocator oracle: the allocators of an open database, serialised,
// against the allocators rebuilt from the committed file alone by walking
// every page it reaches (both table directories, every table, and the pages
// the page-list tables still hold for later release).

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/database/database_core.hpp"
#include "support/engine/fault_backend.hpp"

namespace tarvek::engine::test {

inline constexpr std::uint64_t kTestPageSize = 512;

// Rebuilds the allocators of `pages` from what its latest commit reaches and
// clears the recovery flag.
std::expected<void, StorageError> rebuild_allocators(TransactionPages& pages);

// Opens a database on `disk` (creating it when empty), rebuilding the
// allocators when the file has no usable saved state. Fails the test on an
// error.
std::unique_ptr<DatabaseCore> open_database(const std::shared_ptr<FaultDisk>& disk);

// The serialised allocators (every region and the region tracker).
using AllocatorSnapshot = std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;
AllocatorSnapshot allocator_snapshot(TransactionPages& pages);
// The allocators rebuilt from a copy of the file as it stands now.
AllocatorSnapshot rebuilt_allocator_snapshot(const FaultDisk& disk);

// The entries of a page-list system table of the latest commit: key
// (transaction id, pagination) → page numbers.
using PageLists = std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<PageNumber>>;
PageLists read_page_lists(TransactionPages& pages, std::string_view table);

}  // namespace tarvek::engine::test
