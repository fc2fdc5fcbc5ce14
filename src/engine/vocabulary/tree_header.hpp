#pragma once

// The root of one B-tree as stored records name it: the root page, the
// checksum of the root page and the number of entries in the tree.
// Stored form (32 bytes): packed PageNumber u64 | PageChecksum u128 (low half
// first) | length u64.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "engine/vocabulary/file_format.hpp"
#include "engine/vocabulary/page_number.hpp"
#include "engine/vocabulary/xxh3.hpp"

namespace tarvek::engine {

struct TreeHeader {
    PageNumber root;
    PageChecksum checksum;
    std::uint64_t length = 0;

    bool operator==(const TreeHeader&) const = default;

    // Writes the 32-byte stored form at `out`.
    void store(std::uint8_t* out) const noexcept;
    std::array<std::uint8_t, TREE_HEADER_SIZE> to_bytes() const noexcept;
    // Reads the stored form from the first 32 bytes at `in`.
    static TreeHeader load(const std::uint8_t* in) noexcept;
    // Reads the stored form; `bytes` must hold at least 32 bytes (fatal otherwise).
    static TreeHeader from_bytes(std::span<const std::uint8_t> bytes);

    std::string debug() const;
};

}  // namespace tarvek::engine
