/*
 * Implements the B-tree test helpers: open_tree_file opens a page manager on the fault disk with
 * no region size and the given cache size, and each other function forwards one call to the
 * manager inside a PageManagerPages.
 */
#include "support/engine/tree_file.hpp"

#include <gtest/gtest.h>

#include "engine/page_store/page_manager.hpp"

namespace tarvek::engine::test {

std::shared_ptr<PageManagerPages> open_tree_file(const std::shared_ptr<FaultDisk>& disk,
                                                 std::uint32_t page_size, std::uint64_t cache_size) {
    auto pm = PageManager::open(disk->backend(), true, page_size, std::nullopt, cache_size, false);
    EXPECT_TRUE(pm.has_value()) << pm.error().debug();
    // On an open error the test is marked failed and null is returned, so callers must check the
    // pointer.
    if (!pm) return nullptr;
    return std::make_shared<PageManagerPages>(std::move(*pm));
}

std::expected<void, StorageError> begin_writable(PageManagerPages& pages) {
    return pages.manager()->begin_writable();
}

std::expected<void, StorageError> commit_data_root(PageManagerPages& pages,
                                                   std::optional<TreeHeader> data_root, std::uint64_t id) {
    // The system root is passed as empty, so only the data root is written.
    return pages.manager()->durable_commit(data_root, std::nullopt, id, false, ShrinkPolicy::Off);
}

std::optional<TreeHeader> data_root(PageManagerPages& pages) {
    return pages.manager()->get_data_root();
}

void clear_read_cache(PageManagerPages& pages) {
    pages.manager()->clear_read_cache();
}

}  // namespace tarvek::engine::test
