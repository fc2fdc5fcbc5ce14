#pragma once

// The page manager's view of the system table "allocator_state", where a
// clean close saves the page allocators so that the next open need not
// rebuild them. The table itself is a B-tree of the table layer; the page
// manager reaches it only through these two small interfaces.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "engine/vocabulary/allocator_state_key.hpp"
#include "engine/vocabulary/error.hpp"

namespace tarvek::engine {

// A reader over the table as the latest commit left it.
class AllocatorStateReader {
public:
    virtual ~AllocatorStateReader() = default;

    virtual std::expected<bool, StorageError> is_empty() const = 0;
    // The stored value of `key`, or nothing when the key is absent.
    virtual std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> get(
        const AllocatorStateKey& key) const = 0;
    // Calls `visit` with every region record in ascending region order.
    virtual std::expected<void, StorageError> for_each_region(
        const std::function<void(std::uint32_t region, std::span<const std::uint8_t> value)>& visit)
        const = 0;
};

// The writable table inside the committing transaction.
class AllocatorStateWriter {
public:
    virtual ~AllocatorStateWriter() = default;

    // Inserts or replaces an entry. May allocate and free pages.
    virtual std::expected<void, StorageError> insert(const AllocatorStateKey& key,
                                                     std::span<const std::uint8_t> value) = 0;
    // The length of the stored value of `key`, or nothing when it is absent.
    virtual std::expected<std::optional<std::size_t>, StorageError> stored_len(
        const AllocatorStateKey& key) const = 0;
    // Replaces the value of an existing key by one no longer than it, in the
    // pages where it lies. Allocates and frees nothing, so it may run while
    // the page manager holds its state lock.
    virtual std::expected<void, StorageError> overwrite_in_place(const AllocatorStateKey& key,
                                                                 std::span<const std::uint8_t> value) = 0;
};

}  // namespace tarvek::engine
