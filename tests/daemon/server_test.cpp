/*
 * Runs the pipe server in-process on a Runtime backed by an in-memory store and drives it through
 * real pipe clients. The fixture builds the runtime, a DaemonState with three executors, and an
 * identity, then spawns run_pipe_server on a strand and polls until the pipe accepts. Tests read
 * the state's shared counters and signals directly: requests_served, last_activity_ms, shutdown
 * and idle_exit. The cases cover status counting and shutdown, silent closing of malformed input,
 * the body-size limit, clients that leave early, heavy concurrency, probes overtaking a slow
 * store, refusal of another user, a duplicate listener, and the idle watcher.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "broker/frame.hpp"
#include "daemon/daemon_state.hpp"
#include "support/memory_state_store.hpp"
#include "daemon/pipe_server.hpp"
#include "daemon/runtime.hpp"
#include "daemon/watchers.hpp"
#include "platform/named_pipe.hpp"
#include "support/daemon_client.hpp"

namespace tarvek {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

// The process id plus a process-wide atomic counter gives each fixture a new name, also across
// test processes running at once. The post-increment means the first name ends in "-0".
std::string unique_pipe() {
    static std::atomic<int> counter{0};
    return "\\\\.\\pipe\\tarvek-server-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// A well-formed identity probe, header included.
Bytes probe_frame() {
    // A valid probe carrying 32 'n' bytes as its nonce; the busy-store test expects a non-empty
    // identity answer to it.
    broker::wire::Frame probe;
    probe.set_envelope_version(1);
    probe.set_payload_protocol(broker::ENDPOINT_PROBE_PROTOCOL);
    probe.set_payload(std::string(32, 'n'));
    return broker::encode_framed(probe).value();
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // value() throws if the runtime cannot be created, which fails SetUp.
        runtime_ = Runtime::create(4).value();
        // Probes get their own executor, separate from the database one.
        // ProbesAreAcceptedWhileTheStoreIsBusy checks that a probe is not held up by database
        // work.
        state_ = std::make_shared<DaemonState>(
            ServerExecutors{runtime_->io().get_executor(), asio::any_io_executor(runtime_->db().get_executor()),
                            asio::any_io_executor(runtime_->probes().get_executor())});
        state_->paths = resolve_cache_paths_from(std::string("/cache-root"), std::nullopt).value();
        // The idle watcher test later moves this back by 2 s to make the server look idle.
        state_->started_at = std::chrono::steady_clock::now();
        store_ = std::make_shared<MemoryStateStore>();
        // The store is shared, so the test keeps store_ and can slow its operations after the
        // server has started.
        state_->stores = MemoryStateStore::services(store_);
        // Gives a probe an identity to report.
        state_->identity.pid = 4242;
        state_->identity.ipc_endpoint = broker::Endpoint{"", "server-test"};
        pipe_ = unique_pipe();
        // The listener is created synchronously, so a name clash throws here in SetUp; the server
        // coroutine then runs detached on a strand of the io context.
        asio::co_spawn(asio::make_strand(runtime_->io()),
                       run_pipe_server(platform::create_pipe_listener(pipe_).value(), state_), asio::detached);
        // Polls up to 1000 times, each with up to 100 ms to connect plus 1 ms of sleep. The
        // connection used to poll sends nothing, which the server closes without counting (see the
        // "nothing" case), so every counter starts at zero.
        for (int i = 0; i < 1000 && !platform::PipeClient::connect(pipe_, 100ms); ++i)
            std::this_thread::sleep_for(1ms);
    }
    // The runtime is released explicitly, before the state_ and store_ members that its handlers
    // were given.
    void TearDown() override { runtime_.reset(); }

    // Reads the server's counter directly, without a status request that would count itself.
    std::uint64_t served() const { return state_->requests_served.load(); }

    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<DaemonState> state_;
    std::shared_ptr<MemoryStateStore> store_;
    std::string pipe_;
};

// Each status reply counts itself: 1, then 2. Shutdown is acknowledged with fixed bytes and then
// fires the shutdown signal, and it is counted too, giving 3.
TEST_F(ServerTest, StatusCountsItselfAndShutdownIsAcknowledgedThenSignalled) {
    auto first = test::query_status(pipe_);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->requests_served(), 1u);
    EXPECT_EQ(first->protocol_version(), 5u);
    EXPECT_TRUE(first->has_cook_stats());
    EXPECT_EQ(test::query_status(pipe_)->requests_served(), 2u);
    EXPECT_FALSE(state_->shutdown.fired());
    // The same acknowledgement bytes that kAck holds in the persistence tests.
    EXPECT_EQ(test::talk(pipe_, test::shutdown_frame()), (Bytes{2, 0, 0, 0, 5, 0, 0, 0, 0x12, 0}));
    EXPECT_TRUE(state_->shutdown.wait_for(2s));
    EXPECT_EQ(served(), 3u);
}

TEST_F(ServerTest, MalformedConnectionsCloseWithoutReplyAndAreNotCounted) {
    // Every case gets a complete reply-free close. Each must leave served() and last_activity_ms
    // at 0.
    const Bytes status_body{0x12, 0x00};
    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {
        {"version 4", test::raw_frame(2, 4, status_body)},
        {"version 6", test::raw_frame(2, 6, status_body)},
        {"version checked before length", test::raw_frame(0xFFFFFFFF, 6)},
        {"length 65537", test::raw_frame(65537, 5)},
        {"empty body", test::raw_frame(0, 5)},
        {"garbage body", test::raw_frame(3, 5, {0xFF, 0xFF, 0xFF})},
        {"unknown kind", test::raw_frame(2, 5, {0x6A, 0x00})},
        {"probe prefix", {0x01, 0x20, 0x00, 0x00, 0x00}},
        {"largest probe", {0x01, 0x00, 0x00, 0x00, 0x01}},
        {"short prefix", {0x02, 0x00, 0x00}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        auto client = platform::PipeClient::connect(pipe_, 1s);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->write_all(c.data, 1s));
        // Closing the write side ends the input, so short inputs such as "short prefix" and
        // "nothing" are judged at once rather than waiting for more bytes.
        client->shutdown_write();
        const auto reply = client->read_to_end(2s);
        ASSERT_TRUE(reply) << c.name << ": " << reply.error().display();
        EXPECT_TRUE(reply->empty()) << c.name;
    }
    EXPECT_EQ(served(), 0u);
    // Malformed connections are no activity, so the idle watcher would still treat the server as
    // idle.
    EXPECT_EQ(state_->last_activity_ms.load(), 0u);
    // A valid status query is still the first counted request.
    EXPECT_EQ(test::query_status(pipe_)->requests_served(), 1u);
}

// A 65536-byte length is accepted, so the server holds the connection open; reading one byte times
// out after 150 ms instead of seeing the connection close.
TEST_F(ServerTest, LargestBodyLengthWaitsForItsBody) {
    auto client = platform::PipeClient::connect(pipe_, 1s);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->write_all(test::raw_frame(65536, 5), 1s));
    std::uint8_t byte;
    EXPECT_EQ(client->read_exact({&byte, 1}, 150ms).error().kind(), IoErrorKind::TimedOut);
    // Once the whole body has arrived it is decoded (zero bytes are no valid
    // request) and the connection closes.
    Bytes body(65536, 0);
    // Once the body has arrived, the server decodes it, rejects it and closes with no reply.
    ASSERT_TRUE(client->write_all(body, 1s));
    const auto reply = client->read_to_end(2s);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->empty());
}

// Twenty clients send a request and close without reading; the server must still finish and count
// every one.
TEST_F(ServerTest, ClientsThatLeaveBeforeTheAnswerDoNotStallTheServer) {
    wire::WireRequest list;
    list.mutable_list_builds()->set_limit(10);
    for (int i = 0; i < 20; ++i) {
        auto client = platform::PipeClient::connect(pipe_, 1s);
        ASSERT_TRUE(client);
        // Odd i sends a list request and even i a status query, 10 of each.
        ASSERT_TRUE(client->write_all(i % 2 ? test::request_frame(list) : test::status_frame(), 1s));
    }  // closed unread
    // Waits up to 10 s for all 20 to be counted, because the clients are gone before the server
    // finishes them. The status query is then the 21st request.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (served() < 20u && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(test::query_status(pipe_)->requests_served(), 21u);
}

// 64 threads × 200 queries = 12,800 status requests, every one of which must be answered and
// counted.
TEST_F(ServerTest, ManyConcurrentClientsAreAllAnswered) {
    constexpr int kClients = 64, kRequests = 200;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // Captures by reference: answered, and pipe_ through this.
        clients.emplace_back([&] {
            for (int r = 0; r < kRequests; ++r) {
                if (test::query_status(pipe_)) answered.fetch_add(1);
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), kClients * kRequests);
    EXPECT_EQ(served(), static_cast<std::uint64_t>(kClients * kRequests));
}

// Every store operation now takes 200 ms, so the eight list requests keep the database busy.
TEST_F(ServerTest, ProbesAreAcceptedWhileTheStoreIsBusy) {
    store_->set_operation_delay(200ms);
    wire::WireRequest list;
    list.mutable_list_builds()->set_limit(1);
    std::vector<std::future<std::optional<Bytes>>> busy;
    for (int i = 0; i < 8; ++i) {
        // The 10 s limit is well above the 8 × 200 ms = 1.6 s that the operations take one after
        // another.
        busy.push_back(std::async(std::launch::async,
                                  [&] { return test::talk(pipe_, test::request_frame(list), 10s); }));
    }
    std::this_thread::sleep_for(50ms);  // the 8 requests now queue on the database
    const auto start = std::chrono::steady_clock::now();
    // The probe gets 1 s, far less than the queued database work.
    const auto reply = test::talk(pipe_, probe_frame(), 1s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->empty());  // the identity answer
    // Each database call takes 200 ms: a probe that waited behind them would
    // take several times that. The margin keeps loaded machines from failing.
    EXPECT_LT(elapsed, 150ms);
    // The queued requests still complete once the store catches up, and each gets an empty build
    // list.
    for (auto& f : busy) {
        const auto answer = f.get();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, (Bytes{2, 0, 0, 0, 5, 0, 0, 0, 0x1A, 0}));  // an empty build list
    }
}

// Needs root so a forked child can switch to another user id. Exit codes: 2 if the switch fails, 3
// if connect fails, 5 if a reply arrives, 0 if the server refuses.
TEST_F(ServerTest, ClientOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    const Bytes request = test::status_frame();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls between fork and _exit.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        auto client = platform::PipeClient::connect(pipe_, 10s);
        if (!client) ::_exit(3);
        // The server may close before the request is even written: a failed
        // write is a refusal as well.
        if (!client->write_all(request, 10s)) ::_exit(0);
        auto reply = client->read_to_end(10s);
        ::_exit(!reply || reply->empty() ? 0 : 5);  // closed (or reset) without a reply
    }
    int status = 0;
    // Blocks until the child ends. WIFEXITED requires it to have ended through _exit rather than a
    // signal.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The refused request must not be counted.
    EXPECT_EQ(served(), 0u);
}

// A second listener on the same name fails, and the first one still answers.
TEST_F(ServerTest, SecondListenerOnTheSameNameCannotBeCreated) {
    EXPECT_FALSE(platform::create_pipe_listener(pipe_));
    EXPECT_TRUE(test::query_status(pipe_));  // the first one still serves
}

// idle_limit_reached(idle ms, limit s) holds once idle ≥ limit × 1000: 999 ms against 1 s is
// false, 1000 is true. The limits whose ×1000 would overflow (~0 and 2^63−1) never fire. A limit
// of 0 fires even at 0 idle.
TEST_F(ServerTest, IdleWatcherFiresOnceIdleLongEnough) {
    EXPECT_FALSE(idle_limit_reached(999, 1));
    EXPECT_TRUE(idle_limit_reached(1000, 1));
    EXPECT_FALSE(idle_limit_reached(~0ull, ~0ull));
    EXPECT_FALSE(idle_limit_reached(~0ull, 9223372036854775807ull));
    EXPECT_TRUE(idle_limit_reached(0, 0));

    // Activity keeps a 1-second timeout from firing; 0 fires at the first check.
    std::promise<void> ended;
    state_->last_activity_ms = 1'000'000;  // ahead of now: idle counts as 0
    // Runs the watcher with a 1 s limit and a 10 ms check interval. The completion handler fulfils
    // the promise when the coroutine ends.
    asio::co_spawn(asio::make_strand(runtime_->io()), idle_watcher(state_, 1, 10ms),
                   [&](std::exception_ptr) { ended.set_value(); });
    auto done = ended.get_future();
    // With activity ahead of now, the watcher keeps running through 100 ms of checks.
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE(state_->idle_exit.load());
    // With no recorded activity and a start 2 s in the past, the idle time passes the 1 s limit.
    // The watcher must then set idle_exit, fire shutdown and end.
    state_->last_activity_ms = 0;
    state_->started_at -= 2s;
    EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(state_->idle_exit.load());
    EXPECT_TRUE(state_->shutdown.fired());
}

}  // namespace
}  // namespace tarvek
