/*
 * Implements the in-memory allocator-state table over an ordered map from key to byte vector.
 * Reads look up or scan the map. Writes replace the stored bytes. Each insert first runs the
 * optional before_insert hook, which can fail the insert or change other state before the write
 * lands.
 */
#include "support/engine/memory_allocator_state_table.hpp"

#include "base/fatal.hpp"

namespace tarvek::engine {

std::expected<bool, StorageError> MemoryAllocatorStateTable::is_empty() const {
    return entries_.empty();
}

std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> MemoryAllocatorStateTable::get(
    const AllocatorStateKey& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::expected<void, StorageError> MemoryAllocatorStateTable::for_each_region(
    const std::function<void(std::uint32_t, std::span<const std::uint8_t>)>& visit) const {
    // Starts at the key for region 0 and walks in key order while the kind stays Region, so it
    // relies on all region keys sorting together from there.
    for (auto it = entries_.lower_bound(AllocatorStateKey::for_region(0));
         it != entries_.end() && it->first.kind == AllocatorStateKey::Kind::Region; ++it) {
        visit(it->first.region, it->second);
    }
    return {};
}

std::expected<void, StorageError> MemoryAllocatorStateTable::insert(const AllocatorStateKey& key,
                                                                    std::span<const std::uint8_t> value) {
    if (before_insert) {
        // A hook error returns before the map is touched, so the entry keeps its old bytes or
        // stays absent.
        if (auto r = before_insert(); !r) return r;
    }
    // operator[] creates a missing entry; assign replaces the whole value, so a shorter value
    // shrinks it.
    entries_[key].assign(value.begin(), value.end());
    return {};
}

std::expected<std::optional<std::size_t>, StorageError> MemoryAllocatorStateTable::stored_len(
    const AllocatorStateKey& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.size();
}

std::expected<void, StorageError> MemoryAllocatorStateTable::overwrite_in_place(
    const AllocatorStateKey& key, std::span<const std::uint8_t> value) {
    auto it = entries_.find(key);
    // The entry must already exist and the new value may not be longer than the stored one;
    // otherwise fatal_unless stops the process rather than returning an error.
    fatal_unless(it != entries_.end(), "assertion failed: found");
    fatal_unless(value.size() <= it->second.size(), "assertion failed: value.len() <= old_len");
    // The stored vector takes the new length, so after writing 3 bytes over 5, stored_len reports
    // 3.
    it->second.assign(value.begin(), value.end());
    return {};
}

}  // namespace tarvek::engine
