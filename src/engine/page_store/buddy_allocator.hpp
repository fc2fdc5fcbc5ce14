#pragma once

// Free space of one region: one HierarchicalBitmap per buddy order. The
// bitmap of order k has one bit per aligned run of 2^k pages that fits in the
// region; a clear bit is a free run that is not part of a larger free run.
// Freeing merges a run with its free buddy, so two buddies below the largest
// order are never both clear.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/page_store/bitmap.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/page_number.hpp"

namespace tarvek::engine {

class BuddyAllocator {
public:
    // A region of `pages` pages, all free. `max_page_capacity` (> 0) is the
    // page count of a full region: it fixes the largest order and the
    // height the bitmaps need to grow that far.
    BuddyAllocator(std::uint32_t pages, std::uint32_t max_page_capacity);

    std::uint32_t len() const noexcept { return len_; }
    std::uint8_t max_order() const noexcept { return max_order_; }
    const HierarchicalBitmap& order_bitmap(std::uint8_t order) const;

    // The lowest free run of `order`, splitting the lowest larger free run
    // when there is none; the run is marked allocated. None when no run of
    // that order or above is free (nothing changes then).
    std::optional<std::uint32_t> alloc(std::uint8_t order);

    // Returns an allocated run and merges it with its free buddies. A run that
    // is free already, partly free, or beyond the region is a fatal assertion.
    void free(std::uint32_t page_index, std::uint8_t order);

    // Marks a run whose pages are all free as allocated, splitting the larger
    // free run that holds it.
    void record_alloc(std::uint32_t page_index, std::uint8_t order);

    // Whether every page of the run is allocated (the run must lie within the
    // region).
    bool is_allocated(std::uint32_t page_index, std::uint8_t order) const;

    // The number of consecutive free pages that end at the region's last page.
    std::uint32_t free_pages_at_end() const;

    // The highest order with a free run, as far as the bitmaps' leaf words
    // tell (a word that is not all ones); none when nothing is free.
    std::optional<std::uint8_t> highest_free_order() const;

    // Grows the region (new pages free) or shrinks it (the dropped pages must
    // be free; they are marked allocated before the bitmaps are cut).
    void resize(std::uint32_t new_len);

    // Stored form: max_order, 3 zero bytes, u32 len, u32 end offset of each
    // order's bitmap record, then the records of orders 0 to max_order.
    std::vector<std::uint8_t> to_bytes() const;
    // to_bytes().size(), without building the bytes.
    std::size_t serialized_len() const noexcept;
    static std::expected<BuddyAllocator, StorageError> from_bytes(std::span<const std::uint8_t> bytes);

    bool operator==(const BuddyAllocator&) const = default;

private:
    BuddyAllocator() = default;

    enum class RunState : std::uint8_t { Allocated, Free, PartlyFree };
    RunState run_state(std::uint32_t page_index, std::uint8_t order) const;
    std::uint32_t order_len(std::uint8_t order) const noexcept { return orders_[order].len(); }
    // Frees a run known to be allocated, merging upward.
    void free_unchecked(std::uint32_t page_index, std::uint8_t order);

    std::vector<HierarchicalBitmap> orders_;
    std::uint32_t len_ = 0;
    std::uint8_t max_order_ = 0;
};

}  // namespace tarvek::engine
