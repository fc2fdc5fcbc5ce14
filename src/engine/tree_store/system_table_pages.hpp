#pragma once

// What the table directory's commit-time jobs need of the page manager
// beyond the B-tree's page store: the unpersisted-page test and the two
// steps of saving the allocator state.

#include <cstdint>
#include <expected>
#include <memory>

#include "engine/page_store/allocator_state_table.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/page_number.hpp"

namespace tarvek::engine {

class PageManager;

class SystemTablePages {
public:
    virtual ~SystemTablePages() = default;
    // Whether a non-durable commit allocated the run and no durable commit
    // followed yet.
    virtual bool unpersisted(PageNumber page) const = 0;
    // Inserts placeholders for the allocator records; gives the region count.
    virtual std::expected<std::uint32_t, StorageError> reserve_allocator_state(
        AllocatorStateWriter& table, std::uint64_t transaction_id) = 0;
    // Fills the placeholders in place; false when they no longer fit.
    virtual std::expected<bool, StorageError> try_save_allocator_state(AllocatorStateWriter& table,
                                                                       std::uint32_t num_regions) = 0;
};

// The page manager in that role.
std::shared_ptr<SystemTablePages> system_table_pages(std::shared_ptr<PageManager> manager);

}  // namespace tarvek::engine
