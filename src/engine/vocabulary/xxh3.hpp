#pragma once

// The one checksum of the database file: XXH3 in its 128-bit form, seed 0 and
// the default secret. It protects the commit slots and every B-tree page.
// Stored as a little-endian u128: low 64 bits first.

#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "engine/vocabulary/file_format.hpp"

namespace tarvek::engine {

struct PageChecksum {
    std::uint64_t low = 0;
    std::uint64_t high = 0;

    bool operator==(const PageChecksum&) const = default;

    static PageChecksum load(const std::uint8_t* p) noexcept { return {load_u64(p), load_u64(p + 8)}; }
    void store(std::uint8_t* p) const noexcept {
        store_u64(p, low);
        store_u64(p + 8, high);
    }
};

PageChecksum xxh3_hash128_with_seed(std::span<const std::uint8_t> bytes, std::uint64_t seed) noexcept;

// The checksum every caller uses: seed 0.
inline PageChecksum xxh3_checksum(std::span<const std::uint8_t> bytes) noexcept {
    return xxh3_hash128_with_seed(bytes, 0);
}

}  // namespace tarvek::engine
