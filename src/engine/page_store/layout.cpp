/*
 * Computes where every byte of the database file goes: a header page of page_size bytes, then
 * regions placed back to back. All regions are full-sized except an optional shorter trailing
 * region at the end. calculate sizes a layout for a wanted capacity, and recalculate recovers one
 * from a file's length. region_base_address, len and page_run_offset turn region and page indices
 * into file offsets. Invalid geometry, or counts that overflow 32 bits, end the process through
 * fatal_unless.
 */
#include "engine/page_store/layout.hpp"

#include <limits>
#include <string>

#include "base/fatal.hpp"

namespace tarvek::engine {

namespace {

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Narrows to 32 bits, ending the process with `what` when the value does not fit.
std::uint32_t checked_u32(std::uint64_t v, std::string_view what) {
    fatal_unless(v <= U32_MAX, what);
    return static_cast<std::uint32_t>(v);
}

}  // namespace

RegionLayout::RegionLayout(std::uint32_t num_pages, std::uint32_t header_pages, std::uint32_t page_size)
    : num_pages_(num_pages), header_pages_(header_pages), page_size_(page_size) {
    // Every region holds at least one data page, and calculate and recalculate rely on this check.
    fatal_unless(num_pages > 0, "assertion failed: num_pages > 0");
}

std::uint64_t RegionLayout::len() const noexcept {
    // Example: 2 header pages and 256 data pages of 4096 bytes give 258 * 4096 = 1,056,768 bytes.
    return (std::uint64_t{header_pages_} + num_pages_) * page_size_;
}

std::uint64_t RegionLayout::data_section_begin() const noexcept {
    return std::uint64_t{header_pages_} * page_size_;
}

std::uint64_t RegionLayout::usable_bytes() const noexcept {
    return std::uint64_t{num_pages_} * page_size_;
}

std::string RegionLayout::debug() const {
    return "RegionLayout { num_pages: " + std::to_string(num_pages_) +
           ", header_pages: " + std::to_string(header_pages_) + ", page_size: " + std::to_string(page_size_) +
           " }";
}

DatabaseLayout::DatabaseLayout(RegionLayout full_region, std::uint32_t num_full_regions,
                               std::optional<RegionLayout> trailing_region)
    : full_region_(full_region), num_full_regions_(num_full_regions), trailing_region_(trailing_region) {
    if (trailing_region_) {
        fatal_unless(trailing_region_->header_pages() == full_region_.header_pages() &&
                         trailing_region_->page_size() == full_region_.page_size(),
                     "assertion failed: trailing region geometry matches the full regions");
    }
}

DatabaseLayout DatabaseLayout::calculate(std::uint64_t desired_usable_bytes, std::uint32_t page_capacity,
                                         std::uint32_t region_header_pages, std::uint32_t page_size) {
    // Built first, so a zero page_capacity ends the process before the page size is checked.
    const RegionLayout full(page_capacity, region_header_pages, page_size);
    fatal_unless(page_size > 0, "attempt to divide by zero");
    const std::uint64_t region_bytes = std::uint64_t{page_capacity} * page_size;
    const auto trailing_of = [&](std::uint64_t bytes) {
        fatal_unless(bytes <= region_bytes,
                     "assertion failed: desired_usable_bytes <= u64::from(page_capacity) * "
                     "u64::from(page_size)");
        // Rounds up to whole pages: 10,000 bytes at 4096 per page need 3 pages. Zero bytes give 0
        // pages, which the RegionLayout constructor rejects.
        const std::uint64_t pages = (bytes + page_size - 1) / page_size;
        return RegionLayout(static_cast<std::uint32_t>(pages), region_header_pages, page_size);
    };
    // A capacity up to one region's data bytes uses no full region. At page_capacity 256, exactly
    // 256 pages' worth becomes a trailing region the size of a full one.
    if (desired_usable_bytes <= region_bytes) {
        return DatabaseLayout(full, 0, trailing_of(desired_usable_bytes));
    }
    // Example: page_capacity 256 and page size 4096 give 1,048,576 bytes per region. A request for
    // 2,621,440 bytes gives 2 full regions plus a 524,288-byte remainder, which becomes a trailing
    // region of 128 pages; exactly 2,097,152 gives no trailing region.
    const std::uint32_t full_regions =
        checked_u32(desired_usable_bytes / region_bytes, "region count does not fit in 32 bits");
    const std::uint64_t remainder = desired_usable_bytes % region_bytes;
    std::optional<RegionLayout> trailing;
    if (remainder > 0) {
        trailing = trailing_of(remainder);
    }
    return DatabaseLayout(full, full_regions, trailing);
}

DatabaseLayout DatabaseLayout::recalculate(std::uint64_t file_len, std::uint32_t region_header_pages,
                                           std::uint32_t region_max_data_pages, std::uint32_t page_size) {
    const RegionLayout full(region_max_data_pages, region_header_pages, page_size);
    const std::uint64_t region_len = full.len();
    fatal_unless(region_len > 0, "attempt to calculate the remainder with a divisor of zero");
    fatal_unless(file_len >= page_size, "attempt to subtract with overflow");
    // The file's header page is one page long and precedes all regions.
    const std::uint64_t regions_bytes = file_len - page_size;
    const std::uint32_t full_regions =
        checked_u32(regions_bytes / region_len, "region count does not fit in 32 bits");
    const std::uint64_t remainder = regions_bytes % region_len;
    const std::uint64_t header_bytes = std::uint64_t{region_header_pages} * page_size;
    std::optional<RegionLayout> trailing;
    // A trailing region is kept only when the remainder holds its header pages plus at least one
    // whole data page, and partial pages are dropped. Example with 2 header pages and 4096-byte
    // pages: a 20,580-byte remainder leaves 12,388 data bytes, or 3 pages, and the last 100 bytes
    // go unused.
    if (remainder >= header_bytes + page_size) {
        const std::uint32_t data_bytes =
            checked_u32(remainder - header_bytes, "trailing region size does not fit in 32 bits");
        const std::uint32_t data_pages = data_bytes / page_size;
        // Holds because the remainder is below one region's length, which the modulo guarantees.
        fatal_unless(data_pages < region_max_data_pages,
                     "assertion failed: data_pages < region_max_data_pages_u32");
        trailing = RegionLayout(data_pages, region_header_pages, page_size);
    }
    return DatabaseLayout(full, full_regions, trailing);
}

std::uint32_t DatabaseLayout::num_regions() const noexcept {
    return num_full_regions_ + (trailing_region_ ? 1u : 0u);
}

std::uint32_t DatabaseLayout::trailing_region_data_pages() const noexcept {
    return trailing_region_ ? trailing_region_->num_pages() : 0;
}

RegionLayout DatabaseLayout::region_layout(std::uint32_t region) const {
    fatal_unless(region < num_regions(), "assertion failed: region < self.num_regions()");
    // Every region below num_full_regions is full; only the last index can be the trailing region.
    if (region < num_full_regions_) {
        return full_region_;
    }
    return *trailing_region_;
}

std::uint64_t DatabaseLayout::region_base_address(std::uint32_t region) const noexcept {
    // The trailing region is always last, so every region before a given index is full-sized and
    // the base is the header page plus index times a full region's length. The index is not
    // range-checked. Example: region 3 in the geometry above starts at 4096 + 3 * 1,056,768 =
    // 3,174,400.
    return std::uint64_t{full_region_.page_size()} + std::uint64_t{region} * full_region_.len();
}

std::uint64_t DatabaseLayout::len() const {
    const std::uint32_t regions = num_regions();
    fatal_unless(regions > 0, "assertion failed: region < self.num_regions()");
    const std::uint32_t last = regions - 1;
    // Uses the last region's own length, so a trailing region adds only its shorter size.
    return region_base_address(last) + region_layout(last).len();
}

std::uint64_t DatabaseLayout::usable_bytes() const noexcept {
    // Counts data pages only; region header pages and the file header page are excluded.
    std::uint64_t total = std::uint64_t{num_full_regions_} * full_region_.usable_bytes();
    if (trailing_region_) {
        total += trailing_region_->usable_bytes();
    }
    return total;
}

std::uint64_t DatabaseLayout::page_run_offset(std::uint32_t region, std::uint32_t page_index,
                                              std::uint8_t order) const noexcept {
    // The index counts runs, not pages. At order 2 and page size 4096 each run is 16,384 bytes, so
    // index 5 lies 81,920 bytes past the data start. The full region's data offset also serves the
    // trailing region because both share header pages and page size.
    return region_base_address(region) + full_region_.data_section_begin() +
           std::uint64_t{page_index} * (std::uint64_t{full_region_.page_size()} << order);
}

std::string DatabaseLayout::debug() const {
    // Prints an absent trailing region as None and a present one wrapped in Some(...).
    return "DatabaseLayout { full_region_layout: " + full_region_.debug() +
           ", num_full_regions: " + std::to_string(num_full_regions_) + ", trailing_region: " +
           (trailing_region_ ? "Some(" + trailing_region_->debug() + ")" : std::string("None")) + " }";
}

}  // namespace tarvek::engine
