#pragma once

// The arithmetic behind page allocation, file growth and shrinking: which
// buddy order serves a request, how far the file grows when no run is free,
// and how many pages a durable commit may cut from the end of the file.

#include <cstdint>

namespace tarvek::engine {

// The settings of an open that its caller leaves alone: the page size, the
// page cache's budget in bytes and the size of a full region (capped at the
// largest region a page number can address).
inline constexpr std::uint64_t DEFAULT_PAGE_SIZE = 4096;
inline constexpr std::uint64_t DEFAULT_CACHE_SIZE = std::uint64_t{1} << 30;
inline constexpr std::uint64_t DEFAULT_REGION_SIZE = std::uint64_t{1} << 32;

// How a durable commit may shrink the file. A write transaction commits with
// HalfFree unless told otherwise; the closing commit uses AllFree.
enum class ShrinkPolicy : std::uint8_t {
    HalfFree = 0,  // shrink only when at least half of the last region is free at its end
    AllFree = 1,   // cut every free page at the end of the last region
    Off = 2,       // never shrink
};

// The order of the run that holds `size` bytes: log2 of the page count,
// rounded up to a power of two. A size of 0 takes one page.
std::uint32_t order_for_size(std::uint64_t size, std::uint32_t page_size) noexcept;

// The usable bytes wanted when the file must grow to fit a run of
// `request_bytes`: a file with only its trailing region at least doubles;
// otherwise the trailing region is filled and one more full region is added
// (two when the room left in the trailing region is small).
std::uint64_t growth_target_bytes(std::uint32_t num_full_regions, std::uint64_t trailing_bytes,
                                  std::uint64_t full_region_bytes, std::uint64_t request_bytes) noexcept;

// The number of pages a commit removes from the last region, which has
// `region_pages` pages of which `free_at_end` are free at its end, in a file
// of `num_regions` regions. A wholly free last region goes entirely when it is
// not the only one; the only region always keeps a page.
std::uint32_t pages_to_shrink(ShrinkPolicy mode, std::uint32_t free_at_end, std::uint32_t region_pages,
                              std::uint32_t num_regions) noexcept;

}  // namespace tarvek::engine
