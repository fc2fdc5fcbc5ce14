#pragma once

// An allocator-state table held in memory, for the page manager's tests: it
// lets them save and load the allocators without the B-tree table the
// database uses.

#include <functional>
#include <map>
#include <vector>

#include "engine/page_store/allocator_state_table.hpp"

namespace tarvek::engine {

class MemoryAllocatorStateTable final : public AllocatorStateReader, public AllocatorStateWriter {
public:
    using Entries = std::map<AllocatorStateKey, std::vector<std::uint8_t>>;

    // Runs before every insert, as a B-tree insert would allocate pages; a
    // test points it at the page manager to make the allocators change.
    std::function<std::expected<void, StorageError>()> before_insert;

    Entries& entries() noexcept { return entries_; }
    const Entries& entries() const noexcept { return entries_; }

    std::expected<bool, StorageError> is_empty() const override;
    std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> get(
        const AllocatorStateKey& key) const override;
    std::expected<void, StorageError> for_each_region(
        const std::function<void(std::uint32_t, std::span<const std::uint8_t>)>& visit) const override;

    std::expected<void, StorageError> insert(const AllocatorStateKey& key,
                                             std::span<const std::uint8_t> value) override;
    std::expected<std::optional<std::size_t>, StorageError> stored_len(
        const AllocatorStateKey& key) const override;
    std::expected<void, StorageError> overwrite_in_place(const AllocatorStateKey& key,
                                                         std::span<const std::uint8_t> value) override;

private:
    Entries entries_;
};

}  // namespace tarvek::engine
