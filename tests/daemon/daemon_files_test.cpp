/*
 * Tests the daemon's files under a temporary cache root and the checks built on them. The pid file
 * holds two lines, the pid and then the executable path; the tests parse that format, write and
 * read it back, and remove it only when it names the calling process. The lifecycle log gets one
 * compact JSON line per event. local_daemon_check reads the pid file and reports a daemon as
 * running only when that pid is a live process whose image stem is the daemon's name. The last
 * test fixes the display and debug texts of DbError for each of its stages.
 */
#include "daemon/daemon_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/bytes.hpp"
#include "base/digest.hpp"
#include "daemon/already_running.hpp"
#include "state/db_error.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/process.hpp"

namespace tarvek {
namespace {

// Cache paths are resolved from the temporary directory with std::nullopt as the second argument;
// value() assumes resolution succeeds.
CachePaths paths_in(const test::TempDir& dir) {
    return resolve_cache_paths_from(dir.path(), std::nullopt).value();
}

// The pid line tolerates a single leading '+', leading zeros, surrounding whitespace (Unicode
// spaces included) and CRLF. The executable line is trimmed, may lack its final newline, and
// anything after it is ignored. For example, " 4242\r\n /x y \r\n" parses to {4242, "/x y"}. A
// negative pid, trailing junk, an empty or sign-only pid, 4294967296 (just over uint32_t), or a
// missing or blank second line all give std::nullopt.
TEST(PidFile, ParseTable) {
    struct Case {
        std::string_view text;
        std::optional<PidFileRecord> expected;
    };
    const Case cases[] = {
        {"4242\n/opt/tarvek-daemon\n", PidFileRecord{4242, "/opt/tarvek-daemon"}},
        {"+4242\n/x\n", PidFileRecord{4242, "/x"}},
        {" 4242\r\n /x y \r\n", PidFileRecord{4242, "/x y"}},
        {"\xC2\xA0"
         "7\xE3\x80\x80\n/x",
         PidFileRecord{7, "/x"}},  // no-break and ideographic spaces
        {"4294967295\n/x\nextra\n", PidFileRecord{4294967295u, "/x"}},
        {"0042\n/x\n", PidFileRecord{42, "/x"}},
        {"-4242\n/x\n", std::nullopt},
        {"4242x\n/x\n", std::nullopt},
        {"\n/x\n", std::nullopt},
        {"+\n/x\n", std::nullopt},
        {"++1\n/x\n", std::nullopt},
        {"4294967296\n/x\n", std::nullopt},
        {"4242\n", std::nullopt},
        {"4242", std::nullopt},
        {"4242\n  \r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // Printing the text makes it clear which row failed.
        EXPECT_EQ(parse_pid_file(c.text), c.expected) << "text: " << c.text;
    }
}

// remove_pid_file deletes the file only when it names the pid passed in, and a missing file is not
// an error. A file that is not valid UTF-8 reads as if there were no pid file at all.
TEST(PidFile, WriteReadAndRemoveOnlyOwnFile) {
    test::TempDir dir;
    const auto paths = paths_in(dir);
    ASSERT_TRUE(write_pid_file(paths));
    const auto text = platform::read_file(pid_file_path(paths)).value();
    EXPECT_EQ(text, std::to_string(platform::current_pid()) + "\n" + *platform::current_exe() + "\n");
    EXPECT_EQ(read_pid_file(paths), (PidFileRecord{platform::current_pid(), *platform::current_exe()}));

    // Another daemon's file stays.
    ASSERT_TRUE(platform::write_file(pid_file_path(paths), "1\n/other/tarvek-daemon\n"));
    // The file now names pid 1, so removing it with this process's pid has to leave it in place.
    remove_pid_file(paths, platform::current_pid());
    EXPECT_TRUE(platform::path_metadata_ok(pid_file_path(paths)));

    ASSERT_TRUE(write_pid_file(paths));
    remove_pid_file(paths, platform::current_pid());
    EXPECT_FALSE(platform::path_metadata_ok(pid_file_path(paths)));
    remove_pid_file(paths, platform::current_pid());  // missing file: silent

    // Invalid UTF-8 reads as no pid file.
    ASSERT_TRUE(platform::write_file(pid_file_path(paths), "12\n/\xff\n"));
    EXPECT_FALSE(read_pid_file(paths));
}

// Keys always come in the order ts_ms, pid, event, with no spaces, and each line ends in a
// newline. 4294967295 shows that the pid is printed over the full uint32_t range.
TEST(LifecycleLog, LinesAreCompactOrderedAndAppended) {
    EXPECT_EQ(lifecycle_line(1700000000000, 1234, "spawn"),
              R"({"ts_ms":1700000000000,"pid":1234,"event":"spawn"})"
              "\n");
    EXPECT_EQ(lifecycle_line(0, 4294967295u, "died-idle"),
              R"({"ts_ms":0,"pid":4294967295,"event":"died-idle"})"
              "\n");
    test::TempDir dir;
    const auto paths = paths_in(dir);
    // The timestamps that append_lifecycle_event writes are not fixed, so the lines below are
    // matched by their pid and event suffix rather than compared whole.
    append_lifecycle_event(paths, kEventSpawn);  // creates the directory
    append_lifecycle_event(paths, kEventDiedShutdown);
    const auto text = platform::read_file(lifecycle_log_path(paths)).value();
    const auto pid = std::to_string(platform::current_pid());
    // The cut keeps the first line's newline, so the second part starts exactly at the second
    // event.
    const auto first = text.substr(0, text.find('\n') + 1);
    const auto second = text.substr(first.size());
    EXPECT_NE(first.find(",\"pid\":" + pid + ",\"event\":\"spawn\"}\n"), std::string::npos) << text;
    EXPECT_NE(second.find(",\"pid\":" + pid + ",\"event\":\"died-shutdown\"}\n"), std::string::npos) << text;
}

// Only the last extension is removed and case is kept; a leading dot does not count as an
// extension, so ".hidden" stays as it is.
TEST(AlreadyRunning, FileStem) {
    EXPECT_EQ(file_stem("/usr/bin/tarvek-daemon"), "tarvek-daemon");
    EXPECT_EQ(file_stem("/tools/TARVEK-DAEMON.EXE"), "TARVEK-DAEMON");
    EXPECT_EQ(file_stem("/tools/tarvek-daemon.old.exe"), "tarvek-daemon.old");
    EXPECT_EQ(file_stem("/tools/.hidden"), ".hidden");
    EXPECT_EQ(file_stem("tarvek-daemon"), "tarvek-daemon");
}

// The executable path in the pid file ("/anything") plays no part here. Only the live image name
// counts, compared in ASCII case-insensitively after its extension is dropped, so
// "tarvek-daemon-old" and "tarvek" do not match.
TEST(AlreadyRunning, LocalCheckNeedsLiveProcessOfDaemonImage) {
    test::TempDir dir;
    const auto paths = paths_in(dir);
    ASSERT_TRUE(platform::create_dir_all(daemon_dir(paths)));
    EXPECT_FALSE(local_daemon_check(paths).running);  // no pid file

    auto name_in_pid_file = [&](std::uint32_t pid) {
        ASSERT_TRUE(platform::write_file(pid_file_path(paths), std::to_string(pid) + "\n/anything\n"));
    };
    // A live process under an image named like the daemon, in any ASCII case.
    const std::pair<const char*, bool> images[] = {{"tarvek-daemon", true},
                                                   {"TARVEK-DAEMON.EXE", true},
                                                   {"tarvek-daemon-old", false},
                                                   {"tarvek", false}};
    for (const auto& [image, daemon_like] : images) {
        const std::string copy = dir.path() + "/" + image;
        // Each copy is the same sleep binary under a different file name, so the image name is the
        // only thing that changes between cases.
        std::filesystem::copy_file("/bin/sleep", copy);
        std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
        auto child = platform::Child::spawn({copy, {"30"}, {}});
        ASSERT_TRUE(child);
        name_in_pid_file(child->pid());
        const auto result = local_daemon_check(paths);
        EXPECT_EQ(result.running, daemon_like) << image;
        if (daemon_like) {
            EXPECT_EQ(result.pid, child->pid());
        }
        // Waiting reaps the child, so the same pid no longer names a live process at the check
        // that follows.
        ASSERT_TRUE(child->kill());
        ASSERT_TRUE(child->wait());
        // The same pid once the process has exited.
        EXPECT_FALSE(local_daemon_check(paths).running) << image;
    }
    // Pids that name no single process, and a live process of another image.
    for (std::uint32_t pid : {0u, 4294967295u, platform::current_pid()}) {
        // 0 and 4294967295 name no single process, and this test's own pid is alive but runs a
        // different image; each of them must read as not running.
        name_in_pid_file(pid);
        EXPECT_FALSE(local_daemon_check(paths).running) << pid;
    }
}

// display() gives "qorm <stage> error: " followed by the cause's message, and debug() gives
// "Stage(<cause name>)". The io() form follows its own "IO error:" and "Io(...)" patterns.
TEST(DbErrorText, DisplayAndDebugPerStage) {
    const ErasedError cause{"Database already open. Cannot acquire lock.", "DatabaseAlreadyOpen"};
    EXPECT_EQ(DbError(DbError::Database{cause}).display(),
              "qorm database error: Database already open. Cannot acquire lock.");
    EXPECT_EQ(DbError(DbError::Database{cause}).debug(), "Database(DatabaseAlreadyOpen)");
    EXPECT_EQ(DbError(DbError::Commit{cause}).display().substr(0, 19), "qorm commit error: ");
    EXPECT_EQ(DbError(DbError::Transaction{cause}).debug().substr(0, 12), "Transaction(");
    EXPECT_EQ(DbError(DbError::Table{cause}).display().substr(0, 18), "qorm table error: ");
    EXPECT_EQ(DbError(DbError::Storage{cause}).display().substr(0, 20), "qorm storage error: ");
    const auto io = DbError::io(IoError::custom(IoErrorKind::InvalidData, "row has no tag"));
    EXPECT_EQ(io.display(), "IO error: row has no tag");
    EXPECT_EQ(io.debug(), "Io(Custom { kind: InvalidData, error: \"row has no tag\" })");
}

}  // namespace
}  // namespace tarvek
