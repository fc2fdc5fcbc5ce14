#pragma once

// What the node builders need of the page manager: its page size, and fresh
// page runs checked out for writing. A run comes back at the smallest
// power-of-two number of pages that holds the requested size, reads as zeros
// unless a cached copy survived, and carries its page number.

#include <cstdint>
#include <expected>

#include "engine/page_store/page_buffer.hpp"
#include "engine/vocabulary/error.hpp"

namespace tarvek::engine {

class NodeAllocator {
public:
    virtual ~NodeAllocator() = default;
    virtual std::uint32_t get_page_size() const = 0;
    virtual std::expected<WritablePage, StorageError> allocate(std::uint64_t size) = 0;
};

}  // namespace tarvek::engine
