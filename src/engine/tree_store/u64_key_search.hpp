#pragma once

// Binary search over u64 keys stored back to back in a node, read in place.

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace tarvek::engine {

struct U64KeySearch {
    std::size_t index;  // the key's index, or where it would go
    bool found;
};

// `keys` holds `n` ascending little-endian u64 keys; the caller has checked
// that all of them lie inside the page.
inline U64KeySearch search_u64_keys(const std::uint8_t* keys, std::size_t n, std::uint64_t wanted) noexcept {
    std::size_t lo = 0;
    std::size_t hi = n;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const std::uint64_t stored = load_u64(keys + 8 * mid);
        if (wanted > stored) {
            lo = mid + 1;
        } else if (wanted < stored) {
            hi = mid;
        } else {
            return {mid, true};
        }
    }
    return {lo, false};
}

}  // namespace tarvek::engine
