#pragma once

// What the daemon asks of the process broker before it starts: whether the
// broker knows a live daemon for this cache directory, and whether the daemon
// named in the pid file answers an identity probe.

#include <cstdint>
#include <optional>

#include "cache_lib/cache_paths.hpp"

namespace tarvek {

struct BrokerDiscovery {
    bool found = false;
    std::uint32_t pid = 0;
};

struct ExistingDaemon {
    std::uint32_t pid = 0;
};

// Asks the broker for a live daemon of `paths`. PELLARD_DISABLE=1 switches the
// broker off; every failure or refusal means not found.
BrokerDiscovery discover_via_broker(const CachePaths& paths);

// Probes the daemon named in the pid file; nullopt unless it answers with the
// identity expected of it.
std::optional<ExistingDaemon> probe_existing_daemon(const CachePaths& paths);

}  // namespace tarvek
