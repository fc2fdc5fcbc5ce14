#pragma once

// Text helpers shared by every layer: UTF-8 validation, lossy conversion and
// the quoted, escaped form in which strings appear inside structured (debug)
// renderings of errors.

#include <string>
#include <string_view>

namespace tarvek {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, no code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// The debug form of a string: in double quotes, with `"` and `\` escaped, the
// common control characters as \0 \t \r \n, other control characters as
// \u{..}, and bytes that are not UTF-8 as \x.. . Example: "a\"b\\c\n".
std::string debug_quote(std::string_view text);

}  // namespace tarvek
