/*
 * Builds and checks the 8-byte daemon frame header: the body length at offset 0, then the protocol
 * version at offset 4. check_frame_header vets a received header before its body is read, and
 * encode_frame writes the same header ahead of an outgoing body.
 */
#include "daemon/frame.hpp"

#include <algorithm>

#include "base/bytes.hpp"

namespace tarvek {

std::expected<std::uint32_t, IoError> check_frame_header(
    std::span<const std::uint8_t, FRAME_HEADER_LEN> header) {
    const std::uint32_t len = load_u32(header.data());
    const std::uint32_t version = load_u32(header.data() + 4);
    // The version is tested before the length, so a peer on another protocol gets a mismatch
    // naming both versions instead of a size error.
    if (version != DAEMON_PROTOCOL_VERSION) {
        return std::unexpected(IoError::custom(IoErrorKind::InvalidData,
                                               "protocol version mismatch: peer=" + std::to_string(version) +
                                                   ", ours=" + std::to_string(DAEMON_PROTOCOL_VERSION)));
    }
    if (len > MAX_BODY_BYTES) {
        return std::unexpected(
            IoError::custom(IoErrorKind::InvalidData, "frame body exceeds MAX_BODY_BYTES"));
    }
    return len;
}

std::expected<std::vector<std::uint8_t>, IoError> encode_frame(std::span<const std::uint8_t> body) {
    if (body.size() > MAX_BODY_BYTES) {
        return std::unexpected(
            IoError::custom(IoErrorKind::InvalidData, "frame body exceeds MAX_BODY_BYTES"));
    }
    // A 10-byte body gives an 18-byte frame, with the body starting at offset 8.
    std::vector<std::uint8_t> frame(FRAME_HEADER_LEN + body.size());
    store_u32(frame.data(), static_cast<std::uint32_t>(body.size()));
    store_u32(frame.data() + 4, DAEMON_PROTOCOL_VERSION);
    std::copy(body.begin(), body.end(), frame.begin() + FRAME_HEADER_LEN);
    return frame;
}

}  // namespace tarvek
