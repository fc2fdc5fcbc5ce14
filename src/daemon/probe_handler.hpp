#pragma once

// Identity probes on the daemon pipe: a connection whose first byte is the
// broker framing byte and whose next four bytes give a probe body length.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstdint>

namespace tarvek {

struct DaemonState;
using PipeSocket = asio::local::stream_protocol::socket;

class ProbeHandler {
public:
    virtual ~ProbeHandler() = default;
    // Serves the probe whose 5-byte prefix has been read (`body_len` bytes of
    // probe body follow on `pipe`). The connection is closed when it returns.
    virtual asio::awaitable<void> serve_probe(PipeSocket& pipe, std::uint32_t body_len,
                                              const DaemonState& state) = 0;
};

// Until the broker integration answers probes, a probe connection is closed
// without a reply.
class ClosingProbeHandler final : public ProbeHandler {
public:
    asio::awaitable<void> serve_probe(PipeSocket&, std::uint32_t, const DaemonState&) override { co_return; }
};

}  // namespace tarvek
