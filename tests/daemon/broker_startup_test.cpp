// End-to-end: the already-running check of the real daemon binary through
// the identity probe and the broker. Each test has its own cache directory;
// every test here lets the daemon look for the broker, so each holds the lock
// on the user's broker pipe name. Any other daemon of the user may ask the
// broker double (or the backend it names) meanwhile, so the tests count and
// read only the connections of the daemon they started, by its pid.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "broker.pb.h"
#include "broker/control_plane_client.hpp"
#include "broker/daemon_identity.hpp"
#include "broker/probe_exchange.hpp"
#include "cache_lib/cache_paths.hpp"
#include "platform/named_pipe.hpp"
#include "platform/process.hpp"
#include "support/broker_double.hpp"
#include "support/daemon_client.hpp"
#include "support/pipe_listeners.hpp"

namespace tarvek::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A cache directory and the environment of daemons started for it, with the
// broker in use unless `disable` is given.
struct StartupDir {
    TempDir dir;
    std::string cache() const { return dir.path() + "/cache"; }
    std::string daemon_dir() const { return cache() + "/tarvek-daemon"; }
    std::string pid_file() const { return daemon_dir() + "/daemon.pid"; }
    std::string pipe_name() const { return endpoint_name(std::string("tester"), cache()); }
    std::string pipe() const { return tarvek::pipe_path(pipe_name()); }
    Environment env(std::optional<std::string> disable = std::nullopt) const {
        auto env = current_environment();
        env["TARVEK_CACHE_DIR"] = dir.path();
        env["USERNAME"] = "tester";
        env.erase("PELLARD_DISABLE");
        if (disable) env["PELLARD_DISABLE"] = *disable;
        return env;
    }
    void write_pid_file(std::uint32_t pid, const std::string& exe) const {
        std::filesystem::create_directories(daemon_dir());
        std::ofstream(pid_file()) << pid << "\n" << exe << "\n";
    }
};

std::string daemon_exe() { return std::filesystem::canonical(daemon_binary()).string(); }

std::string already_running(std::uint32_t pid) {
    return "tarvek-daemon already running (pid=" + std::to_string(pid) + ")\n";
}

// Whether the pid file names `pid` (the daemon of that pid got as far as
// announcing itself).
bool pid_file_names(const StartupDir& dir, std::uint32_t pid) {
    return read_text_file(dir.pid_file()).starts_with(std::to_string(pid) + "\n");
}

// Starts a daemon that serves `dir` with the broker switched off, and waits
// for its pipe.
std::unique_ptr<ChildProcess> start_live_daemon(const StartupDir& dir) {
    auto daemon = std::make_unique<ChildProcess>(daemon_binary(), std::vector<std::string>{}, dir.env("1"));
    EXPECT_TRUE(wait_for_pipe(dir.pipe()));
    return daemon;
}

void stop(ChildProcess& daemon) {
    daemon.send_signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20s).exit_code, 0);
}

// A second daemon for `dir`: its pid, and its result when it exits by itself
// within 30 s.
struct SecondDaemon {
    std::uint32_t pid;
    ProcessResult result;
};

SecondDaemon start_second(const StartupDir& dir, std::optional<std::string> disable = std::nullopt) {
    ChildProcess daemon(daemon_binary(), {}, dir.env(std::move(disable)));
    const auto pid = static_cast<std::uint32_t>(daemon.pid());
    return {pid, daemon.wait(30s)};
}

TEST(BrokerStartup, ASecondDaemonFindsTheFirstThroughTheProbe) {
    BrokerNameLock lock;  // and no broker listening
    StartupDir dir;
    auto first = start_live_daemon(dir);
    const auto pid_file = read_text_file(dir.pid_file());
    const auto second = start_second(dir).result;
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.err, already_running(static_cast<std::uint32_t>(first->pid())));
    EXPECT_EQ(read_text_file(dir.pid_file()), pid_file);
    stop(*first);
}

// Starts a daemon on `dir` whose pid file holds something stale; it must
// start, announce itself and stop cleanly. Returns the daemon's pid.
std::uint32_t expect_start_despite(const StartupDir& dir, const char* what) {
    ChildProcess daemon(daemon_binary(), {}, dir.env());
    const auto pid = static_cast<std::uint32_t>(daemon.pid());
    EXPECT_TRUE(wait_until([&] { return pid_file_names(dir, pid); })) << what;
    stop(daemon);
    return pid;
}

TEST(BrokerStartup, StalePidFilesLetTheDaemonStart) {
    BrokerNameLock lock;
    auto dead = platform::Child::spawn({"/bin/true", {}, {}});
    ASSERT_TRUE(dead);
    const auto dead_pid = dead->pid();
    ASSERT_TRUE(dead->wait());
    auto other_image = platform::Child::spawn({"/bin/sleep", {"30"}, {}});
    ASSERT_TRUE(other_image);
    const std::pair<std::uint32_t, const char*> stale[] = {
        {dead_pid, "dead pid"}, {0, "pid 0"}, {other_image->pid(), "another image"}};
    for (const auto& [pid, what] : stale) {
        StartupDir dir;
        dir.write_pid_file(pid, daemon_exe());
        expect_start_despite(dir, what);
    }
    ASSERT_TRUE(other_image->kill());
    ASSERT_TRUE(other_image->wait());
}

TEST(BrokerStartup, ADaemonWhoseExecutableWasReplacedIsNotTakenForLive) {
    BrokerNameLock lock;
    StartupDir dir;
    const auto exe = dir.dir.path() + "/tarvek-daemon";
    std::filesystem::copy_file(daemon_binary(), exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    ChildProcess first(exe, {}, dir.env("1"));
    ASSERT_TRUE(wait_for_pipe(dir.pipe()));
    // An upgrade renames a new build over the old one.
    std::filesystem::copy_file(daemon_binary(), exe + ".new");
    std::ofstream(exe + ".new", std::ios::app) << "upgrade";
    std::filesystem::rename(exe + ".new", exe);
    expect_start_despite(dir, "replaced executable");
    stop(first);
}

TEST(BrokerStartup, AListenerThatNeverAnswersCostsTheProbeDeadlineThenStartUpGoesOn) {
    BrokerNameLock lock;
    StartupDir dir;
    // The pid file names this test process, which holds the daemon's pipe
    // name and never answers: the local check passes, the probe times out.
    dir.write_pid_file(platform::current_pid(), *platform::current_exe());
    SilentListener silent(dir.pipe());
    ASSERT_TRUE(silent.ok());
    const auto started = Clock::now();
    ChildProcess daemon(daemon_binary(), {}, dir.env());
    ASSERT_TRUE(wait_until([&] { return pid_file_names(dir, static_cast<std::uint32_t>(daemon.pid())); }));
    EXPECT_GE(Clock::now() - started, broker::PROBE_DEADLINE);
    EXPECT_GE(silent.accepted(), 1);
    stop(daemon);
}

// Serves the daemon's pipe name from a forked child that answers every probe
// with the identity the pid file leads to expect.
class ImpostorProcess {
public:
    ImpostorProcess(const StartupDir& dir, const broker::DaemonIdentity& claimed) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            serve(dir.pipe(), claimed, ready[1]);
            ::_exit(0);
        }
        ::close(ready[1]);
        char ok = 0;
        ok_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
    }
    ~ImpostorProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }

private:
    static void serve(const std::string& pipe, const broker::DaemonIdentity& claimed, int ready) {
        auto listener = platform::create_pipe_listener(pipe);
        const char ok = listener ? '1' : '0';
        (void)!::write(ready, &ok, 1);
        ::close(ready);
        if (!listener) return;
        for (;;) {
            pollfd p{listener->get(), POLLIN, 0};
            if (::poll(&p, 1, -1) <= 0) continue;
            platform::UniqueFd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
            std::string header(5, '\0');
            if (::recv(conn.get(), header.data(), 5, MSG_WAITALL) != 5) continue;
            std::uint32_t n = 0;
            for (int i = 0; i < 4; ++i) n |= std::uint32_t{static_cast<std::uint8_t>(header[1 + i])} << (8 * i);
            std::string body(n, '\0');
            if (::recv(conn.get(), body.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) continue;
            broker::wire::Frame request, reply;
            request.ParseFromString(body);
            reply.set_envelope_version(1);
            reply.set_kind(1);
            reply.set_payload_protocol(45618);
            reply.set_request_id(request.request_id());
            reply.set_payload(request.payload() + claimed.to_daemon_process().SerializeAsString());
            const auto out = reply.SerializeAsString();
            std::string framed(1, '\x01');
            for (int s = 0; s < 32; s += 8) framed.push_back(static_cast<char>(out.size() >> s));
            framed += out;
            (void)!::send(conn.get(), framed.data(), framed.size(), MSG_NOSIGNAL);
        }
    }
    pid_t pid_ = -1;
    bool ok_ = false;
};

TEST(BrokerStartup, AListenerOfAnotherProcessIsNotTakenForTheDaemon) {
    BrokerNameLock lock;
    StartupDir dir;
    // The pid file names this test process; a child of it holds the pipe
    // name and answers with exactly the identity expected of this process.
    dir.write_pid_file(platform::current_pid(), *platform::current_exe());
    broker::DaemonIdentity claimed;
    claimed.pid = platform::current_pid();
    claimed.exe_path = *platform::current_exe();
    claimed.exe_sha256 = *broker::hash_executable(claimed.exe_path);
    claimed.ipc_endpoint = broker::Endpoint{"", dir.pipe_name()};
    claimed.boot_id = broker::HostIdentity::current().boot_id;
    ImpostorProcess impostor(dir, claimed);
    ASSERT_TRUE(impostor.ok());
    expect_start_despite(dir, "impostor");
}

// ---- with a broker double on the user's broker pipe ----

TEST(BrokerStartup, TheDaemonSendsItsHelloToTheBrokerOfItsUser) {
    BrokerNameLock lock;
    BrokerDouble broker(independent_broker_pipe_path(), {.reply = BrokerReply::Refused, .refusal_code = 2});
    ASSERT_TRUE(broker.ok());
    StartupDir dir;
    ChildProcess daemon(daemon_binary(), {}, dir.env());
    const auto pid = static_cast<std::uint32_t>(daemon.pid());
    ASSERT_TRUE(wait_until([&] { return pid_file_names(dir, pid); }));
    stop(daemon);
    EXPECT_EQ(broker.connections_from(pid), 1);
    const auto received = broker.received_from(pid);
    ASSERT_EQ(received.size(), 1u);
    broker::wire::Frame frame;
    const auto& raw = received[0];
    ASSERT_TRUE(frame.ParseFromArray(raw.data() + 5, static_cast<int>(raw.size() - 5)));
    EXPECT_EQ(frame.envelope_version(), 1u);
    EXPECT_EQ(frame.kind(), 0);
    EXPECT_EQ(frame.payload_protocol(), 0u);
    EXPECT_EQ(frame.request_id(), 1u);
    broker::wire::Hello hello;
    ASSERT_TRUE(hello.ParseFromString(frame.payload()));
    EXPECT_EQ(hello.client_pid(), pid);
    // Byte for byte: everything up to the client pid, the pid, the rest.
    std::string pid_varint;
    for (std::uint32_t v = pid; ; v >>= 7) {
        pid_varint.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
        if (v < 0x80) break;
    }
    EXPECT_EQ(frame.payload(), std::string("\x08\x01\x10\x01\x1A\x0Dtarvek-daemon\x22\x06" "0.7.59\x30\x01\x42\x05hello\x50") +
                                   pid_varint + "\x5A\x07pellard\x62\x05" "4.4.0");
}

TEST(BrokerStartup, TheKillSwitchKeepsTheDaemonAwayFromTheBroker) {
    BrokerNameLock lock;
    BrokerDouble broker(independent_broker_pipe_path(), {.reply = BrokerReply::Silent});
    ASSERT_TRUE(broker.ok());
    for (const char* value : {"1", "0", "", "yes"}) {
        StartupDir dir;
        ChildProcess daemon(daemon_binary(), {}, dir.env(value));
        const auto pid = static_cast<std::uint32_t>(daemon.pid());
        EXPECT_TRUE(wait_until([&] { return pid_file_names(dir, pid); })) << value;
        stop(daemon);
        EXPECT_EQ(broker.connections_from(pid), 0) << value;
    }
}

TEST(BrokerStartup, EveryBrokerAnswerLeavesTheLiveDaemonFound) {
    BrokerNameLock lock;
    StartupDir dir;
    auto first = start_live_daemon(dir);
    const auto first_pid = static_cast<std::uint32_t>(first->pid());
    SilentListener backend(std::string(broker::PIPE_NAMESPACE) + "tarvek-startup-backend-" + std::to_string(::getpid()),
                           OnAccept::Close);
    const std::string backend_name = "tarvek-startup-backend-" + std::to_string(::getpid());
    std::vector<BrokerScript> scripts = {
        {.reply = BrokerReply::Negotiated, .backend_pipe = backend_name},
        {.reply = BrokerReply::Negotiated, .backend_pipe = dir.pipe_name()},  // the daemon's own pipe
        {.reply = BrokerReply::Negotiated},                                   // empty backend_pipe
        {.reply = BrokerReply::EmptyReply},
        {.reply = BrokerReply::BadFramingByte},
        {.reply = BrokerReply::WrongEnvelopeVersion},
        {.reply = BrokerReply::WrongKind},
        {.reply = BrokerReply::WrongProtocol},
        {.reply = BrokerReply::Compressed},
        {.reply = BrokerReply::UndecodableFrame},
        {.reply = BrokerReply::UndecodableReply},
        {.reply = BrokerReply::Silent},
    };
    for (std::int32_t code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 42})
        scripts.push_back({.reply = BrokerReply::Refused, .refusal_code = code});
    for (const auto& script : scripts) {
        BrokerDouble broker(independent_broker_pipe_path(), script);
        ASSERT_TRUE(broker.ok());
        const auto started = Clock::now();
        const auto [second_pid, second] = start_second(dir);
        EXPECT_EQ(second.exit_code, 0) << "signal " << second.signal << (second.timed_out ? ", timed out" : "");
        EXPECT_EQ(second.err, already_running(first_pid)) << static_cast<int>(script.reply);
        EXPECT_EQ(broker.connections_from(second_pid), 1) << static_cast<int>(script.reply);
        // A broker that never answers delays the start by the exchange bound,
        // not for ever.
        EXPECT_LT(Clock::now() - started, 20s);
    }
    stop(*first);
}

TEST(BrokerStartup, ANegotiatingBrokerWithNoDaemonBehindItLetsTheDaemonStart) {
    BrokerNameLock lock;
    StartupDir dir;
    const std::string backend_name = "tarvek-startup-backend-" + std::to_string(::getpid());
    SilentListener backend(std::string(broker::PIPE_NAMESPACE) + backend_name, OnAccept::Close);
    BrokerDouble broker(independent_broker_pipe_path(), {.reply = BrokerReply::Negotiated, .backend_pipe = backend_name});
    ASSERT_TRUE(broker.ok() && backend.ok());
    auto dead = platform::Child::spawn({"/bin/true", {}, {}});
    ASSERT_TRUE(dead);
    const auto dead_pid = dead->pid();
    ASSERT_TRUE(dead->wait());
    dir.write_pid_file(dead_pid, daemon_exe());
    const auto pid = expect_start_despite(dir, "negotiated, stale pid file");
    EXPECT_EQ(broker.connections_from(pid), 1);
    EXPECT_EQ(backend.accepted_from(pid), 1);
}

TEST(BrokerStartup, ASilentBrokerDelaysStartUpByTheExchangeBoundOnly) {
    BrokerNameLock lock;
    BrokerDouble broker(independent_broker_pipe_path(), {.reply = BrokerReply::Silent});
    ASSERT_TRUE(broker.ok());
    StartupDir dir;
    const auto started = Clock::now();
    ChildProcess daemon(daemon_binary(), {}, dir.env());
    const auto pid = static_cast<std::uint32_t>(daemon.pid());
    ASSERT_TRUE(wait_until([&] { return pid_file_names(dir, pid); }));
    EXPECT_GE(Clock::now() - started, broker::BROKER_EXCHANGE_LIMIT);
    EXPECT_EQ(broker.connections_from(pid), 1);
    stop(daemon);
}

}  // namespace
}  // namespace tarvek::test
