#pragma once

// The daemon frame, the same in both directions: u32 LE body length (at most
// MAX_BODY_BYTES), u32 LE protocol version (DAEMON_PROTOCOL_VERSION, in
// wire/protocol_version.hpp), then the body.
// A connection whose first five bytes look like the broker framing (0x01 and a
// u32 LE length of at most 16 MiB) is an identity probe instead.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "base/io_error.hpp"
#include "broker/frame.hpp"
#include "wire/protocol_version.hpp"

namespace tarvek {

inline constexpr std::uint32_t MAX_BODY_BYTES = 65536;
inline constexpr std::size_t FRAME_HEADER_LEN = 8;
// The first bytes of a connection, which tell a daemon frame from a probe.
inline constexpr std::size_t FRAME_PREFIX_LEN = broker::FRAME_HEADER_BYTES;

// Checks a request header: the version first, then the length. Gives the body
// length.
std::expected<std::uint32_t, IoError> check_frame_header(
    std::span<const std::uint8_t, FRAME_HEADER_LEN> header);

// The whole frame for `body`; InvalidData "frame body exceeds MAX_BODY_BYTES"
// when the body is too long.
std::expected<std::vector<std::uint8_t>, IoError> encode_frame(std::span<const std::uint8_t> body);

}  // namespace tarvek
