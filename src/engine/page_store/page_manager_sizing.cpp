/*
 * Pure arithmetic for the page manager with no state: the buddy order that fits a byte size, the
 * usable bytes to grow the file to, and how many trailing pages a commit may cut.
 */
#include "engine/page_store/page_manager_sizing.hpp"

#include <algorithm>
#include <bit>

namespace tarvek::engine {

std::uint32_t order_for_size(std::uint64_t size, std::uint32_t page_size) noexcept {
    // Example: size 10000 with 4096-byte pages gives 3 pages. bit_ceil makes that 4, bit_width(4)
    // is 3, so the order is 2. Size 0 is raised to 1 page, which is order 0.
    const std::uint64_t pages = std::max<std::uint64_t>(1, (size + page_size - 1) / page_size);
    return static_cast<std::uint32_t>(std::bit_width(std::bit_ceil(pages)) - 1);
}

std::uint64_t growth_target_bytes(std::uint32_t num_full_regions, std::uint64_t trailing_bytes,
                                  std::uint64_t full_region_bytes, std::uint64_t request_bytes) noexcept {
    const std::uint64_t n = num_full_regions;
    if (n == 0) {
        // With only the trailing region, the file at least doubles. Trailing 8 MiB and request 1
        // MiB give max(10, 16) = 16 MiB.
        return std::max(trailing_bytes + 2 * request_bytes, 2 * trailing_bytes);
    }
    if (trailing_bytes == 0) {
        return (n + 1) * full_region_bytes;
    }
    // If twice the request fits in the room left in the trailing region, filling that region plus
    // one more full region is enough; otherwise a second full region is added.
    if (2 * request_bytes < full_region_bytes - trailing_bytes) {
        return (n + 1) * full_region_bytes;
    }
    return (n + 2) * full_region_bytes;
}

std::uint32_t pages_to_shrink(ShrinkPolicy mode, std::uint32_t free_at_end, std::uint32_t region_pages,
                              std::uint32_t num_regions) noexcept {
    if (mode == ShrinkPolicy::Off || free_at_end == 0) {
        return 0;
    }
    const bool all_free = mode == ShrinkPolicy::AllFree;
    // Example with 1024 region pages: 300 free at the end is under half, so HalfFree cuts 0 and
    // AllFree cuts 300.
    if (free_at_end < region_pages / 2) {
        return all_free ? free_at_end : 0;
    }
    if (num_regions >= 2 && free_at_end == region_pages) {
        return free_at_end;
    }
    // With 600 free, AllFree cuts min(600, 1023) = 600 and HalfFree cuts 300. A sole region that
    // is wholly free keeps one page under AllFree (1023) and loses 512 under HalfFree.
    return all_free ? std::min(free_at_end, region_pages - 1) : free_at_end / 2;
}

}  // namespace tarvek::engine
