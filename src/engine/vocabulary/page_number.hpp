#pragma once

// The address of a page run: region, index inside the region counted in runs
// of its own size, and buddy order (the run covers page_size << order bytes).
// Stored records hold it packed into a u64:
//   bits 0-19 page_index, bits 20-39 region, bits 40-58 zero, bits 59-63 order.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tarvek::engine {

// The largest buddy order a packed page number can carry usefully: a run of
// order k has 20 - k index bits.
inline constexpr std::uint8_t MAX_PAGE_ORDER = 20;

struct PageNumber {
    std::uint32_t region = 0;
    std::uint32_t page_index = 0;
    std::uint8_t page_order = 0;

    constexpr std::uint64_t to_u64() const noexcept {
        return (static_cast<std::uint64_t>(region & 0xFFFFF) << 20) | (page_index & 0xFFFFF) |
               (static_cast<std::uint64_t>(page_order) << 59);
    }

    // Higher index bits than the order leaves room for are dropped.
    static constexpr PageNumber from_u64(std::uint64_t v) noexcept {
        const auto order = static_cast<std::uint8_t>(v >> 59);
        const std::uint32_t index_mask = order >= 32 ? 0 : (0xFFFFFu >> order);
        return PageNumber{static_cast<std::uint32_t>((v >> 20) & 0xFFFFF),
                          static_cast<std::uint32_t>(v) & index_mask, order};
    }

    constexpr auto operator<=>(const PageNumber&) const = default;

    // "r{region}.{page_index}/{page_order}", e.g. "r0.5/0".
    std::string to_string() const;
};

}  // namespace tarvek::engine

template <>
struct std::hash<tarvek::engine::PageNumber> {
    std::size_t operator()(const tarvek::engine::PageNumber& p) const noexcept {
        // The packed form is unique for every page number the engine makes.
        std::uint64_t x = p.to_u64() * 0xF1357AEA2E62A9C5ULL;
        return static_cast<std::size_t>((x << 26) | (x >> 38));
    }
};
