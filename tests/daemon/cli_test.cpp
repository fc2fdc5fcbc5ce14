/*
 * Tests the daemon's command-line handling twice: in process through parse_cli with string
 * streams, and through the built binary with run_process. parse_cli returns either the parsed
 * settings (Cli) or a CliExit carrying an exit code, and writes to the out or err stream it is
 * given. The cases pin down the defaults (idle timeout 1800 s, not foreground), the mapping of an
 * idle timeout of 0 in effective_idle_timeout_secs, usage errors that exit 2 with text on err
 * only, help that exits 0 on out, and a start with no cache root that fails with exit 1.
 */
#include "daemon/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/process.hpp"

namespace tarvek {
namespace {

// Keeps the parse outcome together with whatever the parser wrote to each stream, so a case can
// check the result and the output in one place.
struct Parsed {
    std::variant<Cli, CliExit> result;
    std::string out, err;
};

// Each call gets fresh streams, so text written by one case never shows up in the next.
Parsed parse(std::vector<std::string> args) {
    std::ostringstream out, err;
    auto r = parse_cli(args, out, err);
    return {r, out.str(), err.str()};
}

TEST(Cli, AcceptedValues) {
    struct Case {
        std::vector<std::string> args;
        std::uint64_t secs;
        bool foreground;
    };
    // Covers the defaults, the separate and "=" forms of the flag in either order with
    // --foreground, and the full uint64_t range from 0 up to its largest value.
    const Case cases[] = {
        {{}, 1800, false},
        {{"--foreground"}, 1800, true},
        {{"--idle-timeout-secs", "0"}, 0, false},
        {{"--idle-timeout-secs", "18446744073709551615"}, 18446744073709551615ULL, false},
        {{"--idle-timeout-secs=60", "--foreground"}, 60, true},
    };
    for (const auto& c : cases) {
        const auto p = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<Cli>(p.result)) << p.err;
        EXPECT_EQ(std::get<Cli>(p.result).idle_timeout_secs, c.secs);
        EXPECT_EQ(std::get<Cli>(p.result).foreground, c.foreground);
        // No accepted input may write to err, not even a warning.
        EXPECT_TRUE(p.err.empty());
    }
    // Only 0 is rewritten, to 9223372036854775807; every other value passes through unchanged,
    // including the largest uint64_t.
    EXPECT_EQ(effective_idle_timeout_secs(0), 9223372036854775807ULL);
    EXPECT_EQ(effective_idle_timeout_secs(18446744073709551615ULL), 18446744073709551615ULL);
    EXPECT_EQ(effective_idle_timeout_secs(1800), 1800u);
}

TEST(Cli, UsageErrorsExitTwo) {
    // The value has to be plain decimal digits within uint64_t. A sign, a leading space, trailing
    // junk, one past the maximum or a missing value is rejected, and so is any unknown flag, a
    // positional argument and --version.
    const std::vector<std::vector<std::string>> cases = {
        {"--idle-timeout-secs", "-1"}, {"--idle-timeout-secs", "abc"},
        {"--idle-timeout-secs", "010x"}, {"--idle-timeout-secs", "18446744073709551616"},
        {"--idle-timeout-secs", "+5"},  {"--idle-timeout-secs", " 5"},
        {"--idle-timeout-secs"},        {"--bogus"},
        {"positional"},                 {"--version"},
    };
    for (const auto& args : cases) {
        const auto p = parse(args);
        // Every rejection is a CliExit rather than a partial Cli, with text on err and nothing on
        // out.
        ASSERT_TRUE(std::holds_alternative<CliExit>(p.result)) << args[0];
        EXPECT_EQ(std::get<CliExit>(p.result).code, 2) << args.back();
        EXPECT_FALSE(p.err.empty());
        EXPECT_TRUE(p.out.empty());
    }
}

// Help goes to out and exits 0. The checks search for fragments rather than comparing the whole
// text, so the wording around them can change.
TEST(Cli, HelpTexts) {
    const auto p = parse({"--help"});
    ASSERT_TRUE(std::holds_alternative<CliExit>(p.result));
    EXPECT_EQ(std::get<CliExit>(p.result).code, 0);
    EXPECT_NE(p.out.find("Long-lived companion to tarvek."), std::string::npos);
    EXPECT_NE(p.out.find("--foreground"), std::string::npos);
    EXPECT_NE(p.out.find("Reserved for forward compatibility \xe2\x80\x94 today the daemon always runs in "
                         "foreground; the wrapper relies on OS-level detachment to background it"),
              std::string::npos);
    EXPECT_NE(p.out.find("--idle-timeout-secs SECS"), std::string::npos);
    EXPECT_NE(p.out.find("Seconds of inactivity before the daemon exits. 0 disables"), std::string::npos);
    EXPECT_NE(p.out.find("1800"), std::string::npos);
}

// The binary has to turn the parser's CliExit codes into its process exit codes: 0 for help with
// nothing on stderr, and 2 for a bad value.
TEST(DaemonProcess, CommandLineExits) {
    const auto env = test::current_environment();
    const auto help = test::run_process(test::daemon_binary(), {"--help"}, env);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Long-lived companion to tarvek."), std::string::npos);
    EXPECT_TRUE(help.err.empty());

    const auto bad = test::run_process(test::daemon_binary(), {"--idle-timeout-secs", "-1"}, env);
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_FALSE(bad.err.empty());
}

// An empty environment leaves no way to find a cache root, so start-up stops before anything else
// with exit 1 and this exact line on stderr.
TEST(DaemonProcess, NoCacheRootFailsWithPathsError) {
    // No TARVEK_CACHE_DIR, USERPROFILE or HOME.
    const auto r = test::run_process(test::daemon_binary(), {}, test::Environment{});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tarvek-daemon failed: Paths(NoHomeDir)\n");
    EXPECT_TRUE(r.out.empty());
}

}  // namespace
}  // namespace tarvek
