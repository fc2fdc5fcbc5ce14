#pragma once

// The control-plane client: asks the user's broker for a connection to a
// service.
//
//   connect_via_broker       PELLARD_DISABLE, then the handshake; the result
//                            behind a read buffer
//   control_plane_handshake  optional direct pipe; broker connect; Hello in a
//                            Frame (request_id 1, header and body written
//                            separately); one reply frame; envelope checks
//                            (the reply's request_id is not checked); refusal
//                            or negotiation; optional handoff; else connect
//                            to the negotiated backend pipe
//   await_handoff_ready      the handoff-ready EVENT relayed by the broker
//
// Bounds. The whole exchange with the broker (connect, Hello, reply, and the
// connect to the backend pipe it names) shares one deadline,
// `BrokerOptions::exchange_limit`: a broker that accepts and never answers,
// a name squatter, or a listener whose queue is full costs at most that
// long. A handoff is waited for `handoff_wait` on top, and the thread that
// waits for it gives up after the same time, so it never lingers.
//
// Pipe names. Pipes are opened by bare name with "\\.\pipe\" put in front;
// a name that already carries that prefix (the broker pipe as derived by
// broker_endpoint) is opened as it is, never with the prefix twice. A
// backend pipe named by the broker's reply must be a bare name (not empty,
// no NUL, no pipe prefix) before anything connects to it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/io_error.hpp"
#include "broker.pb.h"
#include "broker/broker_pipe_name.hpp"
#include "broker/frame_read_error.hpp"
#include "broker/messages.hpp"
#include "platform/named_pipe.hpp"
#include "wire/decode_error.hpp"

namespace tarvek::broker {

// How long the exchange with the broker may take as a whole.
inline constexpr std::chrono::milliseconds BROKER_EXCHANGE_LIMIT{1000};
// The read buffer in front of a returned connection.
inline constexpr std::size_t BROKER_READ_BUFFER_BYTES = 8192;
// Negotiated.server_capabilities: the broker can hand the connection over.
inline constexpr std::uint64_t CAPABILITY_HANDLE_PASSING = 1;

struct BrokerOptions {
    std::chrono::milliseconds handoff_wait{2000};
    std::string broker_pipe;
    std::string service_name;
    std::string service_version;
    std::string direct_pipe_version;
    std::string options_text;  // Hello field 5
    std::string client_name;
    std::string client_version;
    std::optional<std::string> direct_pipe;
    std::uint64_t options_number = 0;  // Hello field 15
    bool handle_passing = false;
    std::chrono::milliseconds exchange_limit = BROKER_EXCHANGE_LIMIT;
};

enum class BrokerRoute : std::uint8_t { Direct = 0, BackendPipe = 1, Handoff = 2 };

// A connected pipe with a read buffer in front of it.
class BufferedPipe {
public:
    explicit BufferedPipe(platform::PipeClient pipe) : pipe_(std::move(pipe)) {
        buffer_.reserve(BROKER_READ_BUFFER_BYTES);
    }
    platform::PipeClient& pipe() noexcept { return pipe_; }
    std::size_t capacity() const noexcept { return buffer_.capacity(); }

private:
    platform::PipeClient pipe_;
    std::vector<std::uint8_t> buffer_;
};

struct HandshakeResult {
    BrokerRoute route;
    std::string pipe_name;
    std::optional<wire::Negotiated> negotiated;
    platform::PipeClient pipe;
};

struct BrokerConnection {
    std::string pipe_name;
    std::optional<wire::Negotiated> negotiated;
    BufferedPipe connection;
    BrokerRoute route;
};

class BrokerError {
public:
    struct BrokerConnect { IoError error; };
    struct BackendConnect { IoError error; };
    struct Framing { FrameReadError error; };
    struct DecodeFrame { DecodeError error; };
    struct DecodeReply { DecodeError error; };
    struct Protocol { std::string text; };
    struct NoResult {};
    struct Refused {
        std::string reason;
        std::uint64_t retry_after_ms;
        RefusalCode code;
        std::int32_t raw_code;
    };
    struct EmptyBackendPipe {};
    struct Disabled {};
    struct InvalidDisableVar { std::string value; };
    using Variant = std::variant<BrokerConnect, BackendConnect, Framing, DecodeFrame, DecodeReply, Protocol, NoResult,
                                 Refused, EmptyBackendPipe, Disabled, InvalidDisableVar>;

    BrokerError(Variant v) : value_(std::move(v)) {}
    template <class Case>
        requires std::is_constructible_v<Variant, Case>
    BrokerError(Case c) : value_(std::move(c)) {}

    const Variant& value() const noexcept { return value_; }
    template <class T>
    const T* get() const noexcept {
        return std::get_if<T>(&value_);
    }

    std::string display() const;
    std::string debug() const;

private:
    Variant value_;
};

std::expected<BrokerConnection, BrokerError> connect_via_broker(const BrokerOptions& options);

std::expected<HandshakeResult, BrokerError> control_plane_handshake(const BrokerOptions& options);

// Waits for the handoff-ready EVENT on `connection` until `deadline`; the
// failure is one of the handoff texts.
std::expected<void, std::string> await_handoff_ready(platform::PipeClient& connection, std::string_view token,
                                                     std::chrono::steady_clock::time_point deadline);

// The full pipe path the client opens for `name`: "\\.\pipe\" + name, or the
// name itself when it already carries the prefix.
std::string client_pipe_path(std::string_view name);

// Whether `name` begins with the pipe prefix, compared with ASCII letters
// folded and "/" read as "\".
bool has_pipe_prefix(std::string_view name);

// The checks a pipe name from a peer passes before anything connects to it:
// not empty, no NUL, no pipe prefix. InvalidInput otherwise.
std::expected<void, IoError> check_bare_pipe_name(std::string_view name);

}  // namespace tarvek::broker
