// The endpoint probe: the local process check, and the exchange against a
// stand-in daemon whose answers the tests shape.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "broker/broker_pipe_name.hpp"
#include "broker/endpoint_probe.hpp"
#include "broker/frame.hpp"
#include "platform/process.hpp"
#include "support/pipe_listeners.hpp"

namespace tarvek::broker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The tag plus this process's pid keeps pipe names apart between tests and between concurrent test
// runs.
std::string bare(std::string_view tag) {
    return "tarvek-probe-test-" + std::string(tag) + "-" + std::to_string(::getpid());
}
// The full name is what a listener binds to. The probe and the endpoint use only the bare part.
std::string full(std::string_view tag) { return std::string(PIPE_NAMESPACE) + bare(tag); }

// The identity this test process has when it serves the pipe `tag`.
DaemonIdentity own_identity(std::string_view tag) {
    DaemonIdentity id;
    id.pid = platform::current_pid();
    id.exe_path = *platform::current_exe();
    // The real digest of the running executable is used, so the local process checks in
    // verify_daemon_process pass for this process.
    id.exe_sha256 = *hash_executable(id.exe_path);
    id.ipc_endpoint = Endpoint{"", bare(tag)};
    id.boot_id = HostIdentity::current().boot_id;
    // An arbitrary start time, since identity matching ignores it, as the "other start time" probe
    // case also shows.
    id.started_at_unix_ms = 1234;
    id.idle_timeout_secs = 1800;
    return id;
}

// A frame is the byte 0x01, then the body length as four little-endian bytes, then the body. A
// 300-byte body gets the length bytes 2C 01 00 00.
std::string framed(const wire::Frame& frame) {
    const auto body = frame.SerializeAsString();
    std::string out(1, '\x01');
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<char>(body.size() >> s));
    return out + body;
}

// The answer a daemon with `identity` gives to `request`.
wire::Frame answer_for(const wire::Frame& request, const DaemonIdentity& identity) {
    wire::Frame reply;
    reply.set_envelope_version(1);
    reply.set_kind(1);
    reply.set_payload_protocol(ENDPOINT_PROBE_PROTOCOL);
    reply.set_request_id(request.request_id());
    // The payload echoes the request payload (the nonce) and then appends the serialized identity.
    // The probe expects exactly this layout.
    reply.set_payload(request.payload() + identity.to_daemon_process().SerializeAsString());
    return reply;
}

// Listens on `tag`, reads one probe per connection and writes what `answer`
// makes of it (nothing when it returns an empty string).
class ProbeResponder {
public:
    // If the listener cannot be created, no thread starts and ok() reports false.
    ProbeResponder(std::string_view tag, std::function<std::string(const wire::Frame&)> answer)
        : answer_(std::move(answer)) {
        auto listener = platform::create_pipe_listener(full(tag));
        if (!listener) return;
        listener_ = std::move(*listener);
        thread_ = std::thread([this] { serve(); });
    }
    // Setting stop_ before the join lets serve exit within one 20 ms poll.
    ~ProbeResponder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return listener_.valid(); }

private:
    // Polling with a 20 ms timeout rechecks stop_ even when no client connects.
    void serve() {
        while (!stop_) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            platform::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            std::string header(5, '\0');
            // The first header byte is ignored and the next four are read as the little-endian
            // body length. A short read drops the connection without any reply.
            if (::recv(conn.get(), header.data(), 5, MSG_WAITALL) != 5) continue;
            std::uint32_t n = 0;
            for (int i = 0; i < 4; ++i) n |= std::uint32_t{static_cast<std::uint8_t>(header[1 + i])} << (8 * i);
            std::string body(n, '\0');
            if (::recv(conn.get(), body.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) continue;
            wire::Frame request;
            request.ParseFromString(body);
            // An empty answer sends nothing. The connection is still held, so the client waits
            // instead of seeing the stream close.
            const auto answer = answer_(request);
            ::send(conn.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
            // Held connections stay open until the responder is destroyed, so a reply is never
            // followed by an early close.
            held_.push_back(std::move(conn));
        }
    }
    std::function<std::string(const wire::Frame&)> answer_;
    platform::UniqueFd listener_;
    std::atomic<bool> stop_{false};
    std::vector<platform::UniqueFd> held_;
    std::thread thread_;
};

// The request id is the nonce's first eight bytes read little-endian. The bytes 01 to 08 therefore
// give 0x0807060504030201.
TEST(EndpointProbe, RequestCarriesTheNonceAndItsFirstEightBytesAsId) {
    ProbeNonce nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i + 1);
    const auto frame = probe_request(nonce);
    const auto bytes = frame.SerializeAsString();
    const std::string expected = std::string("\x08\x01\x18\xB2\xE4\x02\x22\x20", 8) +
                                 std::string(nonce.begin(), nonce.end()) + "\x28\x81\x84\x8c\xa0\xd0\xc0\xc1\x83\x08";
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(frame.request_id(), 0x0807060504030201u);
    // The first eight bytes are zero, so the id is zero and is left out of the encoding. Only the
    // byte at index 8 is set.
    ProbeNonce zero_id{};
    zero_id[8] = 9;
    EXPECT_EQ(probe_request(zero_id).SerializeAsString().size(), 40u);  // no request_id field
}

// The cases are checked in order. "request id before encoding" breaks both the id and the encoding
// and expects the id error, which shows the id is checked first.
TEST(EndpointProbe, AcceptsTheExpectedDaemonAndChecksEachAnswerInOrder) {
    const auto expected = own_identity("answers");
    using Mutate = std::function<void(wire::Frame&, DaemonIdentity&)>;
    const struct {
        const char* name;
        Mutate mutate;
        const char* debug;  // nullptr: success
    } cases[] = {
        {"as expected", [](wire::Frame&, DaemonIdentity&) {}, nullptr},
        {"other start time and idle limit",
         [](wire::Frame&, DaemonIdentity& id) {
             id.started_at_unix_ms = 99;
             id.idle_timeout_secs.reset();
         },
         nullptr},
        {"version", [](wire::Frame& f, DaemonIdentity&) { f.set_envelope_version(2); },
         "Protocol(\"envelope_version is not v1\")"},
        {"kind", [](wire::Frame& f, DaemonIdentity&) { f.set_kind(2); }, "Protocol(\"kind is not RESPONSE\")"},
        {"protocol", [](wire::Frame& f, DaemonIdentity&) { f.set_payload_protocol(0); },
         "Protocol(\"payload_protocol is not endpoint probe\")"},
        {"request id before encoding",
         [](wire::Frame& f, DaemonIdentity&) {
             f.set_request_id(f.request_id() + 1);
             f.set_payload_encoding(1);
         },
         "Protocol(\"request_id does not match endpoint probe request\")"},
        {"compressed", [](wire::Frame& f, DaemonIdentity&) { f.set_payload_encoding(1); },
         "Protocol(\"payload is compressed\")"},
        {"short", [](wire::Frame& f, DaemonIdentity&) { f.set_payload(f.payload().substr(0, 31)); },
         "Protocol(\"payload shorter than nonce\")"},
        {"nonce",
         [](wire::Frame& f, DaemonIdentity&) {
             auto p = f.payload();
             p[0] = static_cast<char>(p[0] ^ 1);
             f.set_payload(p);
         },
         "Protocol(\"nonce does not match endpoint probe request\")"},
        {"only the nonce", [](wire::Frame& f, DaemonIdentity&) { f.set_payload(f.payload().substr(0, 32)); },
         "InvalidIdentity("},
        {"undecodable identity", [](wire::Frame& f, DaemonIdentity&) { f.set_payload(f.payload().substr(0, 32) + "\x0a\x05"); },
         "DecodeProcess("},
        {"boot id", [](wire::Frame&, DaemonIdentity& id) { id.boot_id = "windows-boot-1"; },
         "IdentityMismatch(\"boot_id\")"},
        {"pid and boot id",
         [](wire::Frame&, DaemonIdentity& id) {
             id.pid += 1;
             id.boot_id = "windows-boot-1";
         },
         "IdentityMismatch(\"pid\")"},
    };
    for (const auto& c : cases) {
        // A new responder is created per case on the same name. The previous one has already been
        // destroyed, which frees the name.
        ProbeResponder responder("answers", [&](const wire::Frame& request) {
            auto reported = expected;
            wire::Frame scratch;
            // The mutation is applied to a throwaway frame only to change the reported identity.
            // The second call edits the real reply, and its identity edits then come too late to
            // matter.
            c.mutate(scratch, reported);  // the identity it reports
            auto probe_answer = answer_for(request, reported);
            c.mutate(probe_answer, reported);  // the envelope and payload
            return framed(probe_answer);
        });
        ASSERT_TRUE(responder.ok());
        const auto result = run_endpoint_probe(expected.ipc_endpoint, expected, PROBE_DEADLINE);
        if (c.debug == nullptr) {
            EXPECT_TRUE(result) << c.name << ": " << result.error().debug();
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_TRUE(result.error().debug().starts_with(c.debug)) << c.name << ": " << result.error().debug();
        }
    }
}

// An empty identity after the nonce fails conversion on the missing endpoint, the first check
// conversion makes.
TEST(EndpointProbe, AnAnswerOfOnlyTheNonceLacksTheEndpoint) {
    const auto expected = own_identity("nonce-only");
    ProbeResponder responder("nonce-only", [](const wire::Frame& request) {
        wire::Frame reply;
        reply.set_envelope_version(1);
        reply.set_kind(1);
        reply.set_payload_protocol(ENDPOINT_PROBE_PROTOCOL);
        reply.set_request_id(request.request_id());
        reply.set_payload(request.payload());
        return framed(reply);
    });
    const auto result = run_endpoint_probe(expected.ipc_endpoint, expected, PROBE_DEADLINE);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "daemon process is missing ipc_endpoint");
}

TEST(EndpointProbe, ListenersThatNeverAnswerOrNeverConnectCostTheDeadline) {
    const auto expected = own_identity("silent");
    {
        // The silent listener never answers, so the probe spends the full deadline and reports a
        // framing timeout. The 10 s bound catches a probe that ignores its deadline.
        test::SilentListener silent(full("silent"));
        ASSERT_TRUE(silent.ok());
        const auto started = Clock::now();
        const auto result = run_endpoint_probe(expected.ipc_endpoint, expected, PROBE_DEADLINE);
        const auto took = Clock::now() - started;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().debug(), "Framing(TimedOut)");
        EXPECT_GE(took, PROBE_DEADLINE);
        EXPECT_LT(took, 10s);
    }
    auto busy = own_identity("busy");
    // When the backlog is full, the connect never completes. That failure is reported separately,
    // naming the bare endpoint.
    test::FullBacklogListener full_queue(full("busy"));
    ASSERT_TRUE(full_queue.ok());
    const auto result = run_endpoint_probe(busy.ipc_endpoint, busy, PROBE_DEADLINE);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "backend endpoint probe connect timed out after the probe deadline (endpoint " + bare("busy") +
                  "): the listener exists but never completed the connection");
}

TEST(EndpointProbe, APipeServedByAnotherProcessIsNotTheDaemon) {
    // A process of the same user squats the name and would answer anything.
    const auto expected = own_identity("squatted");
    // This name embeds the parent's pid, so the child must compute it before forking in order to
    // bind the same name.
    const auto name = full("squatted");  // before the fork: the name holds the pid
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t squatter = ::fork();
    // The child binds the name, reports '1' or '0' through the pipe and then stays alive until it
    // is killed.
    if (squatter == 0) {
        auto listener = platform::create_pipe_listener(name);
        char ok = listener ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    const auto result = run_endpoint_probe(expected.ipc_endpoint, expected, PROBE_DEADLINE);
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_FALSE(result);
    // The probe refuses the connection because the server is a different process, and the refusal
    // names the squatter's pid.
    const auto* connect = result.error().get<ProbeError::Connect>();
    ASSERT_NE(connect, nullptr) << result.error().debug();
    EXPECT_EQ(connect->error.kind(), IoErrorKind::ConnectionRefused);
    EXPECT_NE(connect->error.message().find(std::to_string(squatter)), std::string::npos) << connect->error.debug();
}

TEST(EndpointProbe, PipeNamesThatCannotBeOpened) {
    auto expected = own_identity("x");
    // An empty path and a path with an embedded NUL are both rejected before any connect is
    // attempted.
    expected.ipc_endpoint.path = "";
    auto result = run_endpoint_probe(expected.ipc_endpoint, expected, PROBE_DEADLINE);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "backend endpoint path is empty");
    expected.ipc_endpoint.path = std::string("a\0b", 3);
    result = run_endpoint_probe(expected.ipc_endpoint, expected, PROBE_DEADLINE);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().debug(), "InvalidPipeName");
}

TEST(EndpointProbe, LocalProcessChecks) {
    const auto own = own_identity("local");
    // The pid of a child that has already been waited on no longer names a running process.
    auto dead = platform::Child::spawn({"/bin/true", {}, {}});
    ASSERT_TRUE(dead);
    const auto dead_pid = dead->pid();
    ASSERT_TRUE(dead->wait());
    const struct {
        const char* name;
        std::function<void(DaemonIdentity&)> mutate;
        const char* debug;
    } cases[] = {
        {"own process", [](DaemonIdentity&) {}, nullptr},
        {"empty boot id", [](DaemonIdentity& id) { id.boot_id.clear(); }, nullptr},
        {"pid 0", [](DaemonIdentity& id) { id.pid = 0; }, "InvalidPid"},
        {"boot id", [](DaemonIdentity& id) { id.boot_id = "windows-boot-7"; }, "BootIdMismatch"},
        {"dead", [&](DaemonIdentity& id) { id.pid = dead_pid; }, "ProcessNotRunning"},
        {"other image", [](DaemonIdentity& id) { id.exe_path = "/bin/true"; }, "ExePathMismatch"},
        {"other digest", [](DaemonIdentity& id) { id.exe_sha256[0] ^= 1; }, "ExeSha256Mismatch"},
    };
    for (const auto& c : cases) {
        auto expected = own;
        c.mutate(expected);
        const auto verified = verify_daemon_process(expected);
        if (c.debug == nullptr) {
            ASSERT_TRUE(verified) << c.name << ": " << verified.error().debug();
            EXPECT_EQ(verified->pid, own.pid);
        } else {
            ASSERT_FALSE(verified) << c.name;
            EXPECT_TRUE(verified.error().debug().starts_with(c.debug)) << c.name << ": " << verified.error().debug();
        }
    }
}

// The endpoint is compared first, then the local process, then the pipe. Without a responder the
// probe fails at connect. Once the responder serves the real identity, the probe succeeds.
TEST(EndpointProbe, ProbeEndpointChecksTheEndpointFirstThenTheProcessThenThePipe) {
    const auto expected = own_identity("whole");
    auto other = expected.ipc_endpoint;
    other.path += "x";
    EXPECT_EQ(probe_endpoint(other, expected).error().debug(), "EndpointMismatch");
    auto zero = expected;
    zero.pid = 0;
    EXPECT_EQ(probe_endpoint(zero.ipc_endpoint, zero).error().debug(), "ProcessCheck(InvalidPid)");
    EXPECT_TRUE(probe_endpoint(expected.ipc_endpoint, expected).error().debug().starts_with("ProbeFailed(Connect("));
    ProbeResponder responder("whole", [&](const wire::Frame& request) { return framed(answer_for(request, expected)); });
    const auto verified = probe_endpoint(expected.ipc_endpoint, expected);
    ASSERT_TRUE(verified) << verified.error().debug();
    EXPECT_EQ(verified->pid, expected.pid);
}

}  // namespace
}  // namespace tarvek::broker
