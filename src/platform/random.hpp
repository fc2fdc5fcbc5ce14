#pragma once

// The operating system's cryptographically secure random number generator.

#include <cstdint>
#include <expected>
#include <span>

#include "base/io_error.hpp"

namespace tarvek::platform {

// Fills `out` completely from the system generator.
std::expected<void, IoError> fill_random(std::span<std::uint8_t> out);

}  // namespace tarvek::platform
