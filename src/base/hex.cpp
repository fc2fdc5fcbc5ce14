/*
 * Converts between bytes and lower-case hex text: to_hex and u64_to_hex index a digit table by
 * nibble, and from_hex reverses that through digit_value, accepting either case.
 */
#include "base/hex.hpp"

namespace tarvek {
namespace {
constexpr char DIGITS[] = "0123456789abcdef";

// Returns -1 for any non-hex character so that from_hex rejects the whole input.
int digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = DIGITS[bytes[i] >> 4];
        out[2 * i + 1] = DIGITS[bytes[i] & 0x0f];
    }
    return out;
}

std::string u64_to_hex(std::uint64_t value) {
    std::string out(16, '0');
    // Fills from the last digit backward, shifting out four bits each time; for example 255 gives
    // fourteen zeros followed by ff.
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = DIGITS[value & 0x0f];
        value >>= 4;
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = digit_value(text[2 * i]);
        const int lo = digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace tarvek
