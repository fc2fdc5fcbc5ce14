#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include "daemon/daemon_error.hpp"
#include "daemon/runtime.hpp"

namespace tarvek {

class StateStore;
class ProbeHandler;

struct ServeOptions {
    std::shared_ptr<StateStore> store;
    std::shared_ptr<ProbeHandler> probe_handler;
};

// The daemon's serve routine: start-up, serving until the shutdown
// notification, and the orderly shutdown. Runs on the calling (main) thread;
// its tasks run on the runtime's workers.
std::expected<void, DaemonError> serve(Runtime& runtime, std::uint64_t idle_timeout_secs,
                                       ServeOptions options);

// Builds the runtime, runs serve on it with the daemon's state store and
// tears the runtime down.
std::expected<void, DaemonError> run(std::uint64_t idle_timeout_secs);

}  // namespace tarvek
