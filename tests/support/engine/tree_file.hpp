#pragma once

// A page manager over a fault-injecting disk for the B-tree tests: opening
// it as the trees' page store, and the few page-manager calls those tests
// make around their trees.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "engine/tree_store/page_manager_pages.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/tree_header.hpp"
#include "support/engine/fault_backend.hpp"

namespace tarvek::engine::test {

// Opens (creating when empty) a database on `disk`; fails the test on an error.
std::shared_ptr<PageManagerPages> open_tree_file(const std::shared_ptr<FaultDisk>& disk,
                                                 std::uint32_t page_size, std::uint64_t cache_size);
std::expected<void, StorageError> begin_writable(PageManagerPages& pages);
// A durable one-phase commit of `data_root` as transaction `id`, never shrinking.
std::expected<void, StorageError> commit_data_root(PageManagerPages& pages,
                                                   std::optional<TreeHeader> data_root, std::uint64_t id);
std::optional<TreeHeader> data_root(PageManagerPages& pages);
void clear_read_cache(PageManagerPages& pages);

}  // namespace tarvek::engine::test
