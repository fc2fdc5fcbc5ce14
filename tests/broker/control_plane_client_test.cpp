// The control-plane client against a broker double: what it sends, how it
// reads each kind of reply, the bound on the exchange, the checks on the
// backend pipe it is sent to, and the handoff.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "broker/control_plane_client.hpp"
#include "broker/discovery.hpp"
#include "support/broker_double.hpp"
#include "support/pipe_listeners.hpp"

namespace tarvek::broker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using test::BrokerDouble;
using test::BrokerReply;
using test::BrokerScript;

// Names carry the process id, so test runs on one machine at the same time do not share listener
// names.
std::string bare(std::string_view tag) {
    return "tarvek-cp-test-" + std::string(tag) + "-" + std::to_string(::getpid());
}
// Listeners and broker doubles are created under full names, while broker replies name backend
// pipes in bare form.
std::string full(std::string_view tag) { return std::string(PIPE_NAMESPACE) + bare(tag); }

// The exchange bound drops to 300 ms so the timeout tests stay short, and the other options come
// from daemon_broker_options.
BrokerOptions options_for(std::string_view tag) {
    auto options = daemon_broker_options(full(tag));
    options.exchange_limit = 300ms;
    return options;
}

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Emits 7 bits per byte, low group first, with the high bit set while more follow. The do-while
// makes 0 still produce one byte.
Bytes varint(std::uint64_t v) {
    Bytes out;
    do {
        std::uint8_t b = v & 0x7f;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(b);
    } while (v);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class EnvVar {
public:
    // The same save-and-restore guard as in the pipe-name tests, for any variable. name_ is kept
    // as a pointer, so the name string must outlive the object.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ControlPlane, SendsTheExactHelloAndConnectsToTheNegotiatedBackend) {
    // The kill switch is cleared so a value inherited from the environment cannot stop the
    // handshake.
    EnvVar unset(DISABLE_VAR, nullptr);
    test::SilentListener backend(full("backend"), test::OnAccept::Close);
    BrokerDouble broker(full("hello"), {.reply = BrokerReply::Negotiated, .backend_pipe = bare("backend"),
                                        .reply_request_id = 77});  // any request_id is accepted
    ASSERT_TRUE(backend.ok() && broker.ok());
    auto connection = connect_via_broker(options_for("hello"));
    ASSERT_TRUE(connection) << connection.error().debug();
    EXPECT_EQ(connection->route, BrokerRoute::BackendPipe);
    EXPECT_EQ(connection->pipe_name, bare("backend"));
    ASSERT_TRUE(connection->negotiated);
    EXPECT_EQ(connection->negotiated->daemon_version(), "0.7.59");
    EXPECT_EQ(connection->connection.capacity(), 8192u);

    // The expected hello is spelled out byte by byte, so the test pins the exact encoding and
    // field order. This includes this process's id written as a varint.
    const Bytes hello = cat({{0x08, 0x01, 0x10, 0x01, 0x1A, 0x0D}, bytes_of("tarvek-daemon"), {0x22, 0x06},
                             bytes_of("0.7.59"), {0x30, 0x01, 0x42, 0x05}, bytes_of("hello"), {0x50},
                             varint(static_cast<std::uint64_t>(::getpid())), {0x5A, 0x07}, bytes_of("pellard"),
                             {0x62, 0x05}, bytes_of("4.4.0")});
    const Bytes frame = cat({{0x08, 0x01, 0x22}, varint(hello.size()), hello, {0x28, 0x01}});
    const auto n = static_cast<std::uint32_t>(frame.size());
    // One 0x01 byte, then a 4-byte little-endian length. Only the two low length bytes are filled,
    // which holds while the frame is under 65536 bytes.
    const Bytes wire = cat({{0x01, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0, 0}, frame});
    // The broker must receive exactly one message, and the peer pid it observes must be this
    // process.
    ASSERT_EQ(broker.received().size(), 1u);
    EXPECT_EQ(broker.received()[0], wire);
    EXPECT_EQ(broker.peer_pids(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(::getpid())});
}

TEST(ControlPlane, RefusalsCarryReasonRetryAndTheCodeAsReceived) {
    const struct {
        std::int32_t raw;
        RefusalCode code;
    } cases[] = {{0, RefusalCode::Unspecified},         {1, RefusalCode::ErrorVersionUnsupported},
                 {2, RefusalCode::ErrorServiceUnknown}, {3, RefusalCode::ErrorBackendSpawnFailed},
                 {4, RefusalCode::ErrorRateLimited},    {5, RefusalCode::ErrorShuttingDown},
                 {6, RefusalCode::ErrorPeerRejected},   {7, RefusalCode::ErrorInternal},
                 {8, RefusalCode::ErrorVersionBlocked}, {9, RefusalCode::ErrorFdPressure},
                 {12, RefusalCode::Unspecified},        {42, RefusalCode::Unspecified},
                 {-1, RefusalCode::Unspecified}};
    // Codes 0 to 9 map to their own enum cases. 12, 42 and -1 fall back to Unspecified, while
    // raw_code keeps the number as received.
    for (const auto& c : cases) {
        const auto tag = "refused" + std::to_string(c.raw);
        BrokerDouble broker(full(tag), {.reply = BrokerReply::Refused, .refusal_code = c.raw,
                                        .refusal_reason = "busy", .retry_after_ms = 250});
        ASSERT_TRUE(broker.ok());
        const auto result = control_plane_handshake(options_for(tag));
        ASSERT_FALSE(result);
        // get returns a pointer to that case or nullptr, so a wrong error kind fails here and
        // prints its debug form.
        const auto* refused = result.error().get<BrokerError::Refused>();
        ASSERT_NE(refused, nullptr) << result.error().debug();
        EXPECT_EQ(refused->code, c.code) << c.raw;
        EXPECT_EQ(refused->raw_code, c.raw);
        EXPECT_EQ(refused->reason, "busy");
        EXPECT_EQ(refused->retry_after_ms, 250u);
    }
}

TEST(ControlPlane, MalformedRepliesFailWithTheirOwnError) {
    const struct {
        BrokerReply reply;
        const char* debug_prefix;
    } cases[] = {
        {BrokerReply::BadFramingByte, "Framing(BadFramingByte(2))"},
        {BrokerReply::WrongEnvelopeVersion, "Protocol(\"envelope_version is not v1\")"},
        {BrokerReply::WrongKind, "Protocol(\"kind is not RESPONSE\")"},
        {BrokerReply::WrongProtocol, "Protocol(\"payload_protocol is not control-plane\")"},
        {BrokerReply::Compressed, "Protocol(\"payload is compressed\")"},
        {BrokerReply::UndecodableFrame, "DecodeFrame("},
        {BrokerReply::UndecodableReply, "DecodeReply("},
        {BrokerReply::EmptyReply, "NoResult"},
        {BrokerReply::Negotiated, "EmptyBackendPipe"},  // with no backend_pipe
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto tag = "malformed" + std::to_string(i++);
        BrokerDouble broker(full(tag), {.reply = c.reply});
        ASSERT_TRUE(broker.ok());
        const auto result = control_plane_handshake(options_for(tag));
        ASSERT_FALSE(result);
        // Only a prefix is compared, since decode errors carry details after the opening
        // parenthesis.
        EXPECT_TRUE(result.error().debug().starts_with(c.debug_prefix)) << result.error().debug();
    }
}

TEST(ControlPlane, ASilentOrStuckBrokerCostsTheExchangeBoundAtMost) {
    BrokerDouble silent(full("silent"), {.reply = BrokerReply::Silent});
    test::FullBacklogListener stuck(full("stuck"));
    ASSERT_TRUE(silent.ok() && stuck.ok());
    const std::pair<const char*, const char*> cases[] = {{"silent", "Framing(TimedOut)"},
                                                         {"stuck", "BrokerConnect(Custom { kind: TimedOut"}};
    // The silent broker accepts and never replies, so it fails in framing; the full backlog fails
    // in connecting. In both cases the time taken must lie between the 300 ms bound and a 10 s
    // ceiling.
    for (const auto& [tag, debug] : cases) {
        const auto started = Clock::now();
        const auto result = control_plane_handshake(options_for(tag));
        const auto took = Clock::now() - started;
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().debug().starts_with(debug)) << result.error().debug();
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 10s);
    }
    // With nothing listening, the failure must be a BrokerConnect error.
    const auto missing = control_plane_handshake(options_for("nobody-listens"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().get<BrokerError::BrokerConnect>(), nullptr);
}

TEST(ControlPlane, BackendPipesFromTheReplyMustBeBareNames) {
    // A client that put the prefix in front of these would reach this
    // listener (or a truncated name); none of them may be connected to.
    test::SilentListener trap(std::string(PIPE_NAMESPACE) + full("trap"), test::OnAccept::Close);
    ASSERT_TRUE(trap.ok());
    // The three names are a prefixed full path, a forward-slash upper-case spelling, and a bare
    // name with an embedded NUL. Each must fail as InvalidInput.
    const std::string names[] = {full("trap"), "//./PIPE/" + bare("trap"), bare("trap") + std::string(1, '\0') + "x"};
    int i = 0;
    for (const auto& name : names) {
        const auto tag = "bad-backend" + std::to_string(i++);
        BrokerDouble broker(full(tag), {.reply = BrokerReply::Negotiated, .backend_pipe = name});
        ASSERT_TRUE(broker.ok());
        const auto result = control_plane_handshake(options_for(tag));
        ASSERT_FALSE(result);
        const auto* backend = result.error().get<BrokerError::BackendConnect>();
        ASSERT_NE(backend, nullptr) << result.error().debug();
        EXPECT_EQ(backend->error.kind(), IoErrorKind::InvalidInput);
    }
    // Zero accepts on the trap shows that no rejected name was turned into a connection.
    EXPECT_EQ(trap.accepted(), 0);
}

TEST(ControlPlane, PipeNamesGetThePrefixOnce) {
    // client_pipe_path adds the namespace only when it is missing, so a full path passes through
    // unchanged.
    EXPECT_EQ(client_pipe_path("zuv-v1-0123456789abcdef-shared"), "\\\\.\\pipe\\zuv-v1-0123456789abcdef-shared");
    EXPECT_EQ(client_pipe_path("\\\\.\\pipe\\zuv-v1-0123456789abcdef-shared"),
              "\\\\.\\pipe\\zuv-v1-0123456789abcdef-shared");
    // has_pipe_prefix accepts the forward-slash, upper-case spelling and rejects a truncated
    // prefix.
    EXPECT_TRUE(has_pipe_prefix("//./PIPE/x"));
    EXPECT_FALSE(has_pipe_prefix("\\\\.\\pip"));
    // A bare broker pipe name reaches the same listener as the full path.
    test::SilentListener backend(full("backend-bare"), test::OnAccept::Close);
    BrokerDouble broker(full("bare"), {.reply = BrokerReply::Negotiated, .backend_pipe = bare("backend-bare")});
    auto options = options_for("bare");
    // A bare broker_pipe must reach the double registered under the full path.
    options.broker_pipe = bare("bare");
    EXPECT_TRUE(control_plane_handshake(options));
}

TEST(ControlPlane, HandoffSucceedsOrFallsBackToTheBackendPipe) {
    test::SilentListener backend(full("handoff-backend"), test::OnAccept::Close);
    ASSERT_TRUE(backend.ok());
    const struct {
        bool handle_passing;
        bool send;
        const char* echo;
        bool accepted;
        BrokerRoute route;
    } cases[] = {
        {true, true, "tok", true, BrokerRoute::Handoff},
        {true, true, "other", true, BrokerRoute::BackendPipe},
        {true, true, "tok", false, BrokerRoute::BackendPipe},
        {true, false, "", false, BrokerRoute::BackendPipe},  // no event: costs the wait
        {false, true, "tok", true, BrokerRoute::BackendPipe},
    };
    int i = 0;
    // The route is Handoff only when handle passing is on, the event arrives, its echo matches
    // "tok" and it is accepted. Every other row falls back to the backend pipe, and pipe_name is
    // reported either way.
    for (const auto& c : cases) {
        const auto tag = "handoff" + std::to_string(i++);
        BrokerDouble broker(full(tag), {.reply = BrokerReply::Negotiated,
                                        .backend_pipe = bare("handoff-backend"),
                                        .server_capabilities = CAPABILITY_HANDLE_PASSING,
                                        .handoff_token = "tok",
                                        .send_handoff = c.send,
                                        .handoff_echo = c.echo,
                                        .handoff_accepted = c.accepted});
        ASSERT_TRUE(broker.ok());
        auto options = options_for(tag);
        options.handle_passing = c.handle_passing;
        options.handoff_wait = 300ms;
        const auto started = Clock::now();
        const auto result = control_plane_handshake(options);
        ASSERT_TRUE(result) << result.error().debug();
        EXPECT_EQ(result->route, c.route) << i;
        EXPECT_EQ(result->pipe_name, bare("handoff-backend"));
        // With handle passing on and no event sent, the client waits the whole handoff_wait before
        // falling back.
        if (!c.send && c.handle_passing) {
            EXPECT_GE(Clock::now() - started, 300ms);
        }
    }
}

TEST(ControlPlane, HandoffReadyEventTexts) {
    struct Case {
        Bytes event;
        const char* text;  // nullptr: accepted
    };
    auto frame = [](std::uint32_t version, std::int32_t kind, std::uint32_t protocol, std::int32_t encoding,
                    std::string payload) {
        wire::Frame f;
        f.set_envelope_version(version);
        f.set_kind(kind);
        f.set_payload_protocol(protocol);
        f.set_payload_encoding(encoding);
        f.set_payload(payload);
        const auto body = f.SerializeAsString();
        Bytes out{0x01};
        // Writes the body length low byte first, with shifts 0, 8, 16 and 24.
        for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(body.size() >> s));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    auto ack = [](std::string token, bool accepted) {
        wire::HandoffAck a;
        a.set_token(token);
        a.set_accepted(accepted);
        return a.SerializeAsString();
    };
    // Only the first row is accepted. Each later row changes one field, or the framing, so that a
    // single check fails with its own text.
    const Case cases[] = {
        {frame(1, 2, 53503, 0, ack("tok", true)), nullptr},
        {{0x02, 0, 0, 0, 0}, "failed to read handoff-ready frame"},
        {{0x01, 3, 0, 0, 0, 0x22, 0x10, 0x01}, "failed to decode handoff-ready Frame"},
        {frame(2, 2, 53503, 0, ack("tok", true)), "envelope_version is not v1"},
        {frame(1, 1, 53503, 0, ack("tok", true)), "kind is not EVENT"},
        {frame(1, 2, 0, 0, ack("tok", true)), "payload_protocol is not handoff"},
        {frame(1, 2, 53503, 1, ack("tok", true)), "payload is compressed"},
        {frame(1, 2, 53503, 0, "\x0a\x05\x01"), "failed to decode handoff-ready HandoffAck payload"},
        {frame(1, 2, 53503, 0, ack("tok2", true)), "handoff-ready token echo does not match the negotiated token"},
        {frame(1, 2, 53503, 0, ack("tok", false)), "broker relayed a refused handoff"},
    };
    auto listener = platform::create_pipe_listener(full("ready"));
    ASSERT_TRUE(listener);
    // Each case opens a fresh client, waits up to 5 s for the listener to be readable, accepts,
    // and sends the whole event before await_handoff_ready starts its 200 ms deadline.
    for (const auto& c : cases) {
        auto client = platform::PipeClient::connect(full("ready"), 5s);
        ASSERT_TRUE(client);
        pollfd p{listener->get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        // accept4 with SOCK_CLOEXEC keeps the server end from being inherited across exec, and
        // UniqueFd closes it at the end of each iteration.
        platform::UniqueFd server(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_EQ(::send(server.get(), c.event.data(), c.event.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.event.size()));
        const auto ready = await_handoff_ready(*client, "tok", Clock::now() + 200ms);
        if (c.text == nullptr) {
            EXPECT_TRUE(ready) << ready.error();
        } else {
            ASSERT_FALSE(ready);
            EXPECT_EQ(ready.error(), c.text);
        }
    }
}

// The switch is read before any connection, so both the valid "1" and the invalid "0" end in
// errors and the double must record zero connections.
TEST(ControlPlane, TheKillSwitchIsCheckedBeforeAnyPipeIsTouched) {
    BrokerDouble broker(full("kill"), {.reply = BrokerReply::Negotiated});
    ASSERT_TRUE(broker.ok());
    {
        EnvVar var(DISABLE_VAR, "1");
        const auto result = connect_via_broker(options_for("kill"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().debug(), "Disabled");
    }
    {
        EnvVar var(DISABLE_VAR, "0");
        const auto result = connect_via_broker(options_for("kill"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "PELLARD_DISABLE must be unset or 1, got \"0\"");
    }
    EXPECT_EQ(broker.connections(), 0);
}

}  // namespace
}  // namespace tarvek::broker
