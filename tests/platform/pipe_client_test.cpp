// The pipe client pieces an identity probe and the broker client build on:
// connects that never hang, the server's process and user, non-blocking
// byte mode, and a connect on a detached thread that is abandoned at a
// deadline.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/one_shot.hpp"
#include "platform/named_pipe.hpp"
#include "platform/random.hpp"
#include "platform/thread.hpp"
#include "platform/user_identity.hpp"
#include "support/pipe_listeners.hpp"

namespace tarvek::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The process id keeps concurrent test runs apart; each test uses the same name for its listener
// and its client.
std::string unique_pipe(std::string_view tag) {
    return std::string("\\\\.\\pipe\\tarvek-pipe-client-test-") + std::string(tag) + "-" +
           std::to_string(::getpid());
}

TEST(PipeClient, ConnectToAFullQueueTimesOutInsteadOfPassingForConnected) {
    test::FullBacklogListener listener(unique_pipe("full"));
    ASSERT_TRUE(listener.ok());
    const auto started = Clock::now();
    // With the queue full, the connect must report TimedOut rather than success, and only after
    // the full 100 ms.
    auto client = PipeClient::connect(unique_pipe("full"), 100ms);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind(), IoErrorKind::TimedOut) << client.error().display();
    EXPECT_GE(Clock::now() - started, 100ms);

    auto blocking = PipeClient::connect_blocking(unique_pipe("full"), 100ms);
    ASSERT_FALSE(blocking);
    EXPECT_EQ(blocking.error().kind(), IoErrorKind::TimedOut) << blocking.error().display();
}

TEST(PipeClient, ReportsTheServingProcessAndStartsBlocking) {
    auto listener = create_pipe_listener(unique_pipe("peer"));
    ASSERT_TRUE(listener);
    auto client = PipeClient::connect_blocking(unique_pipe("peer"), 1s);
    ASSERT_TRUE(client) << client.error().display();
    // Reports the serving side's pid and effective uid, which here is this test process itself.
    const auto server = client->server();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(server->uid, static_cast<std::uint32_t>(::geteuid()));

    auto stream = client->stream();
    // Switched to non-blocking so that a read with nothing sent returns WouldBlock instead of
    // hanging.
    ASSERT_TRUE(stream.set_non_blocking(true));
    std::uint8_t byte = 0;
    const auto nothing = stream.read_some({&byte, 1});
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().kind(), IoErrorKind::WouldBlock);

    UniqueFd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn.valid());
    const std::uint8_t sent[] = {7, 8, 9};
    EXPECT_EQ(stream.write_some(sent), 3u);
    std::uint8_t received[3] = {};
    // MSG_WAITALL waits until all 3 bytes have arrived.
    EXPECT_EQ(::recv(conn.get(), received, sizeof received, MSG_WAITALL), 3);
    EXPECT_EQ(received[2], 9);
    conn.reset();
    // The end of the stream reads as 0 bytes once the peer is gone.
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
        const auto got = stream.read_some({&byte, 1});
        if (got) {
            EXPECT_EQ(*got, 0u);
            break;
        }
        ASSERT_EQ(got.error().kind(), IoErrorKind::WouldBlock);
    }
}

TEST(PipeClient, DetachedConnectHandsOverTheConnection) {
    auto listener = create_pipe_listener(unique_pipe("detached"));
    ASSERT_TRUE(listener);
    auto receiver = connect_pipe_detached(unique_pipe("detached"), "tarvek-test", 5s);
    ASSERT_TRUE(receiver);
    // The outer result says whether the thread answered before the deadline; the inner one holds
    // the connect's outcome.
    auto result = receiver->receive_until(Clock::now() + 10s);
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << result->error().display();

    auto missing = connect_pipe_detached(unique_pipe("nobody"), "tarvek-test", 5s);
    ASSERT_TRUE(missing);
    // With no listener the thread still answers in time, but with a failed connect.
    auto refused = missing->receive_until(Clock::now() + 10s);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
}

TEST(PipeClient, AConnectThatCompletesAfterTheDeadlineIsClosedByItsThread) {
    test::FullBacklogListener listener(unique_pipe("late"));
    ASSERT_TRUE(listener.ok());
    {
        auto receiver = connect_pipe_detached(unique_pipe("late"), "tarvek-test", 20s);
        ASSERT_TRUE(receiver);
        // The connect cannot finish while the queue is full, so the 50 ms wait ends with nothing.
        EXPECT_FALSE(receiver->receive_until(Clock::now() + 50ms));
    }  // the waiting side is gone
    // Room in the queue lets the abandoned connect complete; its thread finds
    // nobody to take the connection and closes it, which the server sees as
    // the end of the stream.
    auto filler = listener.drain();
    ASSERT_TRUE(filler.valid());
    pollfd p{listener.fd(), POLLIN, 0};
    // Waits up to 20 s for the abandoned connect to arrive.
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    UniqueFd late(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(late.valid());
    pollfd q{late.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&q, 1, 20000), 1);
    char byte = 0;
    // recv returning 0 is the orderly close made by the connect thread.
    EXPECT_EQ(::recv(late.get(), &byte, 1, 0), 0);
}

TEST(Thread, NamesAreCutToWhatTheSystemKeeps) {
    // A 30-byte name is cut to its first 15 bytes.
    EXPECT_EQ(thread_name_that_fits("pellard-endpoint-probe-connect"), "pellard-endpoin");
    EXPECT_EQ(thread_name_that_fits("short"), "short");
    // Keeping the two-byte é would make 16 bytes, so it is dropped whole and 14 remain.
    EXPECT_EQ(thread_name_that_fits("abcdefghijklmn\xc3\xa9"), "abcdefghijklmn");  // é not split

    auto [sender, receiver] = OneShot<std::string>::make();
    // The sender sits in a shared_ptr, which lets the lambda holding it be copied.
    auto shared = std::make_shared<OneShot<std::string>::Sender>(std::move(sender));
    ASSERT_TRUE(spawn_detached("pellard-endpoint-probe-connect", [shared] { shared->send(current_thread_name()); }));
    // The spawned thread reports its own name, which shows the cut name was actually applied.
    EXPECT_EQ(receiver.receive_until(Clock::now() + 10s), "pellard-endpoin");
}

TEST(OneShot, ASenderThatGoesAwayEndsTheWaitAndALateSendComesBack) {
    {
        auto [sender, receiver] = OneShot<int>::make();
        { auto gone = std::move(sender); }
        // A dropped sender ends the wait with nullopt instead of leaving it to the deadline.
        EXPECT_EQ(receiver.receive_until(Clock::now() + 10s), std::nullopt);
    }
    auto [sender, receiver] = OneShot<int>::make();
    EXPECT_EQ(receiver.receive_until(Clock::now()), std::nullopt);
    // After the receiver's wait has ended, send hands the value back to the caller.
    EXPECT_EQ(sender.send(5), 5);
}

TEST(Random, FillsEveryByteWithFreshValues) {
    std::array<std::uint8_t, 32> a{}, b{};
    ASSERT_TRUE(fill_random(a));
    ASSERT_TRUE(fill_random(b));
    // Two 32-byte fills match only with negligible chance.
    EXPECT_NE(a, b);
}

TEST(UserIdentity, UnixUserSidHasItsBinaryForm) {
    const std::vector<std::uint8_t> sid_1000{1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xe8, 3, 0, 0};
    EXPECT_EQ(unix_user_sid(1000), sid_1000);
    // The current user's identity is the one built from the effective uid.
    EXPECT_EQ(current_user_sid(), unix_user_sid(::geteuid()));
}

}  // namespace
}  // namespace tarvek::platform
