#pragma once

#include <cstdint>
#include <expected>

#include "daemon/daemon_error.hpp"
#include "daemon/runtime.hpp"

namespace tarvek {

// The daemon's serve routine: start-up, serving until the shutdown
// notification, and the orderly shutdown. Runs on the calling (main) thread;
// its tasks run on the runtime's workers.
std::expected<void, DaemonError> serve(Runtime& runtime, std::uint64_t idle_timeout_secs);

// Builds the runtime, runs serve on it and tears the runtime down.
std::expected<void, DaemonError> run(std::uint64_t idle_timeout_secs);

}  // namespace tarvek
