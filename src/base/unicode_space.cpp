/*
 * Trims Unicode white space from both ends of UTF-8 text, decoding one code point at a time
 * forwards from the start and backwards from the end; the result is a view into the caller's text.
 */
#include "base/unicode_space.hpp"

#include <cstdint>

namespace tarvek {
namespace {

// Decodes the code point starting at `i` (input is valid UTF-8) and returns its
// length in bytes.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) noexcept {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    // A sequence that would run past the end is taken as one byte, so no read leaves the text.
    if (i + len > s.size()) len = 1;
    // Example: E3 80 80 gives len 3 and c = 0x03, then (0x03 << 6) | 0x00 = 0xC0, then 0xC0 << 6 =
    // 0x3000.
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    out = c;
    return len;
}

// The start of the code point that ends just before `end`.
std::size_t start_before(std::string_view s, std::size_t end) noexcept {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, stopping at 0.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

bool is_unicode_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c;
        const auto len = decode_at(text, begin, c);
        if (!is_unicode_white_space(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    // For all-white-space text begin is already at the end, so this loop never runs and the view
    // is empty.
    while (end > begin) {
        const auto start = start_before(text, end);
        char32_t c;
        decode_at(text, start, c);
        if (!is_unicode_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace tarvek
