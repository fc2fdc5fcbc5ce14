/*
 * Converts a TreeHeader between its value form and its 32-byte stored form, with the byte offsets
 * fixed in store and load.
 */
#include "engine/vocabulary/tree_header.hpp"

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "base/hex.hpp"

namespace tarvek::engine {

// Offsets: root at 0..8, checksum at 8..24, length at 24..32; load reads the same offsets.
void TreeHeader::store(std::uint8_t* out) const noexcept {
    store_u64(out, root.to_u64());
    checksum.store(out + 8);
    store_u64(out + 24, length);
}

std::array<std::uint8_t, TREE_HEADER_SIZE> TreeHeader::to_bytes() const noexcept {
    std::array<std::uint8_t, TREE_HEADER_SIZE> out{};
    store(out.data());
    return out;
}

TreeHeader TreeHeader::load(const std::uint8_t* in) noexcept {
    return TreeHeader{PageNumber::from_u64(load_u64(in)), PageChecksum::load(in + 8), load_u64(in + 24)};
}

// A longer span is accepted, and only its first 32 bytes are read.
TreeHeader TreeHeader::from_bytes(std::span<const std::uint8_t> bytes) {
    fatal_unless(bytes.size() >= TREE_HEADER_SIZE, "assertion failed: bytes.len() >= TREE_HEADER_SIZE");
    return load(bytes.data());
}

// The checksum prints as its high half followed by its low half.
std::string TreeHeader::debug() const {
    return "TreeHeader { root: " + root.to_string() + ", checksum: 0x" + u64_to_hex(checksum.high) +
           u64_to_hex(checksum.low) + ", length: " + std::to_string(length) + " }";
}

}  // namespace tarvek::engine
