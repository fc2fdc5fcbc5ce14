// The fixed options the daemon asks the broker with, and the diagnostic
// events that say why the broker was not used.

#include <gtest/gtest.h>

#include "broker/discovery.hpp"

namespace tarvek::broker {
namespace {

// Each refusal code maps to exactly one event with the target "tarvek::broker". Codes an operator
// can act on are Warn and name the action. The remaining codes are Debug, print the code name and
// note the fallback to the direct path.
TEST(Discovery, RefusalsLeaveOneEventEach) {
    using L = DiagnosticEvent::Level;
    const struct {
        RefusalCode code;
        L level;
        const char* message;
    } cases[] = {
        {RefusalCode::ErrorVersionUnsupported, L::Warn,
         "broker refused tarvek-daemon: version unsupported (upgrade pellard)"},
        {RefusalCode::ErrorServiceUnknown, L::Warn,
         "broker refused tarvek-daemon: service unknown (install the .servicedef)"},
        {RefusalCode::ErrorRateLimited, L::Debug, "broker rate-limited tarvek-daemon discovery; using direct path"},
        {RefusalCode::ErrorShuttingDown, L::Debug, "broker shutting down; using direct tarvek-daemon path"},
        {RefusalCode::ErrorVersionBlocked, L::Warn, "broker refused tarvek-daemon: this daemon version is blocked"},
        {RefusalCode::Unspecified, L::Debug, "broker refused tarvek-daemon: Unspecified; using direct path"},
        {RefusalCode::ErrorBackendSpawnFailed, L::Debug,
         "broker refused tarvek-daemon: ErrorBackendSpawnFailed; using direct path"},
        {RefusalCode::ErrorPeerRejected, L::Debug, "broker refused tarvek-daemon: ErrorPeerRejected; using direct path"},
        {RefusalCode::ErrorInternal, L::Debug, "broker refused tarvek-daemon: ErrorInternal; using direct path"},
        {RefusalCode::ErrorFdPressure, L::Debug, "broker refused tarvek-daemon: ErrorFdPressure; using direct path"},
    };
    // Comparing whole events checks the level, target and message together, so a changed level
    // alone fails the case.
    for (const auto& c : cases) {
        EXPECT_EQ(refusal_event(c.code), (DiagnosticEvent{c.level, "tarvek::broker", c.message}));
    }
    // A discovery error is wrapped in two prefixes, so its own text appears last.
    EXPECT_EQ(unavailable_event(DiscoveryError{"x"}).message, "broker discovery unavailable: cannot derive broker endpoint: x");
}

// The options are fixed apart from the broker pipe, which is passed through unchanged.
TEST(Discovery, TheDaemonAsksAsPellardForItsOwnService) {
    const auto options = daemon_broker_options("\\\\.\\pipe\\zuv-v1-0123456789abcdef-shared");
    EXPECT_EQ(options.broker_pipe, "\\\\.\\pipe\\zuv-v1-0123456789abcdef-shared");
    // The handoff wait is two seconds. The service version and the direct-pipe version are the
    // same string.
    EXPECT_EQ(options.handoff_wait, std::chrono::seconds(2));
    EXPECT_EQ(options.service_name, "tarvek-daemon");
    EXPECT_EQ(options.service_version, "0.7.59");
    EXPECT_EQ(options.direct_pipe_version, "0.7.59");
    EXPECT_EQ(options.client_name, "pellard");
    EXPECT_EQ(options.client_version, "4.4.0");
    // The free-form options are empty and zero. Direct-pipe mode and handle passing are both off.
    EXPECT_EQ(options.options_text, "");
    EXPECT_EQ(options.options_number, 0u);
    EXPECT_FALSE(options.direct_pipe);
    EXPECT_FALSE(options.handle_passing);
}

}  // namespace
}  // namespace tarvek::broker
