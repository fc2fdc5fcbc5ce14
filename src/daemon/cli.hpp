#pragma once

// The daemon's command line.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>
#include <vector>

namespace tarvek {

inline constexpr std::uint64_t DEFAULT_IDLE_TIMEOUT_SECS = 1800;
// An idle timeout of 0 disables the idle exit: it becomes the largest signed
// 64-bit number of seconds.
inline constexpr std::uint64_t DISABLED_IDLE_TIMEOUT_SECS = 9223372036854775807ULL;

struct Cli {
    bool foreground = false;
    std::uint64_t idle_timeout_secs = DEFAULT_IDLE_TIMEOUT_SECS;
};

// The process should exit with this code (help printed, or a usage error).
struct CliExit {
    int code;
};

// Parses the arguments after the program name. Help goes to `out` (exit 0), a
// usage error and the usage to `err` (exit 2).
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Strict decimal: one or more ASCII digits, no sign, no spaces, no overflow.
bool parse_decimal_u64(const std::string& text, std::uint64_t& value);

// The idle timeout handed to the serve routine, in whole seconds.
inline std::uint64_t effective_idle_timeout_secs(std::uint64_t idle_timeout_secs) {
    return idle_timeout_secs == 0 ? DISABLED_IDLE_TIMEOUT_SECS : idle_timeout_secs;
}

}  // namespace tarvek
