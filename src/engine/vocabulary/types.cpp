/*
 * Defines the key orders that are not inline and the byte encoders of U64, I64 and Str; each order
 * except unit_compare ends in bytes_compare.
 */
#include "engine/vocabulary/types.hpp"

#include <algorithm>
#include <string>

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "base/text.hpp"

namespace tarvek::engine {

void fatal_bad_u64_length(std::size_t length) {
    fatal("stored u64 must be 8 bytes long, found " + std::to_string(length));
}

std::string_view decode_str(Bytes b) {
    const std::string_view text = as_text(b);
    fatal_unless(is_valid_utf8(text), "stored string is not valid UTF-8");
    return text;
}

std::strong_ordering bytes_compare(Bytes a, Bytes b) noexcept {
    // The first differing byte decides, and otherwise the shorter span is less: "ab" against "abc"
    // ties on two bytes, then 2 < 3 gives less. The empty check keeps memcmp from being given a
    // possibly null pointer.
    const std::size_t common = std::min(a.size(), b.size());
    if (common > 0) {
        if (const int c = std::memcmp(a.data(), b.data(), common); c != 0) {
            return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        }
    }
    return a.size() <=> b.size();
}

namespace {

// Whether every byte is below 0x80 (and so the bytes are valid UTF-8), eight
// bytes at a time.
bool is_ascii(Bytes b) noexcept {
    std::size_t i = 0;
    // i never passes size, so the subtraction cannot wrap; the mask has 0x80 set in each of the
    // eight bytes.
    for (; b.size() - i >= 8; i += 8) {
        if ((load_u64(b.data() + i) & 0x8080'8080'8080'8080ULL) != 0) return false;
    }
    for (; i < b.size(); ++i) {
        if ((b[i] & 0x80) != 0) return false;
    }
    return true;
}

}  // namespace

// Text keys are nearly always ASCII, which needs no full UTF-8 check.
std::strong_ordering str_compare(Bytes a, Bytes b) {
    // decode_str runs here only for its fatal check, and its result is unused.
    if (!is_ascii(a)) decode_str(a);
    if (!is_ascii(b)) decode_str(b);
    return bytes_compare(a, b);
}

std::strong_ordering unit_compare(Bytes, Bytes) noexcept { return std::strong_ordering::equal; }

std::array<std::uint8_t, 8> U64::to_bytes(Value v) noexcept {
    std::array<std::uint8_t, 8> out;
    store_u64(out.data(), v);
    return out;
}

std::array<std::uint8_t, 8> I64::to_bytes(Value v) noexcept {
    // Reinterpreted as two's complement, so -1 stores as eight 0xFF bytes.
    return U64::to_bytes(static_cast<std::uint64_t>(v));
}

Bytes Str::to_bytes(Value v) noexcept { return as_bytes(v); }

}  // namespace tarvek::engine
