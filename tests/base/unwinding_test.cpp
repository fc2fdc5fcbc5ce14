#include <gtest/gtest.h>

#include <exception>
#include <thread>
#include <vector>

#include "base/unwinding.hpp"

namespace tarvek {
namespace {

// Records the count next to the library's own figure, at each nesting depth
// of exceptions in flight: a destructor run by unwinding throws (and catches)
// a second exception of its own.
struct Recorder {
    std::vector<std::pair<int, int>>& seen;
    int nest;
    ~Recorder() {
        seen.emplace_back(uncaught_exception_count(), std::uncaught_exceptions());
        if (nest == 0) return;
        try {
            Recorder inner{seen, nest - 1};
            throw 2;
        } catch (int) {
        }
        seen.emplace_back(uncaught_exception_count(), std::uncaught_exceptions());
    }
};

std::vector<std::pair<int, int>> record_nested_unwinding() {
    std::vector<std::pair<int, int>> seen;
    seen.emplace_back(uncaught_exception_count(), std::uncaught_exceptions());
    try {
        Recorder outer{seen, 1};
        throw 1;
    } catch (int) {
    }
    seen.emplace_back(uncaught_exception_count(), std::uncaught_exceptions());
    return seen;
}

TEST(UncaughtExceptionCount, MatchesTheLibraryAtEveryDepthOnEveryThread) {
    const std::vector<std::pair<int, int>> expected{{0, 0}, {1, 1}, {2, 2}, {1, 1}, {0, 0}};
    EXPECT_EQ(record_nested_unwinding(), expected);
    // A second thread has its own count, starting at zero while this one's
    // first look-up is already cached.
    std::vector<std::pair<int, int>> on_other_thread;
    std::thread([&] { on_other_thread = record_nested_unwinding(); }).join();
    EXPECT_EQ(on_other_thread, expected);
}

}  // namespace
}  // namespace tarvek
