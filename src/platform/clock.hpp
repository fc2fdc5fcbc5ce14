#pragma once

// Clocks: the wall clock as Unix time and the time since boot.

#include <cstdint>
#include <optional>
#include <string>

namespace tarvek::platform {

// Milliseconds since the Unix epoch by the system clock (whole seconds times
// 1000 plus the whole milliseconds of the rest); 0 when the clock is before
// 1970.
std::uint64_t unix_time_ms() noexcept;

// Nanoseconds since the Unix epoch by the system clock; 0 when the clock is
// before 1970.
std::uint64_t unix_time_ns() noexcept;

// Milliseconds since the machine booted, sleep included.
std::uint64_t boot_time_ms() noexcept;

}  // namespace tarvek::platform
