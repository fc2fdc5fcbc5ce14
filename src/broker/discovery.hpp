#pragma once

// What a starting daemon uses of the broker package to find a live daemon of
// its cache directory: the fixed broker options it asks with, the diagnostic
// events that explain why the broker was not used, and the adoption of a
// daemon that passed the endpoint probe.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "broker/control_plane_client.hpp"
#include "broker/daemon_identity.hpp"
#include "broker/endpoint_probe.hpp"
#include "wire/protocol_version.hpp"

namespace tarvek::broker {

inline constexpr std::chrono::milliseconds DISCOVERY_HANDOFF_WAIT{2000};
inline constexpr std::string_view DIAGNOSTIC_TARGET = "tarvek::broker";

// One diagnostic event: nothing prints them; the caller keeps them.
struct DiagnosticEvent {
    enum class Level : std::uint8_t { Warn, Debug };
    Level level;
    std::string target;   // "tarvek::broker"
    std::string message;
    bool operator==(const DiagnosticEvent&) const = default;
};
using DiagnosticLog = std::vector<DiagnosticEvent>;

// Why the broker was not asked at all.
struct DiscoveryError {
    std::string text;
    // "cannot derive broker endpoint: <text>"
    std::string display() const;
};

// The options the daemon asks the broker with: service "tarvek-daemon"
// "0.7.59", client "pellard" "4.4.0", no direct pipe, no handoff.
BrokerOptions daemon_broker_options(std::string broker_pipe);

// The event a refusal leaves (WARN for codes 1, 2, 8; DEBUG otherwise).
DiagnosticEvent refusal_event(RefusalCode code);
// The DEBUG event "broker discovery unavailable: ...".
DiagnosticEvent unavailable_event(const DiscoveryError& error);

// An adopted, verified daemon.
struct BackendHandle {
    platform::ProcessHandle process;
    std::uint32_t pid;
    std::string service;
    std::string version;
    DaemonIdentity expected;
};

std::expected<BackendHandle, ProbeEndpointError> probe_backend_handle(std::string_view service,
                                                                      std::string_view version,
                                                                      const Endpoint& endpoint,
                                                                      const DaemonIdentity& expected);

// A live daemon found through the pid file.
struct ExistingDaemon {
    std::uint32_t pid = 0;
    std::string exe_path;
    std::string pipe_name;
    std::string pid_file;
    std::string service_name;
    std::string service_version;
    std::uint32_t protocol_version = DAEMON_PROTOCOL_VERSION;
};

}  // namespace tarvek::broker
