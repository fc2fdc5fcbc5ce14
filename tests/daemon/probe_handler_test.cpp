// End-to-end: identity probes of the real daemon binary over its pipe, by a
// prober written here.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/bytes.hpp"
#include "base/digest.hpp"
#include "broker/daemon_identity.hpp"
#include "broker/frame.hpp"
#include "broker/frame_reader.hpp"
#include "broker/identity_probe.hpp"
#include "broker/messages.hpp"
#include "platform/files.hpp"
#include "platform/named_pipe.hpp"
#include "support/daemon_client.hpp"

namespace tarvek::test {
namespace {

using namespace std::chrono_literals;
namespace bw = broker::wire;

// Byte i of the nonce is seed + 3·i, truncated to 8 bits; seed 0x11 gives 0x11, 0x14, 0x17 and so
// on. The first byte equals the seed, so the seeds used below give different nonces.
broker::ProbeNonce make_nonce(std::uint8_t seed) {
    broker::ProbeNonce nonce;
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(seed + i * 3);
    return nonce;
}

// Builds a version-1 probe whose payload is the raw nonce and whose request id is load_u64 of the
// nonce's first eight bytes. Kind and payload encoding keep their defaults, which the
// malformed-probe cases below change one at a time.
bw::Frame probe_request(const broker::ProbeNonce& nonce) {
    bw::Frame frame;
    frame.set_envelope_version(1);
    frame.set_payload_protocol(broker::ENDPOINT_PROBE_PROTOCOL);
    frame.set_payload(std::string(nonce.begin(), nonce.end()));
    frame.set_request_id(load_u64(nonce.data()));
    return frame;
}

// Sends `frame` as one buffer and reads the answer frame by the deadline, the
// way a prober does: a non-blocking stream and the deadline reader.
std::expected<bw::Frame, std::string> probe(const std::string& pipe_path, const bw::Frame& frame) {
    // Connects with a 2 s timeout and turns each failure into a string, so a failing assertion can
    // print why the probe went wrong.
    auto client = platform::PipeClient::connect(pipe_path, 2s);
    if (!client) return std::unexpected(client.error().display());
    auto stream = client->stream();
    // Encoding is expected to succeed for these frames; value() would throw and fail the test
    // otherwise.
    const auto bytes = broker::encode_framed(frame).value();
    if (!client->write_all(bytes, 2s)) return std::unexpected("write failed");
    // Switched to non-blocking only after write_all, so the write keeps its own 2 s limit and the
    // read is bounded solely by read_frame_until's 5 s deadline.
    if (!stream.set_non_blocking(true)) return std::unexpected("non-blocking mode");
    const auto body = broker::read_frame_until(stream, std::chrono::steady_clock::now() + 5s);
    if (!body) return std::unexpected(body.error().debug());
    // read_frame_until yields just the frame body; decode_frame parses it into the answer returned
    // to the test.
    const auto answer = broker::decode_frame(*body);
    if (!answer) return std::unexpected(answer.error().display());
    return *answer;
}

// The pid file's two whitespace-separated fields, in file order: the process id, then the
// executable path.
struct PidFile {
    std::uint32_t pid = 0;
    std::string exe_path;
};

// Reads with operator>>, so a missing or unparsable field leaves pid at 0 or exe_path empty, and
// the comparisons below then fail.
PidFile read_pid_file(const DaemonUnderTest& daemon) {
    std::istringstream lines(read_text_file(daemon.pid_file()));
    PidFile out;
    lines >> out.pid >> out.exe_path;
    return out;
}

// Drops the 9-character "\\.\pipe\" prefix, leaving the form the identity reports as its endpoint
// name. EXPECT rather than ASSERT because the function returns a value; without the prefix the
// first 9 characters are still cut.
std::string bare_pipe_name(const DaemonUnderTest& daemon) {
    const std::string prefix = "\\\\.\\pipe\\";
    EXPECT_TRUE(daemon.pipe_path().starts_with(prefix));
    return daemon.pipe_path().substr(prefix.size());
}

TEST(IdentityProbe, RunningDaemonAnswersWithItsIdentity) {
    DaemonUnderTest daemon({"--idle-timeout-secs", "0"});  // no idle exit: no idle limit in the identity
    ASSERT_TRUE(daemon.wait_for_pipe());
    // The pid file is awaited as well as the pipe, because its contents are compared with the
    // probe answer.
    ASSERT_TRUE(daemon.wait_for_pid_file());
    const PidFile pid_file = read_pid_file(daemon);

    const auto nonce = make_nonce(0x11);
    bw::Frame request = probe_request(nonce);
    // Trace fields are set only to check that the daemon echoes them unchanged in its answer.
    request.set_traceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    request.set_tracestate("vendor=x");
    const auto answer = probe(daemon.pipe_path(), request);
    ASSERT_TRUE(answer) << answer.error();

    // A well-formed answer is a version-1 response on the probe protocol with no payload encoding
    // and no deadline, echoing the request id.
    EXPECT_EQ(answer->envelope_version(), 1u);
    EXPECT_EQ(answer->kind(), broker::FRAME_KIND_RESPONSE);
    EXPECT_EQ(answer->payload_protocol(), broker::ENDPOINT_PROBE_PROTOCOL);
    EXPECT_EQ(answer->payload_encoding(), 0);
    EXPECT_EQ(answer->deadline_unix_ms(), 0u);
    EXPECT_EQ(answer->request_id(), request.request_id());
    EXPECT_EQ(answer->traceparent(), request.traceparent());
    EXPECT_EQ(answer->tracestate(), request.tracestate());

    // Payload layout: the 32-byte nonce echoed back, then the encoded daemon process record.
    // ASSERT_GT makes sure something follows the nonce.
    const auto payload = as_bytes(answer->payload());
    ASSERT_GT(payload.size(), 32u);
    EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), payload.begin()));
    const auto process = broker::decode_daemon_process(payload.subspan(32));
    ASSERT_TRUE(process) << process.error().display();
    EXPECT_FALSE(process->has_idle_timeout_secs());
    const auto identity = broker::daemon_process_to_identity(*process);
    ASSERT_TRUE(identity) << identity.error().display();

    EXPECT_EQ(identity->pid, pid_file.pid);
    EXPECT_EQ(identity->pid, static_cast<std::uint32_t>(daemon.process().pid()));
    EXPECT_EQ(identity->exe_path, pid_file.exe_path);
    // Reads the canonical daemon binary with a 1 GiB cap (1u << 30 = 1,073,741,824 bytes), so the
    // reported digest must be that of the file the daemon runs from.
    const auto exe = platform::read_file(std::filesystem::canonical(daemon_binary()).string(), 1u << 30).value();
    EXPECT_EQ(identity->exe_sha256, sha256(as_bytes(exe)));
    // The endpoint's first field is empty and its second is the bare pipe name.
    EXPECT_EQ(identity->ipc_endpoint, (broker::Endpoint{"", bare_pipe_name(daemon)}));
    EXPECT_TRUE(identity->boot_id.starts_with("windows-boot-"));
    EXPECT_GT(identity->started_at_unix_ms, 0u);

    // What a prober expects from the pid file matches the answer.
    broker::DaemonIdentity expected;
    expected.pid = pid_file.pid;
    expected.exe_path = pid_file.exe_path;
    // Hashed from the path in the pid file, independently of the binary path used above.
    expected.exe_sha256 = broker::hash_executable(pid_file.exe_path).value();
    expected.ipc_endpoint = broker::Endpoint{"", bare_pipe_name(daemon)};
    // The boot id can only be taken from the answer. started_at_unix_ms is left at its default, so
    // the match here passes without it.
    expected.boot_id = identity->boot_id;
    EXPECT_TRUE(broker::DaemonIdentity::matches(expected, *identity));

    // A probe is no request.
    const auto status = query_status(daemon.pipe_path());
    ASSERT_TRUE(status);
    // The count is 1: the status query counts itself, as in the server tests, and the probe is not
    // counted.
    EXPECT_EQ(status->requests_served(), 1u);
}

// With an idle limit of 1800 s the process record carries the field and its value, unlike the 0
// case above.
TEST(IdentityProbe, IdleLimitTravelsWhenTheDaemonHasOne) {
    DaemonUnderTest daemon({"--idle-timeout-secs", "1800"});
    ASSERT_TRUE(daemon.wait_for_pipe());
    const auto answer = probe(daemon.pipe_path(), probe_request(make_nonce(1)));
    ASSERT_TRUE(answer) << answer.error();
    // subspan(32) skips the echoed nonce; value() throws if the record does not decode.
    const auto process = broker::decode_daemon_process(as_bytes(answer->payload()).subspan(32)).value();
    ASSERT_TRUE(process.has_idle_timeout_secs());
    EXPECT_EQ(process.idle_timeout_secs(), 1800u);
}

// Each case breaks one field of an otherwise valid probe. The daemon must close the connection
// without writing anything, and none of them may add to the served count.
TEST(IdentityProbe, MalformedProbesAreClosedWithoutAByteAndNotCounted) {
    DaemonUnderTest daemon;
    ASSERT_TRUE(daemon.wait_for_pipe());
    const auto nonce = make_nonce(7);
    struct Case {
        const char* name;
        // A plain function pointer, which the capture-free lambdas below convert to.
        void (*change)(bw::Frame&);
    };
    const Case cases[] = {
        {"31-byte nonce", [](bw::Frame& f) { f.mutable_payload()->pop_back(); }},
        {"kind RESPONSE", [](bw::Frame& f) { f.set_kind(broker::FRAME_KIND_RESPONSE); }},
        {"protocol 0", [](bw::Frame& f) { f.set_payload_protocol(0); }},
        {"compressed", [](bw::Frame& f) { f.set_payload_encoding(1); }},
        {"version 2", [](bw::Frame& f) { f.set_envelope_version(2); }},
    };
    for (const auto& c : cases) {
        bw::Frame frame = probe_request(nonce);
        c.change(frame);
        // talk returns everything read until the daemon closes. A successful but empty result
        // means the connection was closed without a reply.
        const auto reply = talk(daemon.pipe_path(), broker::encode_framed(frame).value());
        ASSERT_TRUE(reply) << c.name;
        EXPECT_TRUE(reply->empty()) << c.name;
    }
    // Bytes that are no Frame, and a body that never comes (closed after the
    // deadline the daemon gives a probe).
    for (const Bytes& raw : {Bytes{0x01, 0x02, 0x00, 0x00, 0x00, 0x22, 0x05}, Bytes{0x01, 0x20, 0x00, 0x00, 0x00}}) {
        auto client = platform::PipeClient::connect(daemon.pipe_path(), 2s);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->write_all(raw, 2s));
        // A successful, empty read_to_end means the daemon closed the connection having written
        // nothing.
        const auto reply = client->read_to_end(5s);
        ASSERT_TRUE(reply) << reply.error().display();
        EXPECT_TRUE(reply->empty());
    }
    const auto status = query_status(daemon.pipe_path());
    ASSERT_TRUE(status);
    // Only this status query is counted.
    EXPECT_EQ(status->requests_served(), 1u);
}

TEST(IdentityProbe, ProbersThatLeaveBeforeTheAnswerHarmNothing) {
    DaemonUnderTest daemon;
    ASSERT_TRUE(daemon.wait_for_pipe());
    const auto bytes = broker::encode_framed(probe_request(make_nonce(3))).value();
    // Each client is destroyed at the end of its iteration, right after writing, so the daemon
    // answers a peer that is already gone.
    for (int i = 0; i < 50; ++i) {
        auto client = platform::PipeClient::connect(daemon.pipe_path(), 2s);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->write_all(bytes, 2s));
    }  // each closes before reading the answer
    // The daemon lives on (a write to a closed prober raises no SIGPIPE) and
    // still answers probes and requests.
    EXPECT_TRUE(probe(daemon.pipe_path(), probe_request(make_nonce(4))));
    // The later probe and this status query both succeed; only the status query is counted, so the
    // 50 abandoned probes added nothing.
    const auto status = query_status(daemon.pipe_path());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->requests_served(), 1u);
    // The process is still running after answering the closed probers.
    EXPECT_TRUE(daemon.process().running());
}

}  // namespace
}  // namespace tarvek::test
