/*
 * Decides whether the daemon that a DaemonIdentity names is alive and is the process the identity
 * describes. probe_endpoint first requires the given endpoint to equal the identity's own
 * endpoint. verify_daemon_process then checks the local process by pid, boot id, image path and
 * image SHA-256, and opens the handle that is kept for the caller. Only after that does
 * run_endpoint_probe exchange one framed request and reply on the pipe. That exchange uses a
 * single deadline for connect, write and read, ties the pipe's server to the expected pid, and
 * accepts the reply only if its envelope, echoed nonce and decoded identity all match.
 */
#include "broker/endpoint_probe.hpp"

#include <thread>

#include "base/overload.hpp"
#include "base/text.hpp"
#include "broker/broker_pipe_name.hpp"
#include "broker/frame.hpp"
#include "broker/frame_reader.hpp"
#include "broker/messages.hpp"
#include "platform/named_pipe.hpp"
#include "platform/random.hpp"

namespace tarvek::broker {
namespace {

using Clock = std::chrono::steady_clock;

// Builds the request id from the first 8 nonce bytes, with nonce[0] as the lowest byte. The loop
// starts at byte 7 and shifts each earlier byte in below it. For nonce bytes 01 02 00 00 00 00 00
// 00 the id is 0x0201 = 513.
std::uint64_t request_id_of(const ProbeNonce& nonce) {
    std::uint64_t id = 0;
    for (int i = 7; i >= 0; --i) id = (id << 8) | nonce[static_cast<std::size_t>(i)];
    return id;
}

// Connects on a detached thread and waits for it until the deadline; then
// ties the server end of the pipe to the expected process.
std::expected<platform::PipeClient, ProbeError> connect_to_daemon(const Endpoint& endpoint, std::uint32_t pid,
                                                                  Clock::time_point deadline) {
    // The connect runs on a detached thread, so a listener that never completes the connection
    // cannot hold the caller past the deadline. The abandoned thread gives up on its own after
    // PROBE_CONNECT_GIVE_UP.
    auto receiver = platform::connect_pipe_detached(std::string(PIPE_NAMESPACE) + endpoint.path,
                                                    PROBE_CONNECT_THREAD_NAME, PROBE_CONNECT_GIVE_UP);
    if (!receiver) return std::unexpected(ProbeError::Connect{receiver.error()});
    // An empty result means the deadline passed while the connect was still pending. A present
    // result holds the connect's own outcome, which is checked next.
    auto result = receiver->receive_until(deadline);
    if (!result) {
        return std::unexpected(ProbeError::Connect{IoError::custom(
            IoErrorKind::TimedOut,
            "backend endpoint probe connect timed out after the probe deadline (endpoint " + endpoint.path +
                "): the listener exists but never completed the connection")});
    }
    if (!*result) return std::unexpected(ProbeError::Connect{result->error()});
    auto client = std::move(**result);
    // Asks the system which process serves the connected pipe. A server whose pid differs from the
    // expected pid is reported as a ConnectionRefused inside a Connect error.
    const auto server = client.server();
    if (!server) return std::unexpected(ProbeError::Connect{server.error()});
    if (server->pid != pid) {
        return std::unexpected(ProbeError::Connect{IoError::custom(
            IoErrorKind::ConnectionRefused, "pipe is served by process " + std::to_string(server->pid) +
                                                ", not by the daemon process " + std::to_string(pid))});
    }
    return client;
}

// One buffer, written in a loop within the deadline.
std::expected<void, ProbeError> write_request(platform::PipeStream& stream, std::span<const std::uint8_t> bytes,
                                              Clock::time_point deadline) {
    // done counts the bytes accepted so far, and each pass offers only the remainder.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = stream.write_some(bytes.subspan(done));
        if (n && *n > 0) {
            done += *n;
        } else if (n) {
            return std::unexpected(ProbeError::Framing{FrameReadError::Io{
                IoError::custom(IoErrorKind::WriteZero, "endpoint probe write returned zero bytes")}});
        } else if (n.error().kind() == IoErrorKind::WouldBlock) {
            const auto now = Clock::now();
            if (now >= deadline) return std::unexpected(ProbeError::Framing{FrameReadError::TimedOut{}});
            std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, DEADLINE_POLL_INTERVAL));
        } else {
            return std::unexpected(ProbeError::Framing{FrameReadError::Io{n.error()}});
        }
    }
    return {};
}

}  // namespace

std::string ProcessCheckError::display() const {
    return std::visit(
        Overload{
            [](const InvalidPid&) { return std::string("daemon pid is 0"); },
            [](const BootIdMismatch& e) {
                return "boot id mismatch: expected " + e.expected + ", current " + e.current;
            },
            [](const ProcessNotRunning& e) { return "process " + std::to_string(e.pid) + " is not running"; },
            [](const ImageQueryFailed& e) {
                return "failed to query the image of process " + std::to_string(e.pid) + ": " + e.error.display();
            },
            [](const ExePathMismatch& e) {
                return "process " + std::to_string(e.pid) + " runs " + e.image + ", expected " + e.expected;
            },
            [](const HashFailed& e) {
                return "failed to hash " + e.image + " of process " + std::to_string(e.pid) + ": " +
                       e.error.display();
            },
            [](const ExeSha256Mismatch& e) {
                return "executable of process " + std::to_string(e.pid) + " does not have the expected SHA-256";
            },
        },
        value_);
}

// Names the case and its fields, and quotes strings with debug_quote.
std::string ProcessCheckError::debug() const {
    return std::visit(
        Overload{
            [](const InvalidPid&) { return std::string("InvalidPid"); },
            [](const BootIdMismatch& e) {
                return "BootIdMismatch { expected: " + debug_quote(e.expected) + ", current: " +
                       debug_quote(e.current) + " }";
            },
            [](const ProcessNotRunning& e) { return "ProcessNotRunning { pid: " + std::to_string(e.pid) + " }"; },
            [](const ImageQueryFailed& e) {
                return "ImageQueryFailed { error: " + e.error.debug() + ", pid: " + std::to_string(e.pid) + " }";
            },
            [](const ExePathMismatch& e) {
                return "ExePathMismatch { expected: " + debug_quote(e.expected) + ", image: " + debug_quote(e.image) +
                       ", pid: " + std::to_string(e.pid) + " }";
            },
            [](const HashFailed& e) {
                return "HashFailed { image: " + debug_quote(e.image) + ", error: " + e.error.debug() +
                       ", pid: " + std::to_string(e.pid) + " }";
            },
            [](const ExeSha256Mismatch& e) { return "ExeSha256Mismatch { pid: " + std::to_string(e.pid) + " }"; },
        },
        value_);
}

// Connect, Framing and InvalidIdentity pass their inner error's text through unchanged, with no
// prefix of their own.
std::string ProbeError::display() const {
    return std::visit(
        Overload{
            [](const RandomSource& e) { return "random source failed: " + e.error.display(); },
            [](const InvalidPipeName&) { return std::string("invalid pipe name"); },
            [](const Connect& e) { return e.error.display(); },
            [](const NonBlocking& e) { return "failed to switch the pipe to non-blocking mode: " + e.error.display(); },
            [](const Framing& e) { return e.error.display(); },
            [](const Decode& e) { return "failed to decode probe answer: " + e.error.display(); },
            [](const Protocol& e) { return e.text; },
            [](const DecodeProcess& e) { return "failed to decode DaemonProcess: " + e.error.display(); },
            [](const InvalidIdentity& e) { return e.error.display(); },
            [](const IdentityMismatch& e) { return "identity mismatch in " + e.field; },
        },
        value_);
}

// InvalidIdentity's debug form quotes the inner error's display text rather than its debug form.
std::string ProbeError::debug() const {
    return std::visit(
        Overload{
            [](const RandomSource& e) { return "RandomSource(" + e.error.debug() + ")"; },
            [](const InvalidPipeName&) { return std::string("InvalidPipeName"); },
            [](const Connect& e) { return "Connect(" + e.error.debug() + ")"; },
            [](const NonBlocking& e) { return "NonBlocking(" + e.error.debug() + ")"; },
            [](const Framing& e) { return "Framing(" + e.error.debug() + ")"; },
            [](const Decode& e) { return "Decode(" + e.error.debug() + ")"; },
            [](const Protocol& e) { return "Protocol(" + debug_quote(e.text) + ")"; },
            [](const DecodeProcess& e) { return "DecodeProcess(" + e.error.debug() + ")"; },
            [](const InvalidIdentity& e) { return "InvalidIdentity(" + debug_quote(e.error.display()) + ")"; },
            [](const IdentityMismatch& e) { return "IdentityMismatch(" + debug_quote(e.field) + ")"; },
        },
        value_);
}

std::string ProbeEndpointError::display() const {
    return std::visit(Overload{
                          [](const EndpointMismatch&) { return std::string("endpoint does not match the identity"); },
                          [](const ProcessCheck& e) { return e.error.display(); },
                          [](const ProbeFailed& e) { return e.error.display(); },
                      },
                      value_);
}

std::string ProbeEndpointError::debug() const {
    return std::visit(Overload{
                          [](const EndpointMismatch&) { return std::string("EndpointMismatch"); },
                          [](const ProcessCheck& e) { return "ProcessCheck(" + e.error.debug() + ")"; },
                          [](const ProbeFailed& e) { return "ProbeFailed(" + e.error.debug() + ")"; },
                      },
                      value_);
}

// Sets envelope version 1, the REQUEST kind, the probe protocol, the raw nonce as payload and the
// id derived from it. payload_encoding stays at its default, plain.
wire::Frame probe_request(const ProbeNonce& nonce) {
    wire::Frame frame;
    frame.set_envelope_version(ENVELOPE_VERSION);
    frame.set_kind(FRAME_KIND_REQUEST);
    frame.set_payload_protocol(ENDPOINT_PROBE_PROTOCOL);
    frame.set_payload(nonce.data(), nonce.size());
    frame.set_request_id(request_id_of(nonce));
    return frame;
}

// The checks run in a fixed order and the first mismatch is returned, so a reply wrong in several
// fields reports only the earliest. The encoding must be 0, the plain value.
std::expected<void, ProbeError> check_probe_reply_envelope(const wire::Frame& reply, std::uint64_t request_id) {
    if (reply.envelope_version() != ENVELOPE_VERSION) return std::unexpected(ProbeError::Protocol{"envelope_version is not v1"});
    if (reply.kind() != FRAME_KIND_RESPONSE) return std::unexpected(ProbeError::Protocol{"kind is not RESPONSE"});
    if (reply.payload_protocol() != ENDPOINT_PROBE_PROTOCOL)
        return std::unexpected(ProbeError::Protocol{"payload_protocol is not endpoint probe"});
    if (reply.request_id() != request_id)
        return std::unexpected(ProbeError::Protocol{"request_id does not match endpoint probe request"});
    if (reply.payload_encoding() != 0) return std::unexpected(ProbeError::Protocol{"payload is compressed"});
    return {};
}

std::expected<DaemonIdentity, ProbeError> check_probe_reply_payload(std::span<const std::uint8_t> payload,
                                                                    const ProbeNonce& nonce) {
    // The payload must begin with exactly the nonce that was sent. The length check comes first
    // because std::equal would otherwise read past the end of a short payload.
    if (payload.size() < PROBE_NONCE_LEN) return std::unexpected(ProbeError::Protocol{"payload shorter than nonce"});
    if (!std::equal(nonce.begin(), nonce.end(), payload.begin()))
        return std::unexpected(ProbeError::Protocol{"nonce does not match endpoint probe request"});
    // Everything after the nonce is decoded as a DaemonProcess message.
    const auto process = decode_daemon_process(payload.subspan(PROBE_NONCE_LEN));
    if (!process) return std::unexpected(ProbeError::DecodeProcess{process.error()});
    // Converting the decoded message into a DaemonIdentity can still fail; that failure is
    // reported as InvalidIdentity, distinct from a decode failure.
    auto identity = daemon_process_to_identity(*process);
    if (!identity) return std::unexpected(ProbeError::InvalidIdentity{identity.error()});
    return std::move(*identity);
}

std::expected<void, ProbeError> run_endpoint_probe(const Endpoint& endpoint, const DaemonIdentity& expected,
                                                   std::chrono::milliseconds timeout) {
    // Any failure of the random source ends the probe before a connect is attempted.
    ProbeNonce nonce{};
    if (auto random = platform::fill_random(nonce); !random) return std::unexpected(ProbeError::RandomSource{random.error()});
    const auto request = probe_request(nonce);
    // The frame is encoded here, but a FrameTooLarge result is only reported after the connect and
    // the switch to non-blocking mode.
    const auto bytes = encode_framed(request);
    // The deadline is fixed once here. Connect, write and read all measure against it, so timeout
    // bounds the whole exchange rather than each step.
    const auto deadline = Clock::now() + timeout;
    // An empty path fails as a Connect error of kind InvalidInput, and a path containing a NUL
    // fails as InvalidPipeName. Both checks run before any connect attempt.
    if (endpoint.path.empty()) {
        return std::unexpected(
            ProbeError::Connect{IoError::custom(IoErrorKind::InvalidInput, "backend endpoint path is empty")});
    }
    if (endpoint.path.find('\0') != std::string::npos) return std::unexpected(ProbeError::InvalidPipeName{});

    auto client = connect_to_daemon(endpoint, expected.pid, deadline);
    if (!client) return std::unexpected(client.error());
    auto stream = client->stream();
    // Non-blocking mode lets write_request and read_frame_until poll against the deadline instead
    // of blocking inside a single call.
    if (auto nb = stream.set_non_blocking(true); !nb) return std::unexpected(ProbeError::NonBlocking{nb.error()});
    if (!bytes) return std::unexpected(ProbeError::Framing{bytes.error()});
    if (auto written = write_request(stream, *bytes, deadline); !written) return std::unexpected(written.error());
    // Reads one complete frame body within whatever time is left before the deadline.
    const auto body = read_frame_until(stream, deadline);
    if (!body) return std::unexpected(ProbeError::Framing{body.error()});
    const auto reply = decode_frame(*body);
    if (!reply) return std::unexpected(ProbeError::Decode{reply.error()});
    if (auto envelope = check_probe_reply_envelope(*reply, request.request_id()); !envelope)
        return std::unexpected(envelope.error());
    const auto& payload = reply->payload();
    const auto reported =
        check_probe_reply_payload({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, nonce);
    if (!reported) return std::unexpected(reported.error());
    // On a mismatch, identity_mismatch_field names the differing field for the error.
    if (!DaemonIdentity::matches(expected, *reported))
        return std::unexpected(ProbeError::IdentityMismatch{std::string(identity_mismatch_field(expected, *reported))});
    return {};
}

std::expected<VerifiedProcess, ProcessCheckError> verify_daemon_process(const DaemonIdentity& expected) {
    const auto pid = expected.pid;
    // A pid of 0 is rejected before any system query.
    if (pid == 0) return std::unexpected(ProcessCheckError::InvalidPid{});
    const auto current = HostIdentity::current().boot_id;
    // Boot ids are compared only when both are known. An empty boot id on either side skips this
    // check.
    if (!expected.boot_id.empty() && !current.empty() && expected.boot_id != current)
        return std::unexpected(ProcessCheckError::BootIdMismatch{expected.boot_id, current});
    // This handle is the one returned in VerifiedProcess. Any failure to open it is reported as
    // ProcessNotRunning, whatever the cause.
    auto process = platform::ProcessHandle::open(pid);
    if (!process) return std::unexpected(ProcessCheckError::ProcessNotRunning{pid});
    // A second handle for the image query, closed right after it.
    const auto second = platform::ProcessHandle::open(pid);
    if (!second) return std::unexpected(ProcessCheckError::ImageQueryFailed{second.error(), pid});
    const auto image = second->image_path();
    if (!image) return std::unexpected(ProcessCheckError::ImageQueryFailed{image.error(), pid});
    // Both paths are normalised before the comparison; the error still carries the raw expected
    // and image paths.
    if (normalize_exe_path(*image) != normalize_exe_path(expected.exe_path))
        return std::unexpected(ProcessCheckError::ExePathMismatch{expected.exe_path, *image, pid});
    // Hashes the file at the image path the system reported, not at the expected path.
    const auto digest = hash_executable(*image);
    if (!digest) return std::unexpected(ProcessCheckError::HashFailed{*image, digest.error(), pid});
    if (*digest != expected.exe_sha256) return std::unexpected(ProcessCheckError::ExeSha256Mismatch{pid});
    // Only the first handle moves out to the caller. The second handle is destroyed as the
    // function returns.
    return VerifiedProcess{std::move(*process), pid};
}

std::expected<VerifiedProcess, ProbeEndpointError> probe_endpoint(const Endpoint& endpoint,
                                                                  const DaemonIdentity& expected) {
    // Both the namespace id and the path must equal the identity's own endpoint. This is checked
    // before anything touches the system.
    if (endpoint.namespace_id != expected.ipc_endpoint.namespace_id || endpoint.path != expected.ipc_endpoint.path)
        return std::unexpected(ProbeEndpointError::EndpointMismatch{});
    // The local process check runs first, so no pipe connect is made for a process that is missing
    // or does not match.
    auto verified = verify_daemon_process(expected);
    if (!verified) return std::unexpected(ProbeEndpointError::ProcessCheck{verified.error()});
    // The probe uses the fixed PROBE_DEADLINE rather than a timeout chosen by the caller.
    if (auto probed = run_endpoint_probe(endpoint, expected, PROBE_DEADLINE); !probed)
        return std::unexpected(ProbeEndpointError::ProbeFailed{probed.error()});  // the handle closes here
    return std::move(*verified);
}

}  // namespace tarvek::broker
