/*
 * Encodes protobuf messages into byte buffers and writes broker frames: a five-byte header holding
 * FRAMING_BYTE and the body length, followed by the serialized Frame. Each encoder sizes its
 * buffer from ByteSizeLong, then serializes with the sizes that call cached, so the buffer length
 * and the bytes written agree. encode_framed builds a whole frame in memory, while write_frame and
 * write_all push bytes to a blocking stream. Both framers reject a body over
 * MAX_BROKER_FRAME_BYTES before writing anything.
 */
#include "broker/frame.hpp"

#include "base/bytes.hpp"
#include "wire/strict_decode.hpp"

namespace tarvek::broker {

std::string EncodeError::display() const {
    return "insufficient buffer capacity (required: " + std::to_string(required) +
           ", remaining: " + std::to_string(remaining) + ")";
}

// SerializeWithCachedSizesToArray relies on the sizes cached by ByteSizeLong, which the vector's
// sizing call provides. An empty message skips serializing, because data() of an empty vector may
// be null.
std::vector<std::uint8_t> encode_to_vec(const google::protobuf::MessageLite& message) {
    std::vector<std::uint8_t> out(message.ByteSizeLong());
    if (!out.empty()) message.SerializeWithCachedSizesToArray(out.data());
    return out;
}

std::expected<void, EncodeError> encode_append(const google::protobuf::MessageLite& message,
                                               std::vector<std::uint8_t>& out) {
    const std::size_t len = message.ByteSizeLong();
    // Comparing len against max_size minus size keeps at + len from overflowing the resize below.
    // On failure out is left untouched.
    const std::size_t remaining = out.max_size() - out.size();
    if (len > remaining) return std::unexpected(EncodeError{len, remaining});
    const std::size_t at = out.size();
    out.resize(at + len);
    if (len != 0) message.SerializeWithCachedSizesToArray(out.data() + at);
    return {};
}

std::expected<wire::Frame, DecodeError> decode_frame(std::span<const std::uint8_t> body) {
    return decode_message<wire::Frame>(body);
}

std::array<std::uint8_t, FRAME_HEADER_BYTES> frame_header(std::uint32_t body_len) noexcept {
    // Only the first element is given FRAMING_BYTE and the other four start at zero; store_u32
    // then fills bytes 1 to 4 with the length.
    std::array<std::uint8_t, FRAME_HEADER_BYTES> header{FRAMING_BYTE};
    store_u32(header.data() + 1, body_len);
    return header;
}

namespace {

std::expected<std::size_t, FrameReadError> checked_body_len(const wire::Frame& frame) {
    const std::size_t len = frame.ByteSizeLong();
    // A body of exactly the maximum passes, while one byte more yields FrameTooLarge { 16777217,
    // 16777216 }. Because the limit is below 2^32, callers can cast the length to uint32 without
    // losing bits.
    if (len > MAX_BROKER_FRAME_BYTES) {
        return std::unexpected(FrameReadError(FrameReadError::FrameTooLarge{len, MAX_BROKER_FRAME_BYTES}));
    }
    return len;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, FrameReadError> encode_framed(const wire::Frame& frame) {
    const auto len = checked_body_len(frame);
    if (!len) return std::unexpected(len.error());
    std::vector<std::uint8_t> out(FRAME_HEADER_BYTES + *len);
    const auto header = frame_header(static_cast<std::uint32_t>(*len));
    std::copy(header.begin(), header.end(), out.begin());
    if (*len != 0) frame.SerializeWithCachedSizesToArray(out.data() + FRAME_HEADER_BYTES);
    return out;
}

std::expected<void, FrameReadError> write_frame(platform::PipeStream& stream, const wire::Frame& frame) {
    const auto len = checked_body_len(frame);
    if (!len) return std::unexpected(len.error());
    // The body is serialized into its own buffer before any write. A size failure therefore leaves
    // the stream untouched.
    std::vector<std::uint8_t> body(*len);
    if (*len != 0) frame.SerializeWithCachedSizesToArray(body.data());
    const auto header = frame_header(static_cast<std::uint32_t>(*len));
    // Header and body go out as two separate writes, so if the body write fails, the header is
    // already on the stream.
    if (auto ok = write_all(stream, header); !ok) return std::unexpected(FrameReadError(FrameReadError::Io{ok.error()}));
    if (auto ok = write_all(stream, body); !ok) return std::unexpected(FrameReadError(FrameReadError::Io{ok.error()}));
    return {};
}

std::expected<void, IoError> write_all(platform::PipeStream& stream, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // Errors are returned as they come, WouldBlock included, with no retry; this is why the
        // function suits only blocking streams.
        const auto n = stream.write_some(bytes);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
        bytes = bytes.subspan(*n);
    }
    return {};
}

}  // namespace tarvek::broker
