#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "db_test_support.hpp"
#include "support/process.hpp"

namespace tarvek::engine::test {
namespace {

constexpr const char* kChildVariable = "TARVEK_ENGINE_KILL_CHILD_DB";
constexpr std::string_view kTable = "counter";

// A child of the sanitizer build starts slowly: fewer, later kills, and
// only the normal build insists that some child got to commit.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kKills = 25;
constexpr int kFirstKillMicros = 150000;
#else
constexpr int kKills = 100;
constexpr int kFirstKillMicros = 10000;
#endif

DatabaseBuilder child_builder() {
    DatabaseBuilder builder;
    builder.set_cache_size(std::uint64_t{4} << 20);
    return builder;
}

// The child: appends key n (value "value n") in one commit after another,
// reopening the database every few commits, and reports each commit on
// standard output once it returned. Runs until it is killed.
[[noreturn]] void run_committing_child(const std::string& path) {
    for (;;) {
        auto db = child_builder().create(path);
        if (!db) {
            std::fprintf(stderr, "open failed: %s\n", db.error().debug().c_str());
            std::_Exit(2);
        }
        std::uint64_t next = 0;
        {
            auto read = db->begin_read();
            if (!read) std::_Exit(3);
            if (auto table = read->open_table<U64, ByteStr>(kTable)) next = table->len();
        }
        for (int i = 0; i < 7; ++i, ++next) {
            auto txn = db->begin_write();
            if (!txn) std::_Exit(4);
            {
                auto table = txn->open_table<U64, ByteStr>(kTable);
                if (!table) std::_Exit(5);
                const std::string value = "value " + std::to_string(next);
                if (!table->insert(next, to_bytes(value))) std::_Exit(6);
            }
            if (!std::move(*txn).commit()) std::_Exit(7);
            std::printf("committed %llu\n", static_cast<unsigned long long>(next));
            std::fflush(stdout);
        }
    }
}

// The child's entry: the test program runs it when started with this test
// selected and the variable set.
TEST(DatabaseKill, DISABLED_CommittingChild) {
    const char* path = std::getenv(kChildVariable);
    if (path == nullptr) GTEST_SKIP() << "runs only as the child of EveryReportedCommitSurvivesSigkill";
    run_committing_child(path);
}

// A child committing in a loop is killed with SIGKILL at random moments; every
// reopen succeeds and holds every commit the child reported, and nothing but
// whole commits.
TEST(DatabaseKill, EveryReportedCommitSurvivesSigkill) {
    constexpr std::uint64_t kSeed = 7031;
    SCOPED_TRACE("kill-delay seed " + std::to_string(kSeed));
    std::mt19937_64 rng(kSeed);
    tarvek::test::TempDir dir;
    const std::string path = dir.path() + "/state.qorm";
    auto env = tarvek::test::current_environment();
    env[kChildVariable] = path;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

    std::uint64_t reported_total = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        std::uint64_t reported = 0;
        bool any = false;
        {
            tarvek::test::ChildProcess child(
                self,
                {"--gtest_also_run_disabled_tests", "--gtest_filter=DatabaseKill.DISABLED_CommittingChild"},
                env);
            std::this_thread::sleep_for(std::chrono::microseconds(kFirstKillMicros + rng() % 100000));
            child.send_signal(SIGKILL);
            const auto result = child.wait(std::chrono::seconds(10));
            ASSERT_EQ(result.signal, SIGKILL) << result.err;
            std::istringstream lines(result.out);
            for (std::string line; std::getline(lines, line);) {
                if (line.starts_with("committed ")) {
                    reported = std::stoull(line.substr(10));
                    any = true;
                }
            }
        }
        auto db = child_builder().create(path);
        ASSERT_TRUE(db.has_value()) << db.error().debug();
        auto read = db->begin_read();
        ASSERT_TRUE(read.has_value());
        auto table = read->open_table<U64, ByteStr>(kTable);
        if (!table) {
            ASSERT_FALSE(any) << "commits were reported but the table is missing";
            continue;
        }
        if (any) {
            ASSERT_GT(table->len(), reported) << "a reported commit is missing";
            reported_total += 1;
        }
        auto iter = table->iter();
        ASSERT_TRUE(iter.has_value());
        for (std::uint64_t expected = 0;; ++expected) {
            auto entry = iter->next();
            ASSERT_TRUE(entry.has_value()) << entry.error().debug();
            if (!*entry) {
                ASSERT_EQ(expected, table->len());
                break;
            }
            ASSERT_EQ((*entry)->first.value(), expected);
            const auto value = (*entry)->second.value();
            ASSERT_EQ(std::string(value.begin(), value.end()), "value " + std::to_string(expected));
        }
    }
    // How far a child gets depends on the machine's load; over the whole run
    // some must have committed.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_GT(reported_total, 0u) << "no child got to commit";
#endif
}

}  // namespace
}  // namespace tarvek::engine::test
