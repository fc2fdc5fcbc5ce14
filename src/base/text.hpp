#pragma once

// Text helpers shared by every layer: UTF-8 validation, lossy conversion,
// ASCII case folding and the quoted, escaped form in which strings appear
// inside structured (debug) renderings of errors.

#include <string>
#include <string_view>

namespace tarvek {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, no code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// ASCII case folding: only 'A'..'Z' and 'a'..'z' change; every other byte,
// those of UTF-8 sequences included, stays as it is.
constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// `text` with ascii_lower applied to every byte.
std::string to_ascii_lower(std::string_view text);

// The debug form of a string: in double quotes, with `"` and `\` escaped, the
// common control characters as \0 \t \r \n, other control characters as
// \u{..}, and bytes that are not UTF-8 as \x.. . Example: "a\"b\\c\n".
std::string debug_quote(std::string_view text);

}  // namespace tarvek
