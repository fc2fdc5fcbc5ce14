#pragma once

// The probe branch of a connection: a connection whose first byte is the
// broker framing byte and whose next four bytes give a probe body length is
// an identity probe, answered with the daemon's identity record (see
// broker/identity_probe.hpp for the exchange).
//
// A probe is no request: it is not counted and leaves the last-activity time
// alone. Its body is read with a deadline, so a prober that announces a body
// and sends nothing holds the connection for broker::PROBE_DEADLINE
// (broker/probe_exchange.hpp) at most; a malformed probe, or one not complete
// by then, is closed without a byte.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstdint>

namespace tarvek {

struct DaemonState;
using PipeSocket = asio::local::stream_protocol::socket;

// Serves the probe whose 5-byte prefix has been read (`body_len` bytes of
// probe body follow on `pipe`). The caller closes the connection afterwards.
asio::awaitable<void> serve_probe(PipeSocket& pipe, std::uint32_t body_len, const DaemonState& state);

}  // namespace tarvek
