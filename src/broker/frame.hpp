#pragma once

// The broker envelope and its framing on a byte stream.
//
// Every broker exchange is one `Frame` (proto/broker.proto) written as
//
//   offset  size  content
//   0       1     FRAMING_BYTE (0x01)
//   1       4     body length n, u32 LE, 0 <= n <= MAX_BROKER_FRAME_BYTES
//   5       n     body: the proto3 encoding of one Frame
//
// An empty body is a valid frame; it decodes to an all-default Frame, which
// every receiver's envelope checks then reject (envelope_version 0).
//
// Encoding follows proto3: fields in number order, defaults not written, so a
// REQUEST (kind 0) carries no kind field and a plain payload no encoding
// field. Decoding is strict (wire/strict_decode.hpp): a defined field
// with a foreign wire type, a length past the end or invalid UTF-8 in a string
// fails; unknown fields are dropped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "broker.pb.h"
#include "broker/frame_read_error.hpp"
#include "wire/decode_error.hpp"
#include "platform/named_pipe.hpp"

namespace tarvek::broker {

inline constexpr std::uint8_t FRAMING_BYTE = 0x01;
// The largest frame body written or accepted; exactly this size is allowed.
inline constexpr std::uint32_t MAX_BROKER_FRAME_BYTES = 16'777'216;
inline constexpr std::size_t FRAME_HEADER_BYTES = 5;
inline constexpr std::uint32_t ENVELOPE_VERSION = 1;

// Frame.kind
inline constexpr std::int32_t FRAME_KIND_REQUEST = 0;
inline constexpr std::int32_t FRAME_KIND_RESPONSE = 1;
inline constexpr std::int32_t FRAME_KIND_EVENT = 2;

// Frame.payload_protocol
inline constexpr std::uint32_t CONTROL_PLANE_PROTOCOL = 0;
inline constexpr std::uint32_t ENDPOINT_PROBE_PROTOCOL = 45618;
inline constexpr std::uint32_t HANDOFF_PROTOCOL = 53503;

// Frame.payload_encoding of a plain payload; any other value is compressed.
inline constexpr std::int32_t PAYLOAD_ENCODING_PLAIN = 0;

// A caller's buffer cannot take an encoding: it would have to grow by
// `required` bytes and can grow by only `remaining`.
struct EncodeError {
    std::size_t required = 0;
    std::size_t remaining = 0;
    // "insufficient buffer capacity (required: 7, remaining: 3)"
    std::string display() const;
    bool operator==(const EncodeError&) const = default;
};

// The encoding of `message` in a buffer of exactly its length.
std::vector<std::uint8_t> encode_to_vec(const google::protobuf::MessageLite& message);

// Appends the encoding of `message` to `out` after checking that `out` can
// grow by its length; writes nothing otherwise.
std::expected<void, EncodeError> encode_append(const google::protobuf::MessageLite& message,
                                               std::vector<std::uint8_t>& out);

// A Frame from the bytes of a frame body.
std::expected<wire::Frame, DecodeError> decode_frame(std::span<const std::uint8_t> body);

// The five header bytes of a frame whose body is `body_len` bytes long.
std::array<std::uint8_t, FRAME_HEADER_BYTES> frame_header(std::uint32_t body_len) noexcept;

// The whole frame of `frame` (header and body) in one buffer of exactly 5 + n
// bytes; FrameTooLarge when the body exceeds MAX_BROKER_FRAME_BYTES.
std::expected<std::vector<std::uint8_t>, FrameReadError> encode_framed(const wire::Frame& frame);

// Writes `frame` to a blocking stream: the five header bytes, then the body,
// as two writes. A body above MAX_BROKER_FRAME_BYTES fails with FrameTooLarge
// before any byte is written; a write failure is Io (WriteZero when the
// stream takes no bytes).
std::expected<void, FrameReadError> write_frame(platform::PipeStream& stream, const wire::Frame& frame);

// Writes all of `bytes` to a blocking stream.
std::expected<void, IoError> write_all(platform::PipeStream& stream, std::span<const std::uint8_t> bytes);

}  // namespace tarvek::broker
