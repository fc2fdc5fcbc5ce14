#pragma once

// The allocator state of the whole file: a RegionTracker that says which
// regions may still have a free run of each order, and one BuddyAllocator per
// region. Nothing here locks; the page manager's state lock covers it all.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/page_store/bitmap.hpp"
#include "engine/page_store/buddy_allocator.hpp"
#include "engine/page_store/layout.hpp"
#include "engine/vocabulary/error.hpp"

namespace tarvek::engine {

// One tracker bitmap per order 0 to 20.
inline constexpr std::uint32_t REGION_TRACKER_ORDERS = MAX_PAGE_ORDER + 1;
// The tracker bitmaps are built for at least this many regions...
inline constexpr std::uint32_t REGION_TRACKER_MIN_REGIONS = 1000;
// ...and can grow to every region a page number can address.
inline constexpr std::uint32_t MAX_REGIONS = 1u << 20;

// A clear bit r in order k: region r may have a free run of order k. The
// tracker is a hint; a clear bit may be stale (allocation corrects it) and a
// set bit may be stale after merges.
class RegionTracker {
public:
    // Tracker bitmaps for max(regions, 1000) regions, every bit set.
    explicit RegionTracker(std::uint32_t regions);

    std::uint32_t len() const noexcept { return order_trackers_.front().len(); }
    const HierarchicalBitmap& order_tracker(std::uint8_t order) const;

    // The lowest region that may have a free run of `order`.
    std::optional<std::uint32_t> find_free(std::uint8_t order) const;
    // Region may have free runs of orders 0 to `order`.
    void mark_free(std::uint8_t order, std::uint32_t region);
    // Region has no free run of `order` or any larger order.
    void mark_full(std::uint8_t order, std::uint32_t region);
    // Resizes every order's bitmap (new bits set).
    void resize(std::uint32_t regions);

    // Stored form: u32 N, the byte length of each of the N bitmap records,
    // then the records of orders 0 to N - 1.
    std::vector<std::uint8_t> to_bytes() const;
    // to_bytes().size(), without building the bytes.
    std::size_t serialized_len() const noexcept;
    static std::expected<RegionTracker, StorageError> from_bytes(std::span<const std::uint8_t> bytes);

    bool operator==(const RegionTracker&) const = default;

private:
    RegionTracker() = default;

    std::vector<HierarchicalBitmap> order_trackers_;
};

struct Allocators {
    // Every page of every region of `layout` free.
    explicit Allocators(const DatabaseLayout& layout);

    // Adapts to a grown or shrunk layout. Growth frees the new pages; a shrink
    // requires the dropped pages to be free.
    void resize_to(const DatabaseLayout& layout);

    RegionTracker tracker;
    std::vector<BuddyAllocator> regions;
};

}  // namespace tarvek::engine
