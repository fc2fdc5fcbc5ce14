// End-to-end: the real daemon binary with its own cache directory, spoken to
// over its pipe.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cache_lib/cache_paths.hpp"
#include "platform/named_pipe.hpp"
#include "platform/process.hpp"
#include "support/daemon_client.hpp"

namespace tarvek::test {
namespace {

using namespace std::chrono_literals;

// The exact bytes the daemon sends back for a shutdown request; the tests compare the whole reply
// against them rather than decoding it.
const Bytes kAck{2, 0, 0, 0, 5, 0, 0, 0, 0x12, 0};

// The pid file is compared against this canonical form, so a relative or symlinked binary path
// still matches its second line.
std::string daemon_exe() {
    return std::filesystem::canonical(daemon_binary()).string();
}

// Returns an empty string when the log has no lines, so a later ends_with check fails instead of
// indexing an empty vector.
std::string last_event(const DaemonUnderTest& daemon) {
    const auto lines = read_lines(daemon.lifecycle_log());
    return lines.empty() ? "" : lines.back();
}

// Builds the expected end of one lifecycle log line; for example, pid 42 and "spawn" give
// ,"pid":42,"event":"spawn"}. The leading timestamp varies, so the tests match only this suffix.
std::string event_line_tail(pid_t pid, const char* event) {
    return ",\"pid\":" + std::to_string(pid) + ",\"event\":\"" + event + "\"}";
}

// Sends a shutdown request and waits for a clean exit.
void shut_down(DaemonUnderTest& daemon) {
    EXPECT_EQ(talk(daemon.pipe_path(), shutdown_frame()), kAck);
    // The ack only says the request was taken, so the exit is awaited separately with a 20 s
    // bound; stderr is printed if the exit code is wrong.
    const auto result = daemon.process().wait(20s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Any stderr output counts as an unclean exit.
    EXPECT_EQ(result.err, "");
}

TEST(DaemonProcess, StartsAnnouncesItselfAndRetiresOnShutdownRequest) {
    DaemonUnderTest daemon;
    ASSERT_TRUE(daemon.wait_for_pipe());
    const pid_t pid = daemon.process().pid();
    // The pid file holds the pid and then the canonical binary path, each ending in a newline.
    EXPECT_EQ(read_text_file(daemon.pid_file()), std::to_string(pid) + "\n" + daemon_exe() + "\n");
    const auto spawned = read_lines(daemon.lifecycle_log());
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_TRUE(spawned[0].starts_with("{\"ts_ms\":")) << spawned[0];
    EXPECT_TRUE(spawned[0].ends_with(event_line_tail(pid, "spawn"))) << spawned[0];

    // This status query is the only request the test has sent so far, and requests_served is
    // expected to be 1.
    const auto status = query_status(daemon.pipe_path());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->pid(), static_cast<std::uint32_t>(pid));
    EXPECT_EQ(status->requests_served(), 1u);

    shut_down(daemon);
    // Shutdown removes the pid file and appends exactly one line, died-shutdown, after the spawn
    // line.
    EXPECT_FALSE(std::filesystem::exists(daemon.pid_file()));
    const auto lines = read_lines(daemon.lifecycle_log());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with(event_line_tail(pid, "died-shutdown"))) << lines[1];
}

TEST(DaemonProcess, CtrlCSignalsStopItCleanly) {
    // Each signal gets a fresh daemon because the first signal ends the process. SIGINT and
    // SIGTERM must both end it exactly like a shutdown request: exit 0, no stderr, no pid file,
    // and died-shutdown last in the log.
    for (int sig : {SIGINT, SIGTERM}) {
        DaemonUnderTest daemon;
        ASSERT_TRUE(daemon.wait_for_pipe());
        daemon.process().send_signal(sig);
        const auto result = daemon.process().wait(20s);
        EXPECT_EQ(result.exit_code, 0) << sig;
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(std::filesystem::exists(daemon.pid_file()));
        EXPECT_TRUE(last_event(daemon).ends_with(event_line_tail(daemon.process().pid(), "died-shutdown")));
    }
}

TEST(DaemonProcess, SecondDaemonForTheSameCacheDirectoryLeavesEverythingAlone) {
    DaemonUnderTest daemon;
    ASSERT_TRUE(daemon.wait_for_pipe());
    // The pid file and log text are taken before the second start, so the byte-for-byte
    // comparisons afterwards show that the second process wrote nothing to either.
    const auto pid_file = read_text_file(daemon.pid_file());
    const auto log = read_text_file(daemon.lifecycle_log());
    auto second = daemon.start_again();
    const auto result = second->wait(20s);
    // A duplicate start is not an error: the process exits 0 and names the running daemon's pid on
    // stderr.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err,
              "tarvek-daemon already running (pid=" + std::to_string(daemon.process().pid()) + ")\n");
    EXPECT_EQ(read_text_file(daemon.pid_file()), pid_file);
    EXPECT_EQ(read_text_file(daemon.lifecycle_log()), log);
    EXPECT_TRUE(query_status(daemon.pipe_path()));
    shut_down(daemon);
}

TEST(DaemonProcess, StalePidFilesDoNotStopAStart) {
    // /bin/true exits at once, so after the wait its pid names a process that has ended.
    auto dead = platform::Child::spawn({"/bin/true", {}, {}});
    ASSERT_TRUE(dead);
    const auto dead_pid = dead->pid();
    ASSERT_TRUE(dead->wait());
    const std::uint32_t pids[] = {0, dead_pid,
                                  platform::current_pid()};  // the last one lives, as another image
    for (std::uint32_t stale : pids) {
        // Each stale value gets its own cache directory and environment. USERNAME is fixed so that
        // the pipe path can be derived here from the user and cache directory.
        TempDir dir;
        Environment env = current_environment();
        env["TARVEK_CACHE_DIR"] = dir.path();
        env["PELLARD_DISABLE"] = "1";
        env["USERNAME"] = "tester";
        // The stale pid file is written in the daemon's own layout before the daemon is started.
        std::filesystem::create_directories(dir.path() + "/cache/tarvek-daemon");
        std::ofstream(dir.path() + "/cache/tarvek-daemon/daemon.pid") << stale << "\n"
                                                                      << daemon_exe() << "\n";
        ChildProcess child(daemon_binary(), {}, env);
        const auto pipe = tarvek::pipe_path(endpoint_name(std::string("tester"), dir.path() + "/cache"));
        bool up = false;
        // Polls up to 5000 times, each with a 100 ms connect timeout and a 2 ms pause, until the
        // pipe accepts a connection.
        for (int i = 0; i < 5000 && !up; ++i) {
            up = static_cast<bool>(platform::PipeClient::connect(pipe, 100ms));
            if (!up) std::this_thread::sleep_for(2ms);
        }
        ASSERT_TRUE(up) << stale;
        // The daemon has replaced the stale content with its own pid.
        EXPECT_EQ(read_text_file(dir.path() + "/cache/tarvek-daemon/daemon.pid"),
                  std::to_string(child.pid()) + "\n" + daemon_exe() + "\n");
        EXPECT_EQ(talk(pipe, shutdown_frame()), kAck);
        EXPECT_EQ(child.wait(20s).exit_code, 0);
    }
}

TEST(DaemonProcess, ShutdownSentTheInstantThePipeAppearsIsNeverLost) {
    for (int round = 0; round < 3; ++round) {
        // No wait_for_pipe here: the shutdown is retried from the moment of spawning, for up to 10
        // s, so one attempt lands as the pipe first appears. Three rounds widen the chance of
        // hitting that instant.
        DaemonUnderTest daemon;
        std::optional<Bytes> reply;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!reply && std::chrono::steady_clock::now() < deadline) {
            reply = talk(daemon.pipe_path(), shutdown_frame(), 2s);
        }
        EXPECT_EQ(reply, kAck);
        const auto result = daemon.process().wait(20s);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_TRUE(last_event(daemon).ends_with(event_line_tail(daemon.process().pid(), "died-shutdown")));
    }
}

// A stand-in compiler-cache executable that records how it was run.
std::string write_script(const std::string& dir, const std::string& body) {
    // The script is always named vellow inside dir, so a directory holds one script. The 0755 mode
    // lets the daemon run it directly.
    const std::string path = dir + "/vellow";
    // The temporary stream is flushed and closed at the end of this statement, before the chmod
    // runs.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

// The cache dir is fixed to /vellow-cache, which the recording script echoes back through
// VELLOW_CACHE_DIR.
Bytes link_request(const std::string& binary, bool private_daemon, const std::string& daemon_name) {
    wire::WireRequest request;
    auto* link = request.mutable_link_vellow()->mutable_link();
    link->set_binary_path(binary);
    link->set_cache_dir("/vellow-cache");
    link->set_source("test");
    link->set_private_daemon(private_daemon);
    link->set_daemon_name(daemon_name);
    return request_frame(request);
}

TEST(DaemonProcess, LinkedCompilerCacheDaemonIsStoppedAtExit) {
    struct Case {
        bool private_daemon;
        std::string expected;
    };
    // The script records all arguments, the second argument, and both environment values. The
    // expected lines show the binary run with the single argument stop, the cache dir passed in
    // both cases, and the namespace "ns" set only for a private daemon.
    for (const auto& c : {Case{true, "stop||/vellow-cache|ns|"}, Case{false, "stop||/vellow-cache||"}}) {
        TempDir scripts;
        const auto record = scripts.path() + "/record";
        const auto script = write_script(
            scripts.path(), "echo \"$*|$2|$VELLOW_CACHE_DIR|$VELLOW_DAEMON_NAMESPACE|\" > " + record + "\n");
        DaemonUnderTest daemon;
        ASSERT_TRUE(daemon.wait_for_pipe());
        // A link request is answered by closing the connection with no bytes.
        EXPECT_EQ(talk(daemon.pipe_path(), link_request(script, c.private_daemon, "ns")), Bytes{});
        const auto status = query_status(daemon.pipe_path());
        ASSERT_TRUE(status && status->has_linked_vellow());
        EXPECT_EQ(status->linked_vellow().binary_path(), script);
        shut_down(daemon);
        // The record file appears only once the stop has run, which happens during shutdown,
        // before the exit.
        EXPECT_EQ(read_text_file(record), c.expected + "\n");
    }
}

TEST(DaemonProcess, HangingStopCommandIsKilledAfterAboutFiveSeconds) {
    TempDir scripts;
    const auto started = scripts.path() + "/started";
    // The script touches a marker, then exec replaces the shell with a 60 s sleep, so the process
    // the daemon started is the one that hangs.
    const auto script = write_script(scripts.path(), "touch " + started + "\nexec sleep 60\n");
    DaemonUnderTest daemon;
    ASSERT_TRUE(daemon.wait_for_pipe());
    talk(daemon.pipe_path(), link_request(script, false, ""));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(talk(daemon.pipe_path(), shutdown_frame()), kAck);
    const auto result = daemon.process().wait(30s);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(std::filesystem::exists(started));
    // The 4.5 s to 9 s window shows that the daemon waits about five seconds for the stop command,
    // then kills it and still exits 0.
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 9s);
    EXPECT_TRUE(last_event(daemon).ends_with("\"died-shutdown\"}"));
}

TEST(DaemonProcess, IdleTimeoutEndsTheDaemonAtTheFirstCheck) {
    // This test waits for the pid file, not the pipe. The 45 s bound leaves room before the first
    // idle check, and timed_out false shows the daemon left on its own, logging died-idle.
    DaemonUnderTest daemon({"--idle-timeout-secs", "1"});
    ASSERT_TRUE(daemon.wait_for_pid_file());
    const auto result = daemon.process().wait(45s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(daemon.pid_file()));
    EXPECT_TRUE(last_event(daemon).ends_with(event_line_tail(daemon.process().pid(), "died-idle")));
}

}  // namespace
}  // namespace tarvek::test
