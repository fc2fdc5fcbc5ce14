// The process's handle count and limit, which the daemon's accept loop keeps
// a reserve under: the count follows every open and close, and at the limit,
// where nothing is left to count with, it is the limit.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/handles.hpp"

namespace tarvek::platform {
namespace {

TEST(Handles, CountFollowsOpenAndCloseAndTheLimitIsTheCurrentOne) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur == RLIM_INFINITY) {
        EXPECT_FALSE(open_handle_limit());
    } else {
        EXPECT_EQ(open_handle_limit(), limit.rlim_cur);
    }

    const auto before = open_handle_count();
    ASSERT_TRUE(before);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(open_handle_count(), *before + 2);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(open_handle_count(), *before);
}

// Takes every handle under a low limit, then exits with 0 when the count
// and the limit agree.
[[noreturn]] void count_at_the_limit() {
    constexpr rlim_t LIMIT = 32;
    const rlimit low{LIMIT, LIMIT};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(2);
    while (::dup(0) >= 0) {
    }
    const bool at_limit = open_handle_limit() == LIMIT && open_handle_count() == LIMIT;
    std::_Exit(at_limit ? 0 : 1);
}

TEST(HandlesDeathTest, AtTheLimitTheCountIsTheLimit) {
    EXPECT_EXIT(count_at_the_limit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvek::platform
