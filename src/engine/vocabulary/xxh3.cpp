/*
 * Computes the 128-bit XXH3 checksum through the xxHash library.
 */
#include "engine/vocabulary/xxh3.hpp"

#include <xxhash.h>

namespace tarvek::engine {

PageChecksum xxh3_hash128_with_seed(std::span<const std::uint8_t> bytes, std::uint64_t seed) noexcept {
    const XXH128_hash_t h = XXH3_128bits_withSeed(bytes.data(), bytes.size(), seed);
    // The library's low and high halves go to the matching fields.
    return PageChecksum{h.low64, h.high64};
}

}  // namespace tarvek::engine
