#pragma once

#include <string_view>

namespace tarvek {

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace tarvek
