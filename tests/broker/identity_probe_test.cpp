/*
 * Tests the identity probe: recognising a probe from its five-byte prefix, validating a probe
 * request frame field by field, the exact bytes of the framed answer, and answer_identity_probe
 * serving over a socket pair. Helpers build a well-formed request, whose payload is a fixed
 * 32-byte nonce and whose request id is loaded from that nonce with load_u64, and a fixed
 * DaemonIdentity. Connection writes a request body from the prober side, then runs
 * answer_identity_probe on the daemon side in non-blocking mode with a 200 ms deadline. received()
 * then collects whatever the daemon wrote, without waiting.
 */
#include "broker/identity_probe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/bytes.hpp"
#include "broker/messages.hpp"

namespace tarvek::broker {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Gives the nonce bytes A0, A1, and so on, one value per position, so a byte out of place shows
// when compared.
ProbeNonce test_nonce() {
    ProbeNonce nonce;
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
    return nonce;
}

// Kind is left unset; the well-formed case shows that this passes the REQUEST check.
wire::Frame probe_request() {
    const ProbeNonce nonce = test_nonce();
    wire::Frame frame;
    frame.set_envelope_version(1);
    frame.set_payload_protocol(ENDPOINT_PROBE_PROTOCOL);
    frame.set_payload(std::string(nonce.begin(), nonce.end()));
    frame.set_request_id(load_u64(nonce.data()));
    return frame;
}

// Small fixed values keep the answer's bytes reproducible. idle_timeout_secs is left at its
// default here.
DaemonIdentity identity() {
    DaemonIdentity id;
    id.pid = 77;
    id.exe_path = "/bin/d";
    id.exe_sha256.fill(0x5A);
    id.ipc_endpoint = Endpoint{"", "pipe"};
    id.started_at_unix_ms = 1;
    id.boot_id = "windows-boot-5";
    return id;
}

// probe_body_len accepts only framing byte 0x01 and a little-endian length up to 16,777,216. 01 00
// 00 00 01 is 1 << 24 = 16,777,216, the largest length accepted.
TEST(IdentityProbe, RecognisedByItsFirstFiveBytes) {
    struct Case {
        std::array<std::uint8_t, 5> prefix;
        std::optional<std::uint32_t> len;
    };
    const Case cases[] = {
        {{0x01, 0x20, 0x00, 0x00, 0x00}, 32u},
        {{0x01, 0x00, 0x00, 0x00, 0x00}, 0u},
        {{0x01, 0x00, 0x00, 0x00, 0x01}, 16'777'216u},
        {{0x01, 0x01, 0x00, 0x00, 0x01}, std::nullopt},  // 16,777,217
        {{0x01, 0x00, 0x00, 0x00, 0x05}, std::nullopt},  // a daemon frame: body length 1, version 5
        {{0x02, 0x00, 0x00, 0x00, 0x00}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(probe_body_len(c.prefix), c.len);
}

// Each case changes a fresh well-formed request. Where several fields are wrong, the expected
// message is that of the earliest check: the version is checked first, and kind before
// compression.
TEST(IdentityProbe, RequestChecksInOrder) {
    struct Case {
        const char* name;
        void (*change)(wire::Frame&);
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"well-formed", [](wire::Frame&) {}, nullptr},
        {"trace fields and deadline are not examined",
         [](wire::Frame& f) { f.set_traceparent("tp"); f.set_deadline_unix_ms(9); f.set_request_id(0); }, nullptr},
        {"version 2", [](wire::Frame& f) { f.set_envelope_version(2); },
         "BackendHandle probe envelope_version is not v1"},
        {"version 0 and everything else wrong",
         [](wire::Frame& f) { f.Clear(); f.set_kind(1); },
         "BackendHandle probe envelope_version is not v1"},
        {"kind RESPONSE", [](wire::Frame& f) { f.set_kind(FRAME_KIND_RESPONSE); },
         "BackendHandle probe kind is not REQUEST"},
        {"kind RESPONSE and compressed",
         [](wire::Frame& f) { f.set_kind(FRAME_KIND_RESPONSE); f.set_payload_encoding(1); },
         "BackendHandle probe kind is not REQUEST"},
        {"protocol 0", [](wire::Frame& f) { f.set_payload_protocol(0); },
         "BackendHandle probe payload_protocol does not match"},
        {"compressed", [](wire::Frame& f) { f.set_payload_encoding(1); }, "BackendHandle probe payload is compressed"},
        {"31-byte nonce", [](wire::Frame& f) { f.mutable_payload()->pop_back(); },
         "BackendHandle probe nonce must be 32 bytes"},
        {"33-byte nonce", [](wire::Frame& f) { f.mutable_payload()->push_back('x'); },
         "BackendHandle probe nonce must be 32 bytes"},
    };
    for (const auto& c : cases) {
        wire::Frame frame = probe_request();
        c.change(frame);
        const auto nonce = validate_probe_request(frame);
        if (c.error == nullptr) {
            ASSERT_TRUE(nonce) << c.name;
            EXPECT_EQ(*nonce, test_nonce());
        } else {
            ASSERT_FALSE(nonce) << c.name;
            // Each rejected case here expects InvalidData, so only the message tells the checks
            // apart.
            EXPECT_EQ(nonce.error().kind(), IoErrorKind::InvalidData) << c.name;
            EXPECT_EQ(nonce.error().message(), c.error) << c.name;
        }
    }
}

// Builds the expected answer by hand. The payload is the nonce followed by the encoded
// DaemonProcess, placed in a frame that carries over the request's traceparent and tracestate,
// with the five-byte header in front.
TEST(IdentityProbe, AnswerBytes) {
    wire::Frame request = probe_request();
    // A request id of 0 is left out of the encoding, so the hand-built body has no request-id
    // field.
    request.set_request_id(0);
    request.set_traceparent("00-abc-01");
    request.set_tracestate("k=v");
    const ProbeNonce nonce = test_nonce();
    const DaemonIdentity id = identity();
    const Bytes answer = probe_answer(request, nonce, id).value();

    Bytes payload(nonce.begin(), nonce.end());
    const Bytes process = encode_to_vec(id.to_daemon_process());
    payload.insert(payload.end(), process.begin(), process.end());
    Bytes body{0x08, 0x01, 0x10, 0x01, 0x18, 0xB2, 0xE4, 0x02, 0x22, static_cast<std::uint8_t>(payload.size())};
    body.insert(body.end(), payload.begin(), payload.end());
    // Traceparent and tracestate follow the payload, each with a key byte and its length, 9 and 3.
    for (const std::string_view tail : {std::string_view("\x42\x09" "00-abc-01"), std::string_view("\x4A\x03k=v")}) {
        body.insert(body.end(), tail.begin(), tail.end());
    }
    // The body length goes in the low header byte, with zeros above it.
    Bytes expected{0x01, static_cast<std::uint8_t>(body.size()), 0x00, 0x00, 0x00};
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(answer, expected);

    // The request's id is echoed; the idle limit travels when there is one.
    request.set_request_id(7);
    DaemonIdentity limited = id;
    limited.idle_timeout_secs = 1800;
    const Bytes second = probe_answer(request, nonce, limited).value();
    // subspan(5) drops the header. The first 32 payload bytes are the nonce, so the DaemonProcess
    // starts at offset 32.
    const auto frame = decode_frame(std::span(second).subspan(5)).value();
    EXPECT_EQ(frame.request_id(), 7u);
    const auto reported = decode_daemon_process(as_bytes(frame.payload()).subspan(32)).value();
    EXPECT_EQ(reported.idle_timeout_secs(), 1800u);
    // Converting the reported process back gives the identity that was sent, idle limit included.
    EXPECT_EQ(daemon_process_to_identity(reported).value(), limited);
}

// A 16 MiB exe path makes the answer larger than MAX_BROKER_FRAME_BYTES. probe_answer then returns
// InvalidData with a fixed message instead of bytes.
TEST(IdentityProbe, AnswerAboveTheFrameCapIsRefused) {
    DaemonIdentity huge = identity();
    huge.exe_path = std::string(MAX_BROKER_FRAME_BYTES, 'x');
    const auto answer = probe_answer(probe_request(), test_nonce(), huge);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(answer.error().message(), "BackendHandle probe response exceeds frame cap");
}

// A connected pair: the test plays the prober on `peer`.
struct Connection {
    // `daemon` is the end answer_identity_probe reads from and writes to; `peer` is the prober.
    platform::UniqueFd daemon, peer;
    Connection() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        daemon = platform::UniqueFd(fds[0]);
        peer = platform::UniqueFd(fds[1]);
    }
    // Only a body is sent, with no header; `announced` is passed as the body length to read and
    // may exceed what body_sent holds. The bytes are written before the call, so they are already
    // buffered.
    std::expected<void, IoError> serve(const Bytes& body_sent, std::uint32_t announced) {
        platform::PipeStream prober(peer.get());
        EXPECT_TRUE(write_all(prober, body_sent));
        platform::PipeStream stream(daemon.get());
        EXPECT_TRUE(stream.set_non_blocking(true));
        // 200 ms bounds the wait when fewer than `announced` bytes arrive.
        return answer_identity_probe(stream, announced, identity(), Clock::now() + 200ms);
    }
    Bytes received() {
        platform::PipeStream prober(peer.get());
        EXPECT_TRUE(prober.set_non_blocking(true));
        // 4096 bytes is more than the answers here. One non-blocking read_some takes whatever is
        // ready, and an error such as WouldBlock gives an empty result.
        Bytes out(4096);
        const auto n = prober.read_some(out);
        out.resize(n ? *n : 0);
        return out;
    }
};

// The good case compares what the daemon wrote with probe_answer for the same request, so serving
// must send exactly that answer. Each failing case must leave the prober with no bytes at all.
TEST(IdentityProbe, ServingReadsChecksAndAnswersOrWritesNothing) {
    const Bytes good = encode_to_vec(probe_request());
    {
        Connection c;
        ASSERT_TRUE(c.serve(good, static_cast<std::uint32_t>(good.size())));
        const Bytes got = c.received();
        EXPECT_EQ(got, probe_answer(probe_request(), test_nonce(), identity()).value());
    }
    wire::Frame short_nonce = probe_request();
    short_nonce.mutable_payload()->pop_back();
    const Bytes short_body = encode_to_vec(short_nonce);
    struct Case {
        const char* name;
        Bytes body;
        std::uint32_t announced;
        IoErrorKind kind;
    };
    // An empty body yields InvalidData, not a read error. A body one byte short of its announced
    // length can only end at the deadline, hence TimedOut.
    const Case cases[] = {
        {"31-byte nonce", short_body, static_cast<std::uint32_t>(short_body.size()), IoErrorKind::InvalidData},
        {"not a Frame", {0x22, 0x05}, 2, IoErrorKind::InvalidData},
        {"empty body", {}, 0, IoErrorKind::InvalidData},
        {"body never completes", Bytes(good.begin(), good.end() - 1), static_cast<std::uint32_t>(good.size()),
         IoErrorKind::TimedOut},
    };
    for (const auto& c : cases) {
        Connection conn;
        const auto served = conn.serve(c.body, c.announced);
        ASSERT_FALSE(served) << c.name;
        EXPECT_EQ(served.error().kind(), c.kind) << c.name << ": " << served.error().display();
        EXPECT_TRUE(conn.received().empty()) << c.name;
    }
}

// Closing the prober after its request makes the daemon's answer hit a closed socket. The call
// must return BrokenPipe, and the process continuing shows that no SIGPIPE ended it.
TEST(IdentityProbe, ProberGoneBeforeTheAnswerIsAnErrorNotASignal) {
    const Bytes good = encode_to_vec(probe_request());
    Connection c;
    platform::PipeStream prober(c.peer.get());
    ASSERT_TRUE(write_all(prober, good));
    c.peer.reset();
    platform::PipeStream stream(c.daemon.get());
    ASSERT_TRUE(stream.set_non_blocking(true));
    const auto served = answer_identity_probe(stream, static_cast<std::uint32_t>(good.size()), identity(),
                                              Clock::now() + 200ms);
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().kind(), IoErrorKind::BrokenPipe);
}

}  // namespace
}  // namespace tarvek::broker
