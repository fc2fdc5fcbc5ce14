#pragma once

// The check a starting daemon runs before it touches anything: is another
// daemon for the same cache directory alive?

#include <cstdint>
#include <string_view>

#include "cache_lib/cache_paths.hpp"

namespace tarvek {

struct AlreadyRunning {
    bool running = false;
    std::uint32_t pid = 0;  // meaningful only when running
};

// PELLARD_DISABLE=1: the local check. Otherwise the broker, then the identity
// probe. Never fails: every error means not running.
AlreadyRunning daemon_already_running(const CachePaths& paths);

// The local check: the pid file names a process that still runs under an
// image whose file stem is "tarvek-daemon" (ASCII case ignored).
AlreadyRunning local_daemon_check(const CachePaths& paths);

// The last path component without its final extension.
std::string_view file_stem(std::string_view path);

}  // namespace tarvek
