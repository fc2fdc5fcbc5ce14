#pragma once

// Geometry of the database file: one header page, then regions. Every region
// but the last holds `region_max_data_pages` data pages behind its header
// pages; the last may be a shorter trailing region. All byte arithmetic is
// done in 64 bits; page and region counts must fit in 32.

#include <cstdint>
#include <optional>
#include <string>

namespace tarvek::engine {

class RegionLayout {
public:
    // num_pages must be > 0 ("assertion failed: num_pages > 0").
    RegionLayout(std::uint32_t num_pages, std::uint32_t header_pages, std::uint32_t page_size);

    std::uint32_t num_pages() const noexcept { return num_pages_; }
    std::uint32_t header_pages() const noexcept { return header_pages_; }
    std::uint32_t page_size() const noexcept { return page_size_; }

    // (header_pages + num_pages) * page_size.
    std::uint64_t len() const noexcept;
    // Offsets of the data pages relative to the region's start: [begin, end).
    std::uint64_t data_section_begin() const noexcept;
    std::uint64_t data_section_end() const noexcept { return len(); }
    std::uint64_t usable_bytes() const noexcept;

    // RegionLayout { num_pages: 256, header_pages: 0, page_size: 4096 }
    std::string debug() const;

    bool operator==(const RegionLayout&) const = default;

private:
    std::uint32_t num_pages_;
    std::uint32_t header_pages_;
    std::uint32_t page_size_;
};

class DatabaseLayout {
public:
    DatabaseLayout(RegionLayout full_region, std::uint32_t num_full_regions,
                   std::optional<RegionLayout> trailing_region);

    // The smallest layout whose usable bytes reach `desired_usable_bytes`.
    // A capacity of at most one full region always gives a single trailing
    // region, even one of exactly `page_capacity` pages.
    static DatabaseLayout calculate(std::uint64_t desired_usable_bytes, std::uint32_t page_capacity,
                                    std::uint32_t region_header_pages, std::uint32_t page_size);

    // The layout a file of `file_len` bytes holds. A remainder too short for a
    // region header and one data page is ignored.
    static DatabaseLayout recalculate(std::uint64_t file_len, std::uint32_t region_header_pages,
                                      std::uint32_t region_max_data_pages, std::uint32_t page_size);

    const RegionLayout& full_region_layout() const noexcept { return full_region_; }
    const std::optional<RegionLayout>& trailing_region_layout() const noexcept { return trailing_region_; }
    std::uint32_t num_full_regions() const noexcept { return num_full_regions_; }
    std::uint32_t num_regions() const noexcept;
    // Data pages of the trailing region, 0 when there is none (the header's form).
    std::uint32_t trailing_region_data_pages() const noexcept;

    RegionLayout region_layout(std::uint32_t region) const;
    std::uint64_t region_base_address(std::uint32_t region) const noexcept;
    // File length in bytes; a layout without regions is a fatal assertion.
    std::uint64_t len() const;
    std::uint64_t usable_bytes() const noexcept;

    // File offset of the run `page_index` of order `order` in `region`; the
    // run is (page_size << order) bytes long.
    std::uint64_t page_run_offset(std::uint32_t region, std::uint32_t page_index,
                                  std::uint8_t order) const noexcept;

    std::string debug() const;

    bool operator==(const DatabaseLayout&) const = default;

private:
    RegionLayout full_region_;
    std::uint32_t num_full_regions_;
    std::optional<RegionLayout> trailing_region_;
};

}  // namespace tarvek::engine
