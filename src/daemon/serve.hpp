#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "cache_lib/cache_paths.hpp"
#include "daemon/daemon_error.hpp"
#include "daemon/runtime.hpp"
#include "state/state_services.hpp"

namespace tarvek {

// How long the start-up's first open of the state database waits for a file
// that another process holds, and the pause between its tries.
inline constexpr std::chrono::milliseconds REGISTRY_OPEN_PATIENCE{2000};
inline constexpr std::chrono::milliseconds REGISTRY_OPEN_RETRY_PAUSE{5};

struct ServeOptions {
    // Makes the stores on the state database of the resolved paths.
    std::function<StateServices(const CachePaths&)> make_stores;
};

// The daemon's serve routine: start-up, serving until the shutdown
// notification, and the orderly shutdown. Runs on the calling (main) thread;
// its tasks run on the runtime's workers.
std::expected<void, DaemonError> serve(Runtime& runtime, std::uint64_t idle_timeout_secs,
                                       ServeOptions options);

// Builds the runtime, runs serve on it with the daemon's stores and
// tears the runtime down.
std::expected<void, DaemonError> run(std::uint64_t idle_timeout_secs);

}  // namespace tarvek
