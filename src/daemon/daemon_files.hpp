#pragma once

// The daemon's own files in `cache_dir`/tarvek-daemon: the pid file, which
// exists while a daemon runs, and the lifecycle log, one JSON line per start
// and stop.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.hpp"
#include "cache_lib/cache_paths.hpp"

namespace tarvek {

std::string daemon_dir(const CachePaths& paths);
std::string pid_file_path(const CachePaths& paths);
std::string lifecycle_log_path(const CachePaths& paths);

inline constexpr std::string_view kEventSpawn = "spawn";
inline constexpr std::string_view kEventDiedIdle = "died-idle";
inline constexpr std::string_view kEventDiedShutdown = "died-shutdown";

struct PidFileRecord {
    std::uint32_t pid;
    std::string exe_path;
    bool operator==(const PidFileRecord&) const = default;
};

// Why the pid file could not be written.
struct NoExecutablePath {};
using PidFileWriteError = std::variant<NoExecutablePath, IoError>;

// Writes "<pid>\n<executable path>\n" in one write, creating the directory.
std::expected<void, PidFileWriteError> write_pid_file(const CachePaths& paths);

// Parses pid-file text: line 1 (trimmed of Unicode white space) an optional
// "+" and decimal digits up to 4294967295; line 2 a non-empty path after
// trimming; further lines ignored. nullopt for anything else.
std::optional<PidFileRecord> parse_pid_file(std::string_view text);

// Reads and parses the pid file; nullopt when missing, unreadable, not UTF-8
// or malformed.
std::optional<PidFileRecord> read_pid_file(const CachePaths& paths);

// Removes the pid file when it still names `own_pid`: a daemon that started
// beside a live one must not delete the live daemon's file, and a file that
// does not parse names no daemon of ours. Errors are swallowed.
void remove_pid_file(const CachePaths& paths, std::uint32_t own_pid);

// The lifecycle line: {"ts_ms":N,"pid":N,"event":"..."} and a line feed.
std::string lifecycle_line(std::uint64_t ts_ms, std::uint32_t pid, std::string_view event);

// Appends one line for this process now, in a single append so that lines of
// two daemons never interleave. Every error is swallowed.
void append_lifecycle_event(const CachePaths& paths, std::string_view event);

}  // namespace tarvek
