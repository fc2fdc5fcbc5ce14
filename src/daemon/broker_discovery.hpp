#pragma once

// What the daemon asks before it starts, through the broker package: whether
// the broker leads to a live daemon for this cache directory, and whether the
// daemon named in the pid file answers an identity probe.

#include <cstdint>
#include <optional>

#include "broker/discovery.hpp"
#include "cache_lib/cache_paths.hpp"

namespace tarvek {

struct BrokerDiscovery {
    bool found = false;
    std::uint32_t pid = 0;
};

// Asks the broker for "tarvek-daemon"; when it negotiates, probes the daemon
// named in the pid file. Never fails: every failure or refusal means not
// found, and the events explaining why the broker was not used are appended
// to `events`.
BrokerDiscovery discover_via_broker(const CachePaths& paths, broker::DiagnosticLog& events);

// Probes the daemon named in the pid file; nullopt unless it answers with the
// identity expected of it.
std::optional<broker::ExistingDaemon> probe_existing_daemon(const CachePaths& paths);

}  // namespace tarvek
