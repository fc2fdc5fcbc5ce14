/*
 * Byte-level UTF-8 helpers built on one validator, utf8_sequence_length, which gives the length of
 * the well-formed sequence at a position or 0. is_valid_utf8, utf8_lossy and debug_quote each walk
 * the text with it, stepping over a whole sequence when it is well formed and over a single byte
 * when it is not.
 */
#include "base/text.hpp"

#include <cstdint>
#include <cstdio>

namespace tarvek {
namespace {

// Length of the well-formed UTF-8 sequence starting at text[i], or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = b(i);
    if (lead < 0x80) return 1;
    std::size_t len;
    // The second byte's range narrows for some lead bytes; every later byte only has to be a
    // continuation byte (10xxxxxx).
    std::uint8_t lo = 0x80, hi = 0xbf;  // bounds of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        len = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        len = 3;
        // Example: E0 80 80 would be an overlong form of U+0000; lo becomes 0xa0, so its second
        // byte 0x80 fails the range test below and 0 is returned.
        if (lead == 0xe0) lo = 0xa0;
        if (lead == 0xed) hi = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        len = 4;
        if (lead == 0xf0) lo = 0x90;
        if (lead == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is ill-formed, and this is checked before any of
    // its later bytes are read.
    if (i + len > text.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) return 0;
    }
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence_length(text, i);
        if (n == 0) {
            // Only the one bad byte is consumed, so a truncated E2 82 at the end yields two
            // U+FFFD, one per byte.
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string to_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    char buf[16];
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence_length(text, i);
        if (n == 0) {
            // Ill-formed bytes appear as two lower-case hex digits: a lone 0xff becomes \xff.
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<std::uint8_t>(text[i]));
            out += buf;
            ++i;
            continue;
        }
        // Valid multi-byte characters are copied unescaped; only single-byte characters reach the
        // escaping switch.
        if (n > 1) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        const char c = text[i++];
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<std::uint8_t>(c) < 0x20 || c == 0x7f) {
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace tarvek
