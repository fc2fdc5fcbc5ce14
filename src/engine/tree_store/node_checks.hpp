#pragma once

// Small fatal checks shared by the node writers and editors.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "base/fatal.hpp"

namespace tarvek::engine {

// A fatal equality assertion, with both sides in its text.
inline void assert_equal(std::size_t left, std::size_t right) {
    if (left != right) [[unlikely]] {
        fatal("assertion `left == right` failed\n  left: " + std::to_string(left) +
              "\n right: " + std::to_string(right));
    }
}

// A key or value of a fixed-width type must have exactly that width.
inline void assert_width(std::size_t fixed_width, std::size_t actual) { assert_equal(fixed_width, actual); }

// Counts are stored as u16 and offsets as u32; anything larger is a broken
// invariant of the caller.
inline std::uint16_t checked_u16(std::size_t v) {
    fatal_unless(v <= std::numeric_limits<std::uint16_t>::max(), "node count does not fit u16");
    return static_cast<std::uint16_t>(v);
}

inline std::uint32_t checked_u32(std::size_t v) {
    fatal_unless(v <= std::numeric_limits<std::uint32_t>::max(), "node offset does not fit u32");
    return static_cast<std::uint32_t>(v);
}

}  // namespace tarvek::engine
