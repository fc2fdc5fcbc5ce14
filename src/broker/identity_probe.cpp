/*
 * Serves the daemon side of an identity probe. probe_body_len tells from a connection's first five
 * bytes whether it is a probe. answer_identity_probe then reads the announced body, decodes it,
 * checks it with validate_probe_request, builds the reply with probe_answer and writes it, all
 * against one deadline. Every failure, frame-reader errors included, comes back as an IoError, and
 * nothing is written unless every earlier step succeeded.
 */
#include "broker/identity_probe.hpp"

#include <algorithm>

#include "base/bytes.hpp"

namespace tarvek::broker {
namespace {

// Every probe failure that is not a stream error is reported as InvalidData, with either a fixed
// text or a forwarded one.
std::unexpected<IoError> invalid_data(std::string message) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidData, std::move(message)));
}

// Room for the nonce and a typical DaemonProcess.
constexpr std::size_t ANSWER_PAYLOAD_RESERVE = 288;

}  // namespace

std::optional<std::uint32_t> probe_body_len(std::span<const std::uint8_t, FRAME_HEADER_BYTES> prefix) noexcept {
    // Either a wrong first byte or a length above the cap means the prefix is not a probe.
    const std::uint32_t len = load_u32(prefix.data() + 1);
    if (prefix[0] != FRAMING_BYTE || len > MAX_BROKER_FRAME_BYTES) return std::nullopt;
    return len;
}

std::expected<ProbeNonce, IoError> validate_probe_request(const wire::Frame& request) {
    if (request.envelope_version() != ENVELOPE_VERSION)
        return invalid_data("BackendHandle probe envelope_version is not v1");
    if (request.kind() != FRAME_KIND_REQUEST) return invalid_data("BackendHandle probe kind is not REQUEST");
    if (request.payload_protocol() != ENDPOINT_PROBE_PROTOCOL)
        return invalid_data("BackendHandle probe payload_protocol does not match");
    if (request.payload_encoding() != PAYLOAD_ENCODING_PLAIN)
        return invalid_data("BackendHandle probe payload is compressed");
    const std::string& payload = request.payload();
    // Checking the size before the copy ensures std::copy fills all 32 nonce bytes and writes none
    // past them.
    if (payload.size() != PROBE_NONCE_LEN) return invalid_data("BackendHandle probe nonce must be 32 bytes");
    ProbeNonce nonce;
    std::copy(payload.begin(), payload.end(), nonce.begin());
    return nonce;
}

std::expected<std::vector<std::uint8_t>, IoError> probe_answer(const wire::Frame& request, const ProbeNonce& nonce,
                                                               const DaemonIdentity& identity) {
    std::vector<std::uint8_t> payload;
    payload.reserve(ANSWER_PAYLOAD_RESERVE);
    // The nonce comes first and the DaemonProcess encoding follows it with no length. A reader
    // takes the first 32 bytes as the nonce and the rest as the message.
    payload.insert(payload.end(), nonce.begin(), nonce.end());
    if (auto ok = encode_append(identity.to_daemon_process(), payload); !ok) return invalid_data(ok.error().display());

    wire::Frame answer;
    answer.set_envelope_version(ENVELOPE_VERSION);
    answer.set_kind(FRAME_KIND_RESPONSE);
    answer.set_payload_protocol(ENDPOINT_PROBE_PROTOCOL);
    answer.set_payload_encoding(PAYLOAD_ENCODING_PLAIN);
    answer.set_payload(std::string(payload.begin(), payload.end()));
    answer.set_request_id(request.request_id());
    // The answer carries a deadline of 0; request_id and both trace fields are copied from the
    // request.
    answer.set_deadline_unix_ms(0);
    answer.set_traceparent(request.traceparent());
    answer.set_tracestate(request.tracestate());

    auto framed = encode_framed(answer);
    // Any failure of encode_framed is reported as the frame cap being exceeded.
    if (!framed) return invalid_data("BackendHandle probe response exceeds frame cap");
    return std::move(*framed);
}

std::expected<void, IoError> answer_identity_probe(platform::PipeStream& stream, std::uint32_t body_len,
                                                   const DaemonIdentity& identity, Deadline deadline) {
    const auto as_io = [](const FrameReadError& e) {
        // Stream errors keep their own IoError. TimedOut maps to the TimedOut kind, and every
        // other frame-reader case, such as FrameTooLarge or Truncated, maps to InvalidData; both
        // carry the error's display text.
        if (const auto* io = std::get_if<FrameReadError::Io>(&e.value())) return io->error;
        const auto kind = e.is<FrameReadError::TimedOut>() ? IoErrorKind::TimedOut : IoErrorKind::InvalidData;
        return IoError::custom(kind, e.display());
    };
    const auto body = read_frame_body_until(stream, body_len, deadline);
    if (!body) return std::unexpected(as_io(body.error()));
    const auto request = decode_frame(*body);
    if (!request) return invalid_data(request.error().display());
    const auto nonce = validate_probe_request(*request);
    if (!nonce) return std::unexpected(nonce.error());
    const auto answer = probe_answer(*request, *nonce, identity);
    if (!answer) return std::unexpected(answer.error());
    // The write uses the same deadline as the read, so reading and answering together stay within
    // it.
    if (auto written = write_all_until(stream, *answer, deadline); !written) return std::unexpected(as_io(written.error()));
    return {};
}

}  // namespace tarvek::broker
