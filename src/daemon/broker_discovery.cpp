#include "daemon/broker_discovery.hpp"

namespace tarvek {

// The broker client and the identity probe are not part of this build yet:
// nothing is found, so the daemon starts. With PELLARD_DISABLE=1 the local
// pid-file check decides instead.
BrokerDiscovery discover_via_broker(const CachePaths&) {
    return {};
}

std::optional<ExistingDaemon> probe_existing_daemon(const CachePaths&) {
    return std::nullopt;
}

}  // namespace tarvek
