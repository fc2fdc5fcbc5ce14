/*
 * Connects a client to a service through a per-user broker over named pipes.
 * control_plane_handshake takes one deadline from exchange_limit and spends it across every step:
 * an optional direct pipe, then the broker pipe, a length-prefixed Hello request and its reply,
 * then either a handoff in which the broker connection itself becomes the service connection, or a
 * fresh connect to the backend pipe the broker names. connect_via_broker consults PELLARD_DISABLE
 * before any of this and wraps the resulting pipe for buffered use. Every failure becomes a
 * BrokerError case with display and debug renderings.
 */
#include "broker/control_plane_client.hpp"

#include <memory>

#include "base/one_shot.hpp"
#include "base/overload.hpp"
#include "base/text.hpp"
#include "broker/endpoint.hpp"
#include "broker/frame.hpp"
#include "broker/frame_reader.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

namespace tarvek::broker {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds remaining(Clock::time_point deadline) {
    // Rounds up, so a deadline 0.3 ms away still gives 1 ms rather than 0; a deadline already
    // passed gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

std::expected<platform::PipeClient, IoError> connect_by_name(std::string_view name, Clock::time_point deadline) {
    // client_pipe_path keeps an already prefixed name and adds the pipe namespace to a bare one.
    return platform::PipeClient::connect(client_pipe_path(name), remaining(deadline));
}

wire::Frame hello_frame(const BrokerOptions& options) {
    HelloParams params;
    params.service = options.service_name;
    params.service_version = options.service_version;
    params.options_text = options.options_text;
    params.options_number = options.options_number;
    // Only the pid comes from the running process; every other field is copied from the options.
    params.client_pid = platform::current_pid();
    params.client_name = options.client_name;
    params.client_version = options.client_version;
    wire::Frame frame;
    frame.set_envelope_version(ENVELOPE_VERSION);
    frame.set_kind(FRAME_KIND_REQUEST);
    frame.set_payload_protocol(CONTROL_PLANE_PROTOCOL);
    frame.set_payload(make_hello(params).SerializeAsString());
    frame.set_request_id(1);
    return frame;
}

// Header and body as two writes, both within the exchange's deadline.
std::expected<void, BrokerError> write_hello(platform::PipeClient& broker, const BrokerOptions& options,
                                             Clock::time_point deadline) {
    const auto body = encode_to_vec(hello_frame(options));
    // Checked before anything is written, so an oversized Hello leaves the pipe untouched and is
    // reported as a framing error.
    if (body.size() > MAX_BROKER_FRAME_BYTES) {
        return std::unexpected(BrokerError::Framing{FrameReadError::FrameTooLarge{body.size(), MAX_BROKER_FRAME_BYTES}});
    }
    auto stream = broker.stream();
    // The header is built from the body length and written first; both writes count against the
    // caller's one deadline rather than each getting its own time.
    const auto header = frame_header(static_cast<std::uint32_t>(body.size()));
    if (auto w = write_all_until(stream, header, deadline); !w) return std::unexpected(BrokerError::Framing{w.error()});
    if (auto w = write_all_until(stream, body, deadline); !w) return std::unexpected(BrokerError::Framing{w.error()});
    return {};
}

std::expected<void, BrokerError> check_reply_envelope(const wire::Frame& frame) {
    // Checks run in order and the first mismatch is returned; any payload_encoding other than 0 is
    // reported as compressed.
    if (frame.envelope_version() != ENVELOPE_VERSION) return std::unexpected(BrokerError::Protocol{"envelope_version is not v1"});
    if (frame.kind() != FRAME_KIND_RESPONSE) return std::unexpected(BrokerError::Protocol{"kind is not RESPONSE"});
    if (frame.payload_protocol() != CONTROL_PLANE_PROTOCOL)
        return std::unexpected(BrokerError::Protocol{"payload_protocol is not control-plane"});
    if (frame.payload_encoding() != 0) return std::unexpected(BrokerError::Protocol{"payload is compressed"});
    return {};
}

std::expected<wire::Negotiated, BrokerError> read_reply(platform::PipeClient& broker, Clock::time_point deadline) {
    auto stream = broker.stream();
    const auto body = read_frame_until(stream, deadline);
    if (!body) return std::unexpected(BrokerError::Framing{body.error()});
    const auto frame = decode_frame(*body);
    if (!frame) return std::unexpected(BrokerError::DecodeFrame{frame.error()});
    if (auto checked = check_reply_envelope(*frame); !checked) return std::unexpected(checked.error());
    const auto payload = frame->payload();
    const auto reply =
        decode_hello_reply({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    if (!reply) return std::unexpected(BrokerError::DecodeReply{reply.error()});
    // A reply with refused set is a refusal even if it also carries negotiated; both the mapped
    // code and the raw number are kept, so debug still shows an unknown code's value. A reply with
    // neither set is NoResult.
    if (reply->has_refused()) {
        const auto& r = reply->refused();
        return std::unexpected(BrokerError::Refused{r.reason(), r.retry_after_ms(), refusal_code(r.code()), r.code()});
    }
    if (!reply->has_negotiated()) return std::unexpected(BrokerError::NoResult{});
    return reply->negotiated();
}

using HandoffResult = std::expected<platform::PipeClient, std::string>;

// Hands the broker connection to a thread that waits for the handoff-ready
// event; the connection comes back on success. Otherwise (a failure, no
// event in time, no thread) nullopt, and the connection stays with the
// thread, which closes it.
std::optional<platform::PipeClient> try_handoff(platform::PipeClient broker, std::string token,
                                                std::chrono::milliseconds wait) {
    // The sender half goes to the thread; this call keeps the receiver and waits on it.
    auto [sender, receiver] = OneShot<HandoffResult>::make();
    const auto deadline = Clock::now() + wait;
    // The connection and sender are moved into shared_ptrs captured by the lambda, so the thread
    // owns them and keeps them after this call stops waiting.
    auto started = platform::spawn_detached(
        "", [broker = std::make_shared<platform::PipeClient>(std::move(broker)), token = std::move(token), deadline,
             sender = std::make_shared<OneShot<HandoffResult>::Sender>(std::move(sender))]() mutable {
            auto ready = await_handoff_ready(*broker, token, deadline);
            if (ready) sender->send(std::move(*broker));
            else sender->send(std::unexpected(std::move(ready.error())));
        });
    if (!started) return std::nullopt;
    // Waits against the same deadline the thread reads against.
    auto result = receiver.receive_until(deadline);
    // The outer test fails when nothing arrived in time, the inner one when the thread reported a
    // failure; either way no connection is returned.
    if (!result || !*result) return std::nullopt;
    return std::move(**result);
}

}  // namespace

std::string BrokerError::display() const {
    // The InvalidDisableVar case rebuilds a broker::InvalidDisableVar so that message is worded in
    // one place.
    return std::visit(
        Overload{
            [](const BrokerConnect& e) { return "failed to connect to the broker: " + e.error.display(); },
            [](const BackendConnect& e) { return "failed to connect to the backend pipe: " + e.error.display(); },
            [](const Framing& e) { return "broker framing failed: " + e.error.display(); },
            [](const DecodeFrame& e) { return "failed to decode broker Frame: " + e.error.display(); },
            [](const DecodeReply& e) { return "failed to decode HelloReply: " + e.error.display(); },
            [](const Protocol& e) { return "broker protocol violation: " + e.text; },
            [](const NoResult&) { return std::string("HelloReply carries no result"); },
            [](const Refused& e) {
                return "broker refused: " + e.reason + " (code " + std::string(refusal_code_name(e.code)) +
                       ", retry after " + std::to_string(e.retry_after_ms) + " ms)";
            },
            [](const EmptyBackendPipe&) { return std::string("broker negotiated an empty backend_pipe"); },
            [](const Disabled&) { return std::string("broker disabled by PELLARD_DISABLE=1"); },
            [](const InvalidDisableVar& e) { return broker::InvalidDisableVar{e.value}.display(); },
        },
        value_);
}

std::string BrokerError::debug() const {
    return std::visit(
        Overload{
            [](const BrokerConnect& e) { return "BrokerConnect(" + e.error.debug() + ")"; },
            [](const BackendConnect& e) { return "BackendConnect(" + e.error.debug() + ")"; },
            [](const Framing& e) { return "Framing(" + e.error.debug() + ")"; },
            [](const DecodeFrame& e) { return "DecodeFrame(" + e.error.debug() + ")"; },
            [](const DecodeReply& e) { return "DecodeReply(" + e.error.debug() + ")"; },
            [](const Protocol& e) { return "Protocol(" + debug_quote(e.text) + ")"; },
            [](const NoResult&) { return std::string("NoResult"); },
            [](const Refused& e) {
                return "Refused { reason: " + debug_quote(e.reason) + ", retry_after_ms: " +
                       std::to_string(e.retry_after_ms) + ", code: " + std::string(refusal_code_name(e.code)) +
                       ", raw_code: " + std::to_string(e.raw_code) + " }";
            },
            [](const EmptyBackendPipe&) { return std::string("EmptyBackendPipe"); },
            [](const Disabled&) { return std::string("Disabled"); },
            [](const InvalidDisableVar& e) { return "InvalidDisableVar(" + debug_quote(e.value) + ")"; },
        },
        value_);
}

bool has_pipe_prefix(std::string_view name) {
    // Asks Endpoint::create whether the name is rejected specifically for carrying a pipe prefix,
    // so the prefix rule is not repeated here; a valid bare name, or one rejected for another
    // reason, gives false.
    const auto endpoint = Endpoint::create("", std::string(name));
    return !endpoint && std::holds_alternative<EndpointNameError::PrefixedPipeName>(endpoint.error().value());
}

std::string client_pipe_path(std::string_view name) {
    // A name rejected for any reason other than its prefix still gets the namespace; nothing is
    // validated here.
    if (has_pipe_prefix(name)) return std::string(name);
    return std::string(PIPE_NAMESPACE) + std::string(name);
}

std::expected<void, IoError> check_bare_pipe_name(std::string_view name) {
    // Anything Endpoint::create rejects, a prefixed name included, is invalid input; a NUL byte is
    // checked afterwards, with the name debug-quoted so the NUL shows as \0.
    if (const auto endpoint = Endpoint::create("", std::string(name)); !endpoint) {
        return std::unexpected(
            IoError::custom(IoErrorKind::InvalidInput, "invalid backend pipe name: " + endpoint.error().debug()));
    }
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected(IoError::custom(IoErrorKind::InvalidInput,
                                               "invalid backend pipe name: NUL in " + debug_quote(name)));
    }
    return {};
}

std::expected<void, std::string> await_handoff_ready(platform::PipeClient& connection, std::string_view token,
                                                     std::chrono::steady_clock::time_point deadline) {
    auto stream = connection.stream();
    const auto body = read_frame_until(stream, deadline);
    // The underlying error's detail is dropped; try_handoff only tests whether this succeeded and
    // discards the text.
    if (!body) return std::unexpected(std::string("failed to read handoff-ready frame"));
    const auto frame = decode_frame(*body);
    if (!frame) return std::unexpected(std::string("failed to decode handoff-ready Frame"));
    // The same envelope checks as for the Hello reply, except that the frame must be an EVENT on
    // the handoff protocol.
    if (frame->envelope_version() != ENVELOPE_VERSION) return std::unexpected(std::string("envelope_version is not v1"));
    if (frame->kind() != FRAME_KIND_EVENT) return std::unexpected(std::string("kind is not EVENT"));
    if (frame->payload_protocol() != HANDOFF_PROTOCOL) return std::unexpected(std::string("payload_protocol is not handoff"));
    if (frame->payload_encoding() != 0) return std::unexpected(std::string("payload is compressed"));
    const auto payload = frame->payload();
    const auto ack = decode_handoff_ack({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    if (!ack) return std::unexpected(std::string("failed to decode handoff-ready HandoffAck payload"));
    // The token must echo the one negotiated in the Hello reply, so an event for another
    // negotiation is refused; a matching ack that was not accepted still fails.
    if (ack->token() != token)
        return std::unexpected(std::string("handoff-ready token echo does not match the negotiated token"));
    if (!ack->accepted()) return std::unexpected(std::string("broker relayed a refused handoff"));
    return {};
}

std::expected<HandshakeResult, BrokerError> control_plane_handshake(const BrokerOptions& options) {
    const auto deadline = Clock::now() + options.exchange_limit;
    // The direct pipe is tried only when its version equals the requested service version; if that
    // connect fails, the broker route follows silently with whatever time is left of the shared
    // deadline.
    if (options.direct_pipe && options.direct_pipe_version == options.service_version) {
        if (auto direct = connect_by_name(*options.direct_pipe, deadline)) {
            return HandshakeResult{BrokerRoute::Direct, *options.direct_pipe, std::nullopt, std::move(*direct)};
        }
    }
    auto broker = connect_by_name(options.broker_pipe, deadline);
    if (!broker) return std::unexpected(BrokerError::BrokerConnect{broker.error()});
    if (auto written = write_hello(*broker, options, deadline); !written) return std::unexpected(written.error());
    auto negotiated = read_reply(*broker, deadline);
    if (!negotiated) return std::unexpected(negotiated.error());

    const auto& token = negotiated->handle_passed_token();
    // Handoff needs all three: the client asked for it, the broker advertises
    // CAPABILITY_HANDLE_PASSING, and a token came back. When try_handoff returns nothing, the
    // broker connection has gone to its thread and the backend route below is used instead.
    if (options.handle_passing && (negotiated->server_capabilities() & CAPABILITY_HANDLE_PASSING) != 0 &&
        !token.empty()) {
        if (auto handed = try_handoff(std::move(*broker), token, options.handoff_wait)) {
            // On this route the connection is the former broker connection, while the result still
            // names the negotiated backend_pipe.
            return HandshakeResult{BrokerRoute::Handoff, negotiated->backend_pipe(), *negotiated, std::move(*handed)};
        }
    }
    const auto& backend_pipe = negotiated->backend_pipe();
    // Reached only without a handoff, so a reply used for a handoff may leave backend_pipe empty.
    if (backend_pipe.empty()) return std::unexpected(BrokerError::EmptyBackendPipe{});
    // Prefixed names are refused here, which lets the connect below prepend the namespace
    // directly; that connect gets only what is left of the shared deadline.
    if (auto bare = check_bare_pipe_name(backend_pipe); !bare)
        return std::unexpected(BrokerError::BackendConnect{bare.error()});
    // The broker connection (when it did not go to the handoff thread) stays
    // open until the backend connect has been attempted.
    auto backend = platform::PipeClient::connect(std::string(PIPE_NAMESPACE) + backend_pipe, remaining(deadline));
    if (!backend) return std::unexpected(BrokerError::BackendConnect{backend.error()});
    return HandshakeResult{BrokerRoute::BackendPipe, backend_pipe, *negotiated, std::move(*backend)};
}

std::expected<BrokerConnection, BrokerError> connect_via_broker(const BrokerOptions& options) {
    // The switch is read before any pipe is opened; an invalid value is an error rather than a
    // fall back to either setting.
    const auto disabled = broker_disabled();
    if (!disabled) return std::unexpected(BrokerError::InvalidDisableVar{disabled.error().value});
    if (*disabled) return std::unexpected(BrokerError::Disabled{});
    auto handshake = control_plane_handshake(options);
    if (!handshake) return std::unexpected(handshake.error());
    // The negotiated reply is absent on the direct route; the pipe is wrapped in BufferedPipe and
    // travels with its route.
    return BrokerConnection{std::move(handshake->pipe_name), std::move(handshake->negotiated),
                            BufferedPipe(std::move(handshake->pipe)), handshake->route};
}

}  // namespace tarvek::broker
