#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvek {

// Lower-case hex of every byte, in order ("0a1b...").
std::string to_hex(std::span<const std::uint8_t> bytes);

// Exactly 16 lower-case hex digits, most significant first, zero-padded.
std::string u64_to_hex(std::uint64_t value);

// Parses an even-length run of hex digits (either case); nullopt otherwise.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace tarvek
