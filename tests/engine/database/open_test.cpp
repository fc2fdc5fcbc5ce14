/*
 * Tests for opening a database: what repair the open runs on a new, cleanly closed, crashed or
 * damaged file, with the repair's progress reports collected by `Opener`, and which transaction
 * ids follow. They also cover a repair aborted from its callback, a database after a failed sync,
 * a database dropped while a fatal assertion unwinds, the exclusive file lock and a path that
 * cannot be opened. Each test builds its file on an in-memory `FaultDisk`, and uses its durable
 * image as the file a crashed process leaves.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fatal.hpp"
#include "db_test_support.hpp"
#include "support/process.hpp"

namespace tarvek::engine::test {
namespace {

TEST(DatabaseOpen, NewFileIsRepairedOnceAndACleanCloseReopensWithoutRepair) {
    auto disk = FaultDisk::create();
    Opener opener;
    {
        auto db = opener.open(disk);
        ASSERT_TRUE(db.has_value()) << db.error().debug();
        // A new file holds no saved allocator state: its first commit is the
        // repair's (id 1). The tracker starts one above it, and the open's
        // own savepoint transaction takes the next id.
        EXPECT_EQ(opener.progress, (std::vector<double>{0.0, 0.6, 0.9}));
        EXPECT_EQ(DatabaseTestPeer::pages(*db)->latest_transaction_id(), 1u);
        auto txn = db->begin_write();
        ASSERT_TRUE(txn.has_value());
        // Worked through: the repair commits id 1, the open's savepoint transaction takes 3, so
        // the first writer gets 4.
        EXPECT_EQ(txn->transaction_id(), 4u);
        write_rows(*txn, {{"t", {{1, "one"}, {2, "two"}}}});
        ASSERT_TRUE(std::move(*txn).commit().has_value());
    }
    // The second reopen shows that the first reopen's own close also saved the allocator state, so
    // repair stays skipped across repeated opens.
    for (int reopen = 0; reopen < 2; ++reopen) {
        auto db = opener.open(disk);
        ASSERT_TRUE(db.has_value()) << db.error().debug();
        EXPECT_TRUE(opener.progress.empty()) << "a cleanly closed file is not repaired";
        EXPECT_EQ(read_rows(*db, "t"), (Rows{{1, "one"}, {2, "two"}}));
        auto latest = DatabaseTestPeer::pages(*db)->latest_transaction_id();
        ASSERT_TRUE(latest.has_value());
        auto txn = db->begin_write();
        ASSERT_TRUE(txn.has_value());
        // Without a repair commit, the next writer sits one id closer to the latest commit than
        // after a crash, where the gap is 4.
        EXPECT_EQ(txn->transaction_id(), *latest + 3);
    }
}

TEST(DatabaseOpen, ACrashedFileIsRepairedAndKeepsItsCommits) {
    auto disk = FaultDisk::create();
    Opener opener;
    auto db = opener.open(disk);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(commit_rows(*db, {{"t", {{7, "seven"}}}}).has_value());
    auto latest = DatabaseTestPeer::pages(*db)->latest_transaction_id();
    ASSERT_TRUE(latest.has_value());

    // The process dies here: the file is left as the last commit wrote it.
    auto crashed = FaultDisk::create(disk->durable_image());
    auto reopened = opener.open(crashed);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().debug();
    // A crashed file gets the same three progress reports as a new one, because neither holds
    // saved allocator state to load.
    EXPECT_EQ(opener.progress, (std::vector<double>{0.0, 0.6, 0.9}));
    EXPECT_EQ(read_rows(*reopened, "t"), (Rows{{7, "seven"}}));
    // The repair commit takes latest + 1, the open's savepoint transaction
    // latest + 3, the next writer latest + 4.
    auto txn = reopened->begin_write();
    ASSERT_TRUE(txn.has_value());
    EXPECT_EQ(txn->transaction_id(), *latest + 4);
}

TEST(DatabaseOpen, AnAbortedRepairFailsTheOpenAndWritesNothing) {
    auto disk = FaultDisk::create();
    Opener opener;
    auto db = opener.open(disk);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(commit_rows(*db, {{"t", {{1, "a"}}}}).has_value());
    const auto crashed = disk->durable_image();

    std::optional<std::vector<std::uint8_t>> first_image;
    // The repair is stopped at each of the three progress values in turn, each time on a fresh
    // copy of the same crashed image.
    for (const double abort_at : {0.0, 0.6, 0.9}) {
        SCOPED_TRACE(abort_at);
        auto copy = FaultDisk::create(crashed);
        Opener aborting;
        aborting.abort_at = abort_at;
        auto refused = aborting.open(copy);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), DatabaseError(DatabaseError::RepairAborted{}));
        EXPECT_EQ(refused.error().display(), "Database repair aborted.");
        // The last recorded report is the one that set `aborted`, so the callback is not called
        // again once a report aborts.
        EXPECT_EQ(aborting.progress.back(), abort_at);
        // What the page store wrote when it opened the file is all there is,
        // whichever report stopped the repair.
        if (!first_image) first_image = copy->image();
        // Every aborted attempt must leave the same bytes, whichever report stopped it.
        EXPECT_EQ(copy->image(), *first_image);

        // The non-aborting opener repairs the same copy fully, which proves the aborted attempt
        // left the file repairable.
        auto repaired = opener.open(copy);
        ASSERT_TRUE(repaired.has_value()) << repaired.error().debug();
        EXPECT_EQ(opener.progress, (std::vector<double>{0.0, 0.6, 0.9}));
        EXPECT_EQ(read_rows(*repaired, "t"), (Rows{{1, "a"}}));
    }
}

TEST(DatabaseOpen, AfterAnIoErrorWritesAreRefusedAndTheCloseCommitsNothing) {
    auto disk = FaultDisk::create();
    Opener opener;
    {
        auto opened = opener.open(disk);
        ASSERT_TRUE(opened.has_value());
        // The optional lets `db.reset()` drop the database at a chosen point, after the write and
        // close counts have been taken.
        std::optional<Database> db(std::move(*opened));
        ASSERT_TRUE(commit_rows(*db, {{"t", {{1, "kept"}}}}).has_value());
        disk->fail_nth(BackendOp::SyncData, 1, FailMode::Always);
        auto failed = commit_rows(*db, {{"t", {{2, "lost"}}}});
        ASSERT_FALSE(failed.has_value());

        auto refused = db->begin_write();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().display(),
                  "Previous I/O error occurred. Please close and re-open the database.");
        // Failures are cleared before the drop, so an unchanged write count means the close chose
        // not to commit rather than that its writes failed.
        disk->clear_failures();
        const std::size_t writes = disk->count(BackendOp::Write);
        const std::size_t closes = disk->count(BackendOp::Close);
        db.reset();
        EXPECT_EQ(disk->count(BackendOp::Write), writes);
        EXPECT_EQ(disk->count(BackendOp::Close), closes + 1);
    }
    auto reopened = opener.open(FaultDisk::create(disk->durable_image()));
    ASSERT_TRUE(reopened.has_value()) << reopened.error().debug();
    // The close committed nothing, so the reopened durable image needs repair, and row 2 from the
    // failed commit is absent.
    EXPECT_FALSE(opener.progress.empty());
    EXPECT_EQ(read_rows(*reopened, "t"), (Rows{{1, "kept"}}));
}

TEST(DatabaseOpen, DroppedWhileAFatalFailureUnwindsMakesNoCommit) {
    auto disk = FaultDisk::create();
    Opener opener;
    std::size_t writes = 0;
    // `fatal` throws `FatalAssertion`, so `db` is destroyed during stack unwinding, and the catch
    // below ends the unwinding.
    try {
        auto db = opener.open(disk);
        ASSERT_TRUE(db.has_value());
        ASSERT_TRUE(commit_rows(*db, {{"t", {{1, "a"}}}}).has_value());
        writes = disk->count(BackendOp::Write);
        fatal("test failure");
    } catch (const FatalAssertion&) {
    }
    EXPECT_EQ(disk->count(BackendOp::Write), writes);
    // The same disk is reopened, not a durable image: the drop during unwinding wrote no closing
    // commit, so the open must repair.
    auto reopened = opener.open(disk);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(opener.progress, (std::vector<double>{0.0, 0.6, 0.9})) << "the file was not closed cleanly";
    EXPECT_EQ(read_rows(*reopened, "t"), (Rows{{1, "a"}}));
}

// The exclusive lock keeps out a second opener in this process and in a
// child process until the first database is dropped.
TEST(DatabaseOpen, ASecondOpenerOfTheSameFileIsRefusedUntilTheFirstIsDropped) {
    tarvek::test::TempDir dir;
    const std::string path = dir.path() + "/state.qorm";
    const std::string refused = "Database already open. Cannot acquire lock.";
    // The child process exits with 0 when its open succeeds, 3 on the lock refusal and 4 on any
    // other error, and the parent returns that status or -1 when the child did not exit normally.
    // `_Exit` keeps the child from running the parent's exit handlers and destructors.
    auto second_open_in_child = [&] {
        const pid_t child = fork();
        if (child == 0) {
            auto db = DatabaseBuilder().set_cache_size(1 << 20).create(path);
            std::_Exit(db ? 0 : db.error().display() == refused ? 3 : 4);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    {
        auto first = DatabaseBuilder().set_cache_size(1 << 20).create(path);
        ASSERT_TRUE(first.has_value()) << first.error().debug();
        ASSERT_TRUE(commit_rows(*first, {{"t", {{1, "a"}}}}).has_value());
        // A second open in the same process is refused by the lock even though the first database
        // is still live.
        auto second = DatabaseBuilder().create(path);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error(), DatabaseError(DatabaseError::DatabaseAlreadyOpen{}));
        EXPECT_EQ(second.error().display(), refused);
        EXPECT_EQ(second_open_in_child(), 3);
    }
    EXPECT_EQ(second_open_in_child(), 0);
    int repairs = 0;
    auto again = DatabaseBuilder()
                     .set_cache_size(1 << 20)
                     .set_repair_callback([&](RepairSession&) { ++repairs; })
                     .create(path);
    ASSERT_TRUE(again.has_value()) << again.error().debug();
    EXPECT_EQ(repairs, 0);
    EXPECT_EQ(read_rows(*again, "t"), (Rows{{1, "a"}}));
}

TEST(DatabaseOpen, AnUnopenableFileIsAnIoError) {
    tarvek::test::TempDir dir;
    // The `missing` directory does not exist in the fresh temporary directory, so the file cannot
    // be created, and the error arrives as `Storage` wrapping `Io`.
    auto db = DatabaseBuilder().create(dir.path() + "/missing/state.qorm");
    ASSERT_FALSE(db.has_value());
    ASSERT_TRUE(db.error().is<DatabaseError::Storage>());
    EXPECT_TRUE(std::get<DatabaseError::Storage>(db.error().value()).error.is<StorageError::Io>());
}

}  // namespace
}  // namespace tarvek::engine::test
