#pragma once

// Strict decoding of protobuf messages.
//
// libprotobuf alone is too lenient for the daemon's protocol: it keeps a known
// field that arrives with a foreign wire type as an unknown field, accepts keys
// wider than 32 bits by truncating them, and reports nothing about where a body
// went wrong. So every body is first checked against the message's schema by
// check_wire_format, which walks the bytes and fails on
//   - a key wider than 32 bits or written in more than 5 bytes, field
//     number 0, wire type 6 or 7,
//   - a varint longer than 10 bytes, a length written in more than 5 bytes or
//     of 2 GiB or more, a length or fixed value running past the end of the
//     body or of the enclosing message,
//   - a defined field with a wire type other than its own (also inside a oneof
//     case that a later case replaces),
//   - a string field that is not valid UTF-8,
//   - nesting of messages and skipped groups deeper than kMaxWireNesting,
//   - an unmatched or stray end-group tag;
// then libprotobuf parses the checked bytes (last scalar wins, repeated fields
// append, nested messages merge, the last oneof case wins) and the unknown
// fields are dropped, so a decoded message re-encodes canonically.

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "wire/decode_error.hpp"

namespace tarvek {

// Levels of nested messages and skipped groups below the outermost message.
inline constexpr int kMaxWireNesting = 100;

// Checks `bytes` as an encoding of `descriptor`'s message (rules above).
std::expected<void, DecodeError> check_wire_format(std::span<const std::uint8_t> bytes,
                                                   const google::protobuf::Descriptor& descriptor);

// Checks `bytes`, then replaces `out` with the decoded message without its
// unknown fields. On failure `out` holds no meaningful value.
std::expected<void, DecodeError> decode_strict(std::span<const std::uint8_t> bytes,
                                               google::protobuf::Message& out);

// decode_strict into a fresh message of type M.
template <class M>
std::expected<M, DecodeError> decode_message(std::span<const std::uint8_t> bytes) {
    M message;
    if (auto ok = decode_strict(bytes, message); !ok) return std::unexpected(std::move(ok.error()));
    return message;
}

}  // namespace tarvek
