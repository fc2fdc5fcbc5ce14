/*
 * Exercises the platform layer against the real OS: named pipe listeners and clients built on Unix
 * sockets, process handles and spawned children, whole-file helpers, and the two clocks. Each test
 * builds its own pipe name or temporary directory, so the tests do not share state. The named pipe
 * tests pair a listener with either a hand-written server thread or no server at all, to check
 * exclusivity, address limits, a byte exchange and timeouts.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/named_pipe.hpp"
#include "platform/process.hpp"
#include "support/process.hpp"

namespace tarvek::platform {
namespace {

using namespace std::chrono_literals;

// Adds the test's pid to the name, so concurrent runs of the suite bind different addresses.
std::string unique_pipe(std::string_view tag) {
    return std::string("\\\\.\\pipe\\tarvek-platform-test-") + std::string(tag) + "-" +
           std::to_string(::getpid());
}

TEST(NamedPipe, FirstInstanceIsExclusiveAndNameIsReleasedOnClose) {
    const auto name = unique_pipe("exclusive");
    auto first = create_pipe_listener(name);
    ASSERT_TRUE(first) << first.error().display();
    auto second = create_pipe_listener(name);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), IoErrorKind::Other);  // EADDRINUSE
    EXPECT_EQ(second.error().os_code(), EADDRINUSE);
    // Resetting the listener frees the name, so a third listener on the same name must now
    // succeed.
    first->reset();
    EXPECT_TRUE(create_pipe_listener(name));
}

TEST(NamedPipe, RejectsNamesThatCannotBeAddressed) {
    // A 108-character name is rejected while the 107-character one below is accepted, so the limit
    // sits exactly between them; the three-byte name carries an embedded NUL.
    EXPECT_EQ(create_pipe_listener(std::string(108, 'x')).error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(create_pipe_listener(std::string("a\0b", 3)).error().kind(), IoErrorKind::InvalidInput);
    EXPECT_TRUE(create_pipe_listener(std::string(107, 'y')));
    EXPECT_FALSE(PipeClient::connect(std::string(108, 'x'), 100ms));
}

TEST(NamedPipe, ClientExchangesBytesWithTrustedServer) {
    const auto name = unique_pipe("echo");
    auto listener = create_pipe_listener(name);
    ASSERT_TRUE(listener);
    // The server takes the raw descriptor by value; the listener stays owned by the test and
    // outlives the thread, which is joined below.
    std::thread server([fd = listener->get()] {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        // ASSERT failures inside the lambda only return from the thread; the test then fails on
        // its own checks.
        UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(conn.valid());
        EXPECT_TRUE(pipe_peer_is_trusted(conn.get()));
        char buf[5];
        std::size_t got = 0;
        // recv may return fewer bytes than asked, so this loops until all five have arrived.
        while (got < sizeof buf) {
            const auto n = ::recv(conn.get(), buf + got, sizeof buf - got, 0);
            ASSERT_GT(n, 0);
            got += static_cast<std::size_t>(n);
        }
        ::send(conn.get(), buf, sizeof buf, MSG_NOSIGNAL);
    });
    auto client = PipeClient::connect(name, 1s);
    ASSERT_TRUE(client) << client.error().display();
    const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(client->write_all(hello, 1s));
    auto back = client->read_to_end(2s);
    server.join();
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), "hello");
}

TEST(NamedPipe, ConnectToMissingPipeFailsAndReadTimesOut) {
    EXPECT_EQ(PipeClient::connect(unique_pipe("missing"), 200ms).error().kind(),
              IoErrorKind::ConnectionRefused);
    const auto name = unique_pipe("silent");
    auto listener = create_pipe_listener(name);
    ASSERT_TRUE(listener);
    auto client = PipeClient::connect(name, 1s);  // queued in the backlog, never accepted
    ASSERT_TRUE(client);
    std::uint8_t byte;
    // Nothing ever writes to the client, so a one-byte read must report TimedOut after 50 ms.
    EXPECT_EQ(client->read_exact({&byte, 1}, 50ms).error().kind(), IoErrorKind::TimedOut);
}

TEST(Process, OwnProcessIsRunningUnderItsImage) {
    EXPECT_EQ(current_pid(), static_cast<std::uint32_t>(::getpid()));
    const auto exe = current_exe();
    ASSERT_TRUE(exe);
    auto self = ProcessHandle::open(current_pid());
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->still_running());
    EXPECT_EQ(self->image_path().value(), *exe);
    EXPECT_EQ(std::filesystem::path(*exe).filename(), "platform_tests");
}

TEST(Process, IdsThatNameNoSingleProcessAreRefused) {
    // Zero and two values with the top bit set are each expected to be refused.
    for (std::uint32_t pid : {0u, 4294967295u, 2147483648u}) {
        EXPECT_FALSE(ProcessHandle::open(pid)) << pid;
    }
}

TEST(Process, ChildGetsEnvironmentAndNullStreamsAndIsReaped) {
    test::TempDir dir;
    const auto out = dir.path() + "/out";
    ::setenv("TARVEK_PLATFORM_TEST_KEEP", "kept", 1);
    ::setenv("TARVEK_PLATFORM_TEST_REPLACE", "old", 1);
    // With sh -c and no further arguments, $0 is argv[0]; the expected "/bin/sh" shows that spawn
    // passes the program path as argv[0]. KEEP is inherited, REPLACE is overridden, NEWVAR is
    // added, and "to-null" must not reach the file.
    auto child = Child::spawn(
        {"/bin/sh",
         {"-c", "echo \"$0 $TARVEK_PLATFORM_TEST_KEEP $TARVEK_PLATFORM_TEST_REPLACE $NEWVAR\" > " + out +
                    "; env | grep -c TARVEK_PLATFORM_TEST_REPLACE >> " + out + "; echo to-null"},
         {{"TARVEK_PLATFORM_TEST_REPLACE", "new"}, {"NEWVAR", "n"}}});
    ASSERT_TRUE(child) << child.error().display();
    const auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    // The second line, "1", shows that the override replaced the inherited variable instead of
    // adding a second entry.
    EXPECT_EQ(read_file(out).value(), "/bin/sh kept new n\n1\n");
}

TEST(Process, HangingChildIsKilledAndExitedChildIsNotRunning) {
    auto child = Child::spawn({"/bin/sleep", {"30"}, {}});
    ASSERT_TRUE(child);
    auto handle = ProcessHandle::open(child->pid());
    ASSERT_TRUE(handle);
    EXPECT_TRUE(handle->still_running());
    // try_wait yields an empty optional while the child still runs.
    EXPECT_FALSE(child->try_wait().value().has_value());
    ASSERT_TRUE(child->kill());
    // An exited but unreaped child no longer counts as running.
    for (int i = 0; i < 200 && handle->still_running(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(handle->still_running());
    const auto status = child->wait();
    ASSERT_TRUE(status);
    // wait returns the raw wait status, so the WIF* macros apply to it.
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_FALSE(Child::spawn({"/nonexistent/program", {}, {}}));
}

TEST(Files, AppendWriteReadRemove) {
    test::TempDir dir;
    const auto nested = dir.path() + "/a/b";
    ASSERT_TRUE(create_dir_all(nested));
    // A second call on an existing tree must also succeed.
    ASSERT_TRUE(create_dir_all(nested));
    const auto file = nested + "/f";
    ASSERT_TRUE(write_file(file, "one\n"));
    ASSERT_TRUE(append_file(file, "two\n"));
    EXPECT_EQ(read_file(file).value(), "one\ntwo\n");
    // write_file replaces the whole content; it does not append.
    ASSERT_TRUE(write_file(file, "x"));
    EXPECT_EQ(read_file(file).value(), "x");
    EXPECT_EQ(read_file(nested).error().kind(), IoErrorKind::InvalidInput);  // a directory
    ASSERT_TRUE(remove_file(file));
    EXPECT_EQ(read_file(file).error().kind(), IoErrorKind::NotFound);
    EXPECT_FALSE(path_metadata_ok(file));
}

TEST(Clock, WallAndBootClocks) {
    // A millisecond lower bound; a clock that counts seconds or returns zero would fail it.
    EXPECT_GT(unix_time_ms(), 1'600'000'000'000u);
    EXPECT_GT(boot_time_ms(), 0u);
}

}  // namespace
}  // namespace tarvek::platform
