/*
 * Encodes and decodes unsigned LEB128 varints: seven value bits per byte, lowest group first, with
 * the high bit set on every byte except the last.
 */
#include "base/bytes.hpp"

namespace tarvek {

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v) | 0x80);
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t>& in) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < in.size() && i < 10; ++i) {
        const std::uint8_t byte = in[i];
        // The tenth byte lands at bit 63, so only its lowest bit fits; anything above 1, including
        // a set continuation bit, is rejected.
        if (i == 9 && byte > 1) {
            return std::nullopt;  // would overflow 64 bits
        }
        value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) {
            in = in.subspan(i + 1);
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace tarvek
