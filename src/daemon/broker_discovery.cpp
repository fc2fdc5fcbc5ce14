/*
 * Looks for a live daemon of this cache directory before start-up, first by connecting through the
 * broker, then by checking that the process in the pid file answers an identity probe with the
 * expected executable hash, endpoint and boot id. The broker connection only gates that probe and
 * is dropped after it.
 */
#include "daemon/broker_discovery.hpp"

#include "broker/broker_pipe_name.hpp"
#include "daemon/daemon_files.hpp"

namespace tarvek {

BrokerDiscovery discover_via_broker(const CachePaths& paths, broker::DiagnosticLog& events) {
    // The disable variable is checked here too, so a direct caller also skips the broker when it
    // is set to true.
    const auto disabled = broker::broker_disabled();
    if (disabled && *disabled) return {};
    const auto endpoint = broker::broker_endpoint();
    if (!endpoint) {
        events.push_back(broker::unavailable_event(broker::DiscoveryError{endpoint.error()}));
        return {};
    }
    auto connection = broker::connect_via_broker(broker::daemon_broker_options(*endpoint));
    if (!connection) {
        const auto& error = connection.error();
        // Only an invalid disable variable and a refusal leave an event; any other connection
        // error returns not found without one.
        if (const auto* invalid = error.get<broker::BrokerError::InvalidDisableVar>()) {
            events.push_back(broker::unavailable_event(
                broker::DiscoveryError{broker::InvalidDisableVar{invalid->value}.display()}));
        } else if (const auto* refused = error.get<broker::BrokerError::Refused>()) {
            events.push_back(broker::refusal_event(refused->code));
        }
        return {};
    }
    // The broker connection itself is never used; it closes after the probe.
    const auto existing = probe_existing_daemon(paths);
    if (!existing) return {};
    return {true, existing->pid};
}

std::optional<broker::ExistingDaemon> probe_existing_daemon(const CachePaths& paths) {
    const auto record = read_pid_file(paths);
    if (!record) return std::nullopt;
    // Hashing the recorded executable fails when that file is gone or unreadable, which ends the
    // probe with nullopt.
    const auto digest = broker::hash_executable(record->exe_path);
    if (!digest) return std::nullopt;
    const auto endpoint = broker::daemon_endpoint(paths);
    broker::DaemonIdentity expected;
    expected.pid = record->pid;
    expected.exe_path = record->exe_path;
    expected.exe_sha256 = *digest;
    expected.ipc_endpoint = endpoint;
    expected.boot_id = broker::HostIdentity::current().boot_id;
    // The start time stays zero and the idle timeout unset; the other fields come from the pid
    // file and this host.
    expected.started_at_unix_ms = 0;
    expected.idle_timeout_secs = std::nullopt;
    auto handle = broker::probe_backend_handle(broker::DAEMON_SERVICE_NAME, broker::DAEMON_SERVICE_VERSION, endpoint,
                                               expected);
    if (!handle) return std::nullopt;
    return broker::ExistingDaemon{handle->pid,
                                  record->exe_path,
                                  endpoint.path,
                                  pid_file_path(paths),
                                  std::string(broker::DAEMON_SERVICE_NAME),
                                  std::string(broker::DAEMON_SERVICE_VERSION),
                                  DAEMON_PROTOCOL_VERSION};
}

}  // namespace tarvek
