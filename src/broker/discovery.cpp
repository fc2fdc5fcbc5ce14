/*
 * Prepares what a starting daemon hands to the broker client and interprets what comes back,
 * without talking to the broker itself: daemon_broker_options fills the request that
 * control_plane_handshake sends, refusal_event and unavailable_event turn the reasons the broker
 * was not used into entries for the caller's DiagnosticLog, and probe_backend_handle wraps a
 * daemon that passed probe_endpoint into a BackendHandle.
 */
#include "broker/discovery.hpp"

namespace tarvek::broker {

std::string DiscoveryError::display() const {
    return "cannot derive broker endpoint: " + text;
}

// direct_pipe stays unset, and options_text, options_number and exchange_limit keep their
// defaults, so the whole broker exchange is bounded by BROKER_EXCHANGE_LIMIT.
BrokerOptions daemon_broker_options(std::string broker_pipe) {
    BrokerOptions options;
    options.handoff_wait = DISCOVERY_HANDOFF_WAIT;
    options.broker_pipe = std::move(broker_pipe);
    options.service_name = DAEMON_SERVICE_NAME;
    options.service_version = DAEMON_SERVICE_VERSION;
    options.direct_pipe_version = DAEMON_SERVICE_VERSION;
    options.client_name = CLIENT_NAME;
    options.client_version = CLIENT_VERSION;
    options.handle_passing = false;
    return options;
}

DiagnosticEvent refusal_event(RefusalCode code) {
    using L = DiagnosticEvent::Level;
    const std::string target(DIAGNOSTIC_TARGET);
    // Version unsupported, unknown service and a blocked version need someone to act, so they are
    // Warn; rate limiting and shutdown fall back to the direct path at Debug, as does any other
    // code, named by refusal_code_name.
    switch (code) {
        case RefusalCode::ErrorVersionUnsupported:
            return {L::Warn, target, "broker refused tarvek-daemon: version unsupported (upgrade pellard)"};
        case RefusalCode::ErrorServiceUnknown:
            return {L::Warn, target, "broker refused tarvek-daemon: service unknown (install the .servicedef)"};
        case RefusalCode::ErrorRateLimited:
            return {L::Debug, target, "broker rate-limited tarvek-daemon discovery; using direct path"};
        case RefusalCode::ErrorShuttingDown:
            return {L::Debug, target, "broker shutting down; using direct tarvek-daemon path"};
        case RefusalCode::ErrorVersionBlocked:
            return {L::Warn, target, "broker refused tarvek-daemon: this daemon version is blocked"};
        default:
            return {L::Debug, target,
                    "broker refused tarvek-daemon: " + std::string(refusal_code_name(code)) + "; using direct path"};
    }
}

DiagnosticEvent unavailable_event(const DiscoveryError& error) {
    return {DiagnosticEvent::Level::Debug, std::string(DIAGNOSTIC_TARGET),
            "broker discovery unavailable: " + error.display()};
}

std::expected<BackendHandle, ProbeEndpointError> probe_backend_handle(std::string_view service,
                                                                      std::string_view version,
                                                                      const Endpoint& endpoint,
                                                                      const DaemonIdentity& expected) {
    auto verified = probe_endpoint(endpoint, expected);
    // A probe failure is passed on unchanged; on success the handle takes the verified process and
    // the pid the probe reports, and keeps a copy of the expected identity.
    if (!verified) return std::unexpected(verified.error());
    return BackendHandle{std::move(verified->process), verified->pid, std::string(service), std::string(version),
                         expected};
}

}  // namespace tarvek::broker
