#pragma once

// The key of the system table "allocator_state", where a clean close saves
// the page allocators. The page manager writes and reads the records; the
// table layer stores them; both name them by this key.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>

namespace tarvek::engine {

// The 5-byte key of "allocator_state": a kind byte and a u32 little-endian
// region number (0 except for one region's record).
struct AllocatorStateKey {
    enum class Kind : std::uint8_t {
        Region = 3,         // one region's buddy allocator
        RegionTracker = 4,  // the region tracker
        TransactionId = 5,  // the transaction id of the commit that saved the state
    };
    static constexpr std::size_t SIZE = 5;

    Kind kind;
    std::uint32_t region = 0;

    static constexpr AllocatorStateKey for_region(std::uint32_t r) { return {Kind::Region, r}; }
    static constexpr AllocatorStateKey region_tracker() { return {Kind::RegionTracker, 0}; }
    static constexpr AllocatorStateKey transaction_id() { return {Kind::TransactionId, 0}; }

    std::array<std::uint8_t, SIZE> to_bytes() const noexcept;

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

}  // namespace tarvek::engine
