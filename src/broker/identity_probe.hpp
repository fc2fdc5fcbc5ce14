#pragma once

// Identity probes on the daemon pipe, from the daemon's side.
//
// A connection whose first five bytes are a broker frame header (0x01, then
// a u32 LE length of at most MAX_BROKER_FRAME_BYTES) is a probe. An ordinary
// daemon frame never looks like that: its fifth byte is the low byte of
// protocol version 5, which puts bytes 1..4 at 0x05000000 or above.
//
// The probe body is a Frame: envelope_version 1, kind REQUEST, payload
// protocol ENDPOINT_PROBE_PROTOCOL, a plain payload of a 32-byte nonce. The
// answer is one RESPONSE frame echoing request_id, traceparent and
// tracestate, whose payload is the nonce followed directly (no length
// prefix) by the daemon's DaemonProcess:
//
//   01 <u32 LE n> | 08 01 10 01 18 B2 E4 02 22 <len> <nonce><DaemonProcess>
//                   [28 <request_id>] [42 <traceparent>] [4A <tracestate>]
//
// Any failure ends the connection without an answer.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "base/io_error.hpp"
#include "broker.pb.h"
#include "broker/daemon_identity.hpp"
#include "broker/frame.hpp"
#include "broker/frame_reader.hpp"
#include "broker/probe_exchange.hpp"

namespace tarvek::broker {

// The probe body length when the first five bytes of a connection are a
// probe header.
std::optional<std::uint32_t> probe_body_len(std::span<const std::uint8_t, FRAME_HEADER_BYTES> prefix) noexcept;

// Checks a decoded probe request, in this order: envelope_version 1, kind
// REQUEST, payload_protocol 45618, plain payload, a 32-byte payload; the
// first failing check is an InvalidData error with its text. Gives the nonce.
std::expected<ProbeNonce, IoError> validate_probe_request(const wire::Frame& request);

// The whole answer frame (header and body, one buffer) to `request`.
// InvalidData "BackendHandle probe response exceeds frame cap" when the
// body would exceed MAX_BROKER_FRAME_BYTES.
std::expected<std::vector<std::uint8_t>, IoError> probe_answer(const wire::Frame& request, const ProbeNonce& nonce,
                                                               const DaemonIdentity& identity);

// Serves a probe whose header announced `body_len` bytes, on a stream in
// non-blocking mode: reads the body by `deadline`, decodes and checks it, and
// writes the answer by the same deadline. The caller closes the stream.
std::expected<void, IoError> answer_identity_probe(platform::PipeStream& stream, std::uint32_t body_len,
                                                   const DaemonIdentity& identity, Deadline deadline);

}  // namespace tarvek::broker
