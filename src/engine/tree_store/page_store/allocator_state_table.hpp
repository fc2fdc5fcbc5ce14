#pragma once

// The page manager's view of the system table "allocator_state", where a
// clean close saves the page allocators so that the next open need not
// rebuild them. The table itself is a B-tree of the table layer; the page
// manager reaches it only through these two small interfaces.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "engine/error.hpp"

namespace tarvek::engine {

// The 5-byte key of "allocator_state": a kind byte and a u32 little-endian
// region number (0 except for one region's record).
struct AllocatorStateKey {
    enum class Kind : std::uint8_t {
        Region = 3,         // one region's buddy allocator
        RegionTracker = 4,  // the region tracker
        TransactionId = 5,  // the transaction id of the commit that saved the state
    };
    static constexpr std::size_t kSize = 5;

    Kind kind;
    std::uint32_t region = 0;

    static constexpr AllocatorStateKey for_region(std::uint32_t r) { return {Kind::Region, r}; }
    static constexpr AllocatorStateKey region_tracker() { return {Kind::RegionTracker, 0}; }
    static constexpr AllocatorStateKey transaction_id() { return {Kind::TransactionId, 0}; }

    std::array<std::uint8_t, kSize> to_bytes() const noexcept;

    // Kinds in order; region records by region. The region number of the
    // other kinds takes no part.
    friend constexpr std::strong_ordering operator<=>(const AllocatorStateKey& a,
                                                      const AllocatorStateKey& b) noexcept {
        if (auto c = a.kind <=> b.kind; c != 0) return c;
        return a.kind == Kind::Region ? a.region <=> b.region : std::strong_ordering::equal;
    }
    friend constexpr bool operator==(const AllocatorStateKey& a, const AllocatorStateKey& b) noexcept {
        return (a <=> b) == 0;
    }
};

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
