/*
 * Implements the table-directory test helpers. open_table_file opens a page manager on the fault
 * disk and builds both a PageManagerPages and the system-table pages from it. Every other function
 * reaches that manager through file.pages and forwards one call, so it needs a TableFile whose
 * pages is set.
 */
#include "support/engine/table_file.hpp"

#include <gtest/gtest.h>

#include "engine/page_store/page_manager.hpp"

namespace tarvek::engine::test {

TableFile open_table_file(const std::shared_ptr<FaultDisk>& disk, std::uint32_t page_size,
                          std::optional<std::uint32_t> region_pages) {
    std::optional<std::uint64_t> region_size;
    // Pages are turned into bytes in 64 bits, e.g. 4 pages of 4096 bytes give 16384. Without
    // region_pages the size stays empty and is passed as such.
    if (region_pages) region_size = std::uint64_t{*region_pages} * page_size;
    // The cache size is fixed at 1 << 20, that is 1048576.
    auto pm = PageManager::open(disk->backend(), true, page_size, region_size, 1 << 20, false);
    // EXPECT_TRUE records a failure and carries on; the streamed error text is built only when the
    // check fails, so pm.error() is read only then.
    EXPECT_TRUE(pm.has_value()) << pm.error().debug();
    // On an open error both pointers come back null, so callers must check before use.
    if (!pm) return {};
    // Both members are built from the same opened manager, so the tree store and the system tables
    // act on one file.
    return TableFile{std::make_shared<PageManagerPages>(*pm), system_table_pages(*pm)};
}

std::expected<void, StorageError> begin_writable(const TableFile& file) {
    return file.pages->manager()->begin_writable();
}

std::expected<void, StorageError> commit_roots(const TableFile& file, std::optional<TreeHeader> data_root,
                                               std::optional<TreeHeader> system_root, std::uint64_t id,
                                               bool two_phase) {
    // Always durable with shrinking off; two_phase comes from the caller.
    return file.pages->manager()->durable_commit(data_root, system_root, id, two_phase, ShrinkPolicy::Off);
}

std::expected<void, StorageError> commit_roots_non_durable(const TableFile& file,
                                                           std::optional<TreeHeader> data_root,
                                                           std::optional<TreeHeader> system_root,
                                                           std::uint64_t id) {
    // Same roots and id as commit_roots, but through the non-durable commit, which takes neither a
    // two-phase flag nor a shrink policy.
    return file.pages->manager()->non_durable_commit(data_root, system_root, id);
}

std::optional<TreeHeader> system_root(const TableFile& file) {
    return file.pages->manager()->get_system_root();
}
std::optional<TreeHeader> data_root_of(const TableFile& file) {
    return file.pages->manager()->get_data_root();
}

std::uint32_t region_count(const TableFile& file) {
    // The count comes from a header snapshot's layout, so it reflects the header as of this call.
    return file.pages->manager()->header_snapshot().layout().num_regions();
}

bool needs_recovery(const TableFile& file) {
    return file.pages->manager()->needs_recovery();
}

std::expected<bool, StorageError> is_valid_allocator_state(const TableFile& file,
                                                           const AllocatorStateReader& table) {
    return file.pages->manager()->is_valid_allocator_state(table);
}

std::expected<void, StorageError> load_allocator_state(const TableFile& file,
                                                       const AllocatorStateReader& table) {
    return file.pages->manager()->load_allocator_state(table);
}

}  // namespace tarvek::engine::test
