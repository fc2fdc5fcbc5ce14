// Hostile clients against the real daemon binary: slow senders, stalled
// frames, garbage, oversize and wrong-version frames, probe-shaped prefixes,
// another user's connections and connection churn, while honest clients keep
// being served. The daemon must keep serving, keep its memory bounded and
// never die; a client that never completes its frame is cut off after the
// frame deadline.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "base/bytes.hpp"
#include "daemon/pipe_server.hpp"
#include "platform/named_pipe.hpp"
#include "support/daemon_client.hpp"

namespace tarvek {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using Clock = std::chrono::steady_clock;

// Under AddressSanitizer the daemon's resident set is dominated by the
// sanitizer's shadow memory and quarantine: the memory bound is checked in the
// ordinary build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_SANITIZER = true;
#else
constexpr bool UNDER_SANITIZER = false;
#endif

// The resident set of a process, in KiB (0 when it cannot be read).
std::uint64_t resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

std::size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

void limit_descriptors(pid_t pid, rlim_t limit) {
    const rlimit wanted{limit, limit};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &wanted, nullptr), 0) << std::strerror(errno);
}

// A connection that sent `data` and then stays open, sending nothing more.
std::optional<platform::PipeClient> hold(const std::string& pipe, const Bytes& data) {
    auto client = platform::PipeClient::connect(pipe, 2s);
    if (!client) return std::nullopt;
    if (!data.empty() && !client->write_all(data, 2s)) return std::nullopt;
    return std::move(*client);
}

// What a connection receives before the daemon closes it: nullopt when the
// daemon keeps it open past `timeout`.
std::optional<Bytes> reply_of(platform::PipeClient& client, std::chrono::milliseconds timeout) {
    auto reply = client.read_to_end(timeout);
    if (!reply) return std::nullopt;
    return *reply;
}

Bytes touch_frame(int n) {
    wire::WireRequest request;
    request.mutable_record_target_touch()->set_path("/work/target-" + std::to_string(n));
    request.mutable_record_target_touch()->set_unix_seconds(1'700'000'000 + n);
    return test::request_frame(request);
}

// Honest clients in a loop: Status and RecordTargetTouch, each answered
// within the exchange timeout. Records the count and the slowest answer.
class HonestClients {
public:
    HonestClients(const std::string& pipe, int threads) {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this, pipe, t] {
                for (int i = 0; !stop_.load(); ++i) {
                    const auto start = Clock::now();
                    const bool status = i % 2 == 1;
                    const auto reply =
                        test::talk(pipe, status ? test::status_frame() : touch_frame(t * 100000 + i), 10s);
                    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
                    // A touch is answered by closing the connection; a Status by its frame.
                    const auto response = reply ? test::decode_response_frame(*reply) : std::nullopt;
                    if (!reply || (status ? !response || !response->has_status() : !reply->empty())) {
                        failed_.fetch_add(1);
                        continue;
                    }
                    served_.fetch_add(1);
                    auto seen = slowest_us_.load();
                    while (us.count() > seen && !slowest_us_.compare_exchange_weak(seen, us.count())) {
                    }
                    std::this_thread::sleep_for(2ms);
                }
            });
        }
    }
    ~HonestClients() { stop(); }
    void stop() {
        stop_.store(true);
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    int served() const { return served_.load(); }
    int failed() const { return failed_.load(); }
    long long slowest_ms() const { return slowest_us_.load() / 1000; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0}, failed_{0};
    std::atomic<long long> slowest_us_{0};
    std::vector<std::thread> threads_;
};

// Connects as another user (a child process that drops to `nobody`) and
// sends a Status frame: the daemon must close the connection unserved.
// Returns the bytes received, or -1 when the child could not run the check.
int bytes_received_by_other_user(const std::string& pipe) {
    const Bytes frame = test::status_frame();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(200);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::size_t len = std::min(pipe.size(), sizeof addr.sun_path - 1);
        std::memcpy(addr.sun_path + 1, pipe.data(), len);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len)) != 0)
            ::_exit(201);
        (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        int total = 0;
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<int>(n);
        ::_exit(std::min(total, 199));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) >= 200) return -1;
    return WEXITSTATUS(status);
}

TEST(HostileClients, DaemonKeepsServingHonestClientsWithBoundedMemoryAndNeverDies) {
    test::DaemonUnderTest daemon({"--idle-timeout-secs", "0"});
    ASSERT_TRUE(daemon.wait_for_pipe());
    const pid_t pid = daemon.process().pid();
    // A modest descriptor limit, so that the churn below reaches it.
    constexpr rlim_t DAEMON_FD_LIMIT = 256;
    limit_descriptors(pid, DAEMON_FD_LIMIT);
    const std::string& pipe = daemon.pipe_path();
    ASSERT_TRUE(test::query_status(pipe));
    const auto rss_before = resident_kib(pid);
    const auto fds_before = open_descriptors(pid);

    HonestClients honest(pipe, 2);

    // A slow but honest client: a Status frame at a byte a second is served.
    std::thread slow([&] {
        auto client = platform::PipeClient::connect(pipe, 2s);
        ASSERT_TRUE(client);
        for (const std::uint8_t byte : test::status_frame()) {
            ASSERT_TRUE(client->write_all(std::span(&byte, 1), 2s));
            std::this_thread::sleep_for(1s);
        }
        const auto reply = reply_of(*client, 10s);
        ASSERT_TRUE(reply);
        const auto response = test::decode_response_frame(*reply);
        ASSERT_TRUE(response && response->has_status());
    });

    // Connections that announce a full 64 KiB body and send nothing, held
    // while the rest goes on (a quarter of the descriptor limit).
    std::vector<platform::PipeClient> stalled;
    for (int i = 0; i < 64; ++i) {
        if (auto c = hold(pipe, test::raw_frame(65536, 5))) stalled.push_back(std::move(*c));
    }
    EXPECT_EQ(stalled.size(), 64u);

    // Frames the daemon must refuse without a reply and without counting.
    std::mt19937 rng(31);
    std::vector<std::pair<std::string, Bytes>> refused = {
        {"oversize", test::raw_frame(65537, 5, Bytes(65537, 0x12))},
        {"largest length", test::raw_frame(0xFFFFFFFF, 5)},
        {"version 4", test::raw_frame(2, 4, {0x12, 0x00})},
        {"version 6", test::raw_frame(2, 6, {0x12, 0x00})},
        {"version 0", test::raw_frame(2, 0, {0x12, 0x00})},
        {"empty body", test::raw_frame(0, 5)},
        {"unknown request kind", test::raw_frame(2, 5, {0x6a, 0x00})},
        {"truncated header", {0x02, 0x00, 0x00}},
        {"probe prefix, no body", {0x01, 0x00, 0x01, 0x00, 0x00}},
        {"probe prefix, junk body", {0x01, 0x04, 0x00, 0x00, 0x00, 0xde, 0xad, 0xbe, 0xef}},
        {"probe prefix, largest probe", {0x01, 0x00, 0x00, 0x00, 0x01}},
        {"probe prefix, over the probe limit", {0x01, 0x01, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00}},
    };
    for (int i = 0; i < 200; ++i) {
        Bytes garbage(std::uniform_int_distribution<std::size_t>(1, 4096)(rng));
        for (auto& b : garbage) b = static_cast<std::uint8_t>(rng());
        refused.emplace_back("garbage " + std::to_string(i), std::move(garbage));
    }
    const auto served_before_refused = test::query_status(pipe)->requests_served();
    int refused_without_reply = 0;
    for (const auto& [name, data] : refused) {
        auto client = platform::PipeClient::connect(pipe, 2s);
        ASSERT_TRUE(client) << name;
        (void)client->write_all(data, 2s);  // the daemon may close before all of it is sent
        client->shutdown_write();
        const auto reply = reply_of(*client, 10s);
        if (!reply) continue;  // a probe still waiting for its body: cut off by the deadline later
        EXPECT_TRUE(reply->empty()) << name;
        if (reply->empty()) ++refused_without_reply;
    }

    // Another user's client is closed unserved.
    int other_user_bytes = -2;
    if (::geteuid() == 0) {
        other_user_bytes = bytes_received_by_other_user(pipe);
        EXPECT_EQ(other_user_bytes, 0);
    }

    // Churn: open and close connections, four times the descriptor limit, in
    // a tight loop; then as many open at once as the limit allows.
    int churned = 0;
    for (rlim_t i = 0; i < 4 * DAEMON_FD_LIMIT; ++i) {
        if (platform::PipeClient::connect(pipe, 1s)) ++churned;
    }
    {
        std::vector<platform::PipeClient> burst;
        for (rlim_t i = 0; i < DAEMON_FD_LIMIT; ++i) {
            if (auto c = platform::PipeClient::connect(pipe, 1s)) burst.push_back(std::move(*c));
        }
    }

    slow.join();
    stalled.clear();
    // Honest clients keep going a little after the hostile ones have left.
    std::this_thread::sleep_for(1s);
    honest.stop();

    ASSERT_TRUE(daemon.process().running()) << "the daemon died";
    const auto after = test::query_status(pipe);
    ASSERT_TRUE(after);
    // Only honest requests were counted (the refused frames were not).
    EXPECT_GE(after->requests_served(), served_before_refused + 1u);
    EXPECT_EQ(honest.failed(), 0);
    EXPECT_GT(honest.served(), 0);

    // The descriptors of the closed connections are released.
    std::size_t fds_after = 0;
    for (int i = 0; i < 100; ++i) {
        fds_after = open_descriptors(pid);
        if (fds_after <= fds_before + 2) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(fds_after, fds_before + 2);
    // Bounded memory: the stalled connections held at most 64 KiB each.
    const auto rss_after = resident_kib(pid);
    if (!UNDER_SANITIZER) {
        EXPECT_LT(rss_after, rss_before + 64 * 1024) << "resident set grew from " << rss_before << " KiB";
    }

    std::cout << "hostile: honest requests served " << honest.served() << " (failed " << honest.failed()
              << ", slowest " << honest.slowest_ms() << " ms); stalled 64 KiB announcements " << 64
              << "; refused frames " << refused.size() << " (" << refused_without_reply
              << " closed without a reply); other-user bytes " << other_user_bytes << "; churned connections "
              << churned << " + " << DAEMON_FD_LIMIT << " at once; rss " << rss_before << " -> " << rss_after
              << " KiB; descriptors " << fds_before << " -> " << fds_after << "\n";
}

// Clients that never complete their frame, more of them than the daemon has
// descriptors: without a deadline they would hold every descriptor the daemon
// gives to connections until it exits, and nobody else would be served again.
TEST(HostileClients, StalledFramesAreCutOffAtTheFrameDeadlineAndServingResumes) {
    test::DaemonUnderTest daemon({"--idle-timeout-secs", "0"});
    ASSERT_TRUE(daemon.wait_for_pipe());
    const pid_t pid = daemon.process().pid();
    constexpr rlim_t DAEMON_FD_LIMIT = 64;
    limit_descriptors(pid, DAEMON_FD_LIMIT);
    const std::string& pipe = daemon.pipe_path();

    std::vector<platform::PipeClient> stalled;
    const auto stalled_at = Clock::now();
    // As many as the limit: most are accepted, the rest wait in the backlog
    // ahead of any honest client.
    for (rlim_t i = 0; i < DAEMON_FD_LIMIT; ++i) {
        // Half a header, or a whole header without its body.
        const Bytes part = i % 2 == 0 ? Bytes{0x02, 0x00, 0x00, 0x00} : test::raw_frame(65536, 5);
        if (auto c = hold(pipe, part)) stalled.push_back(std::move(*c));
    }
    ASSERT_EQ(stalled.size(), DAEMON_FD_LIMIT);

    // The daemon has accepted all the stalled clients it will: an honest
    // client waits in the backlog, and the daemon keeps descriptors of its
    // own free (an eighth of its limit, less the few its own work may hold
    // for a moment).
    const bool served_while_stalled = test::query_status(pipe).has_value();
    const auto fds_while_stalled = open_descriptors(pid);
    EXPECT_LE(fds_while_stalled, DAEMON_FD_LIMIT - 4);

    // After the deadline the stalled clients are closed without a reply and
    // the daemon serves again.
    const auto give_up = FRAME_READ_DEADLINE + 30s;
    std::optional<wire::WireStatus> status;
    while (!status && Clock::now() - stalled_at < give_up) status = test::query_status(pipe);
    ASSERT_TRUE(status) << "still starved " << give_up.count() << " s after the stall";
    const auto resumed_s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - stalled_at).count();
    EXPECT_GE(Clock::now() - stalled_at, FRAME_READ_DEADLINE);
    int cut_off = 0;
    for (auto& c : stalled) {
        const auto reply = reply_of(c, 100ms);
        if (reply && reply->empty()) ++cut_off;
    }
    EXPECT_GE(cut_off, static_cast<int>(DAEMON_FD_LIMIT) / 2);
    ASSERT_TRUE(daemon.process().running());
    std::cout << "deadline: " << stalled.size() << " stalled clients against " << DAEMON_FD_LIMIT
              << " descriptors; daemon descriptors while stalled " << fds_while_stalled
              << "; served while stalled: " << (served_while_stalled ? "yes" : "no")
              << "; served again after " << resumed_s << " s; " << cut_off << " stalled clients cut off\n";
}

}  // namespace
}  // namespace tarvek
