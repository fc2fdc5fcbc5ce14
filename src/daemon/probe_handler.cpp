#include "daemon/probe_handler.hpp"

#include "broker/identity_probe.hpp"
#include "broker/probe_exchange.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/run_blocking.hpp"
#include "platform/named_pipe.hpp"

namespace tarvek {

asio::awaitable<void> serve_probe(PipeSocket& pipe, std::uint32_t body_len, const DaemonState& state) {
    const auto deadline = std::chrono::steady_clock::now() + broker::PROBE_DEADLINE;
    const int fd = pipe.native_handle();
    const broker::DaemonIdentity& identity = state.identity;
    // The reads poll and sleep until the deadline: they run on the probe pool,
    // never on an io worker. Failures end the connection silently.
    (void)co_await run_blocking(state.executors.probe, [fd, body_len, &identity, deadline] {
        platform::PipeStream stream(fd);
        if (!stream.set_non_blocking(true)) return false;
        return broker::answer_identity_probe(stream, body_len, identity, deadline).has_value();
    });
}

}  // namespace tarvek
