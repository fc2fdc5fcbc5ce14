/*
 * Checks that stopping a linked vellow daemon clears the stored link in every case shown: a
 * missing binary, or a private link with no name, is dropped without running anything; a quick
 * stop runs with its argument and namespace; a hanging stop is killed once the deadline passes.
 * The fixture writes shell scripts into a temporary directory that record their call to a file, so
 * each test can see whether and how the binary ran.
 */
#include "daemon/vellow_stop.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/memory_state_store.hpp"
#include "platform/files.hpp"
#include "support/process.hpp"

namespace tarvek {
namespace {

using namespace std::chrono_literals;

struct Fixture {
    test::TempDir dir;
    CachePaths paths = resolve_cache_paths_from(dir.path(), std::nullopt).value();
    MemoryStateStore store;
    std::string record = dir.path() + "/record";

    std::string script(const std::string& body) {
        const std::string path = dir.path() + "/vellow";
        // The temporary ofstream is flushed and closed at the end of this statement, so the script
        // is complete before chmod makes it executable.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
        return path;
    }
    void link(std::string binary, bool private_daemon, std::optional<std::string> name) {
        VellowDaemonLink l;
        l.binary_path = std::move(binary);
        l.cache_dir = "/vc";
        l.private_daemon = private_daemon;
        l.daemon_name = std::move(name);
        ASSERT_TRUE(store.write_vellow_link(l));
    }
    // value() asserts that the store read succeeded; has_value() then tells whether a link is
    // still stored.
    bool linked() { return store.read_vellow_link().value().has_value(); }
};

TEST(VellowStop, UnusableLinksAreClearedWithoutStartingAnything) {
    Fixture f;
    stop_linked_vellow_daemon(f.store);  // no link: nothing happens

    f.link(f.dir.path() + "/missing", false, std::nullopt);
    stop_linked_vellow_daemon(f.store);
    EXPECT_FALSE(f.linked());

    const auto exe = f.script("touch " + f.record + "\n");
    f.link(exe, true, std::nullopt);  // a private daemon needs its name
    stop_linked_vellow_daemon(f.store);
    EXPECT_FALSE(f.linked());
    // The record file is absent, which shows the script was never started for the unnamed private
    // link.
    EXPECT_FALSE(platform::path_metadata_ok(f.record));
}

TEST(VellowStop, QuickStopIsAwaitedAndHangingStopIsKilledAtTheDeadline) {
    Fixture f;
    f.link(f.script("echo \"$1 $VELLOW_DAEMON_NAMESPACE\" > " + f.record + "\n"), true, "ns");
    // The second value acts as the deadline, as the 200 ms run below shows; 2000 ms leaves the
    // script time to finish and be awaited.
    stop_linked_vellow_daemon(f.store, {5ms, 2000ms});
    EXPECT_EQ(platform::read_file(f.record).value(), "stop ns\n");
    EXPECT_FALSE(f.linked());

    f.link(f.script("exec sleep 30\n"), false, std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    stop_linked_vellow_daemon(f.store, {5ms, 200ms});
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows the stop waited out the whole deadline; the upper bound, far below the
    // script's 30 s sleep, shows the process was killed rather than awaited.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(f.linked());
}

}  // namespace
}  // namespace tarvek
