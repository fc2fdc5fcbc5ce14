#pragma once

// The endpoint probe: is the daemon that an identity record names alive, and
// is it the daemon it claims to be?
//
//   probe_endpoint         endpoint equal to the expected one; the local
//                          process check; the exchange on the pipe
//   verify_daemon_process  pid not 0; boot id; the process opened by pid
//                          (the handle returned); its image path equal to the
//                          expected one (normalised); the image file's SHA-256
//   run_endpoint_probe     a 32-byte nonce from the OS generator (request_id =
//                          its first 8 bytes, little-endian); one deadline of
//                          `timeout` for the whole exchange; the connect on a
//                          detached thread ("pellard-endpoin", the thread name
//                          cut to 15 bytes) abandoned at the deadline; the
//                          answering process tied to the expected pid; the
//                          request written and the answer read in non-blocking
//                          mode with 5 ms polling; envelope checks in the
//                          order version, kind, protocol, request_id,
//                          encoding; nonce echo; identity decoded and compared
//
// Tying the answer to the process. Every field of an identity is public
// (pid file, executable, pipe name, boot time), so anything that listens on
// the daemon's pipe name could answer a probe correctly. After connecting,
// the probe therefore asks the system which process serves the pipe: it must
// be the expected pid (and, as for every pipe, run as this user or the
// administrator); any other server counts as a failed connect.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "base/io_error.hpp"
#include "broker.pb.h"
#include "broker/daemon_identity.hpp"
#include "broker/frame_read_error.hpp"
#include "broker/probe_exchange.hpp"
#include "platform/process.hpp"
#include "wire/decode_error.hpp"

namespace tarvek::broker {

inline constexpr std::string_view PROBE_CONNECT_THREAD_NAME = "pellard-endpoint-probe-connect";
// A connect thread left behind at the deadline gives up by itself after this.
inline constexpr std::chrono::milliseconds PROBE_CONNECT_GIVE_UP{5000};

class ProcessCheckError {
public:
    struct InvalidPid {};
    struct BootIdMismatch { std::string expected; std::string current; };
    struct ProcessNotRunning { std::uint32_t pid; };
    struct ImageQueryFailed { IoError error; std::uint32_t pid; };
    struct ExePathMismatch { std::string expected; std::string image; std::uint32_t pid; };
    struct HashFailed { std::string image; IoError error; std::uint32_t pid; };
    struct ExeSha256Mismatch { std::uint32_t pid; };
    using Variant = std::variant<InvalidPid, BootIdMismatch, ProcessNotRunning, ImageQueryFailed, ExePathMismatch,
                                 HashFailed, ExeSha256Mismatch>;

    template <class Case>
        requires std::is_constructible_v<Variant, Case>
    ProcessCheckError(Case c) : value_(std::move(c)) {}
    const Variant& value() const noexcept { return value_; }
    template <class T>
    const T* get() const noexcept { return std::get_if<T>(&value_); }
    std::string display() const;
    std::string debug() const;

private:
    Variant value_;
};

class ProbeError {
public:
    struct RandomSource { IoError error; };
    struct InvalidPipeName {};
    struct Connect { IoError error; };
    struct NonBlocking { IoError error; };
    struct Framing { FrameReadError error; };
    struct Decode { DecodeError error; };
    struct Protocol { std::string text; };
    struct DecodeProcess { DecodeError error; };
    struct InvalidIdentity { IdentityError error; };
    struct IdentityMismatch { std::string field; };
    using Variant = std::variant<RandomSource, InvalidPipeName, Connect, NonBlocking, Framing, Decode, Protocol,
                                 DecodeProcess, InvalidIdentity, IdentityMismatch>;

    template <class Case>
        requires std::is_constructible_v<Variant, Case>
    ProbeError(Case c) : value_(std::move(c)) {}
    const Variant& value() const noexcept { return value_; }
    template <class T>
    const T* get() const noexcept { return std::get_if<T>(&value_); }
    std::string display() const;
    std::string debug() const;

private:
    Variant value_;
};

// Why probe_endpoint did not verify the daemon.
class ProbeEndpointError {
public:
    struct EndpointMismatch {};
    struct ProcessCheck { ProcessCheckError error; };
    struct ProbeFailed { ProbeError error; };
    using Variant = std::variant<EndpointMismatch, ProcessCheck, ProbeFailed>;

    template <class Case>
        requires std::is_constructible_v<Variant, Case>
    ProbeEndpointError(Case c) : value_(std::move(c)) {}
    const Variant& value() const noexcept { return value_; }
    template <class T>
    const T* get() const noexcept { return std::get_if<T>(&value_); }
    std::string display() const;
    std::string debug() const;

private:
    Variant value_;
};

// A verified daemon process: the handle opened for limited queries, and its
// pid. The caller owns (and closes) the handle.
struct VerifiedProcess {
    platform::ProcessHandle process;
    std::uint32_t pid;
};

std::expected<VerifiedProcess, ProbeEndpointError> probe_endpoint(const Endpoint& endpoint,
                                                                  const DaemonIdentity& expected);

std::expected<VerifiedProcess, ProcessCheckError> verify_daemon_process(const DaemonIdentity& expected);

std::expected<void, ProbeError> run_endpoint_probe(const Endpoint& endpoint, const DaemonIdentity& expected,
                                                   std::chrono::milliseconds timeout);

// The probe REQUEST for `nonce`.
wire::Frame probe_request(const ProbeNonce& nonce);

// The envelope checks of an answer to a request with `request_id`.
std::expected<void, ProbeError> check_probe_reply_envelope(const wire::Frame& reply, std::uint64_t request_id);

// The reported identity behind the echoed nonce.
std::expected<DaemonIdentity, ProbeError> check_probe_reply_payload(std::span<const std::uint8_t> payload,
                                                                    const ProbeNonce& nonce);

}  // namespace tarvek::broker
