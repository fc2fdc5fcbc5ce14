/*
 * Tests FileBackend on real files in a temporary directory, each opened through open_backend.
 * Besides transfers, lengths and sync, it checks that the backend holds an exclusive lock. A
 * second open fails in this process and in a forked child without leaving a descriptor behind, and
 * close releases the lock. A program started while the file is open does not keep the lock after
 * the backend is destroyed.
 */
#include "engine/page_store/file_backend.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.hpp"

namespace tarvek::engine {
namespace {

// Counts this process's open descriptors by listing /proc/self/fd, skipping . and ..; the
// directory's own descriptor is counted on every call, so comparing two counts is unaffected.
int open_descriptor_count() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

std::expected<FileBackend, DatabaseError> open_backend(const std::string& path) {
    // A failure to open becomes an Io StorageError inside DatabaseError; FileBackend::create can
    // fail on its own, as with DatabaseAlreadyOpen.
    auto file = platform::File::open_or_create(path);
    if (!file) return std::unexpected(DatabaseError(StorageError::io(file.error())));
    return FileBackend::create(std::move(*file));
}

TEST(FileBackend, TransfersLengthsAndSync) {
    test::TempDir dir;
    auto backend = open_backend(dir.path() + "/db");
    ASSERT_TRUE(backend.has_value());
    EXPECT_TRUE(backend->lock_supported());
    EXPECT_EQ(backend->len(), 0u);
    const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5};
    // Writing 5 bytes at offset 10 into an empty file sets the length to 15.
    ASSERT_TRUE(backend->write(10, data).has_value());
    EXPECT_EQ(backend->len(), 15u);
    std::vector<std::uint8_t> out(5);
    ASSERT_TRUE(backend->read(10, out).has_value());
    EXPECT_EQ(out, data);
    // Zero-length transfers succeed anywhere, even past the end.
    EXPECT_TRUE(backend->read(1000, {}).has_value());
    EXPECT_TRUE(backend->write(1000, {}).has_value());
    EXPECT_EQ(backend->len(), 15u);
    // A file that ends before the span is full is an error, not a short read.
    std::vector<std::uint8_t> past(8);
    // Bytes 12 to 19 run past the length of 15, so the read fails with UnexpectedEof.
    auto short_read = backend->read(12, past);
    ASSERT_FALSE(short_read.has_value());
    EXPECT_EQ(short_read.error().kind(), IoErrorKind::UnexpectedEof);
    // set_len both grows and shrinks the file.
    ASSERT_TRUE(backend->set_len(4096).has_value());
    EXPECT_EQ(backend->len(), 4096u);
    ASSERT_TRUE(backend->set_len(3).has_value());
    EXPECT_EQ(backend->len(), 3u);
    EXPECT_TRUE(backend->sync_data().has_value());
    EXPECT_NE(backend->debug().find("FileBackend { lock_supported: true, file: "), std::string::npos);
}

TEST(FileBackend, VectoredWriteEqualsOneWriteOfTheConcatenation) {
    test::TempDir dir;
    auto backend = open_backend(dir.path() + "/db");
    ASSERT_TRUE(backend.has_value());
    // More parts than one system call takes, of uneven sizes, some empty.
    std::vector<std::vector<std::uint8_t>> parts;
    // The file starts empty, so the vectored write at offset 7 leaves 7 zero bytes before its
    // data.
    std::vector<std::uint8_t> expected(7, 0);  // the gap before the offset
    for (std::size_t i = 0; i < 150; ++i) {
        // Every fifth part is empty; each other part holds 1 to 300 bytes, part i filled with the
        // value i.
        parts.emplace_back(i % 5 == 0 ? 0 : (i * 37) % 300 + 1, static_cast<std::uint8_t>(i));
        expected.insert(expected.end(), parts.back().begin(), parts.back().end());
    }
    std::vector<std::span<const std::uint8_t>> spans(parts.begin(), parts.end());
    ASSERT_TRUE(backend->write_vectored(7, spans).has_value());
    EXPECT_EQ(backend->len(), expected.size());
    std::vector<std::uint8_t> out(expected.size());
    ASSERT_TRUE(backend->read(0, out).has_value());
    EXPECT_EQ(out, expected);
    // An empty vectored write, even at an offset inside the file, leaves the length unchanged.
    ASSERT_TRUE(backend->write_vectored(3, {}).has_value());
    EXPECT_EQ(backend->len(), expected.size());
}

TEST(FileBackend, SecondOpenFailsInThisProcessAndAnother) {
    test::TempDir dir;
    const std::string path = dir.path() + "/db";
    auto first = open_backend(path);
    ASSERT_TRUE(first.has_value());

    const int before = open_descriptor_count();
    auto second = open_backend(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display(), "Database already open. Cannot acquire lock.");
    EXPECT_EQ(second.error().debug(), "DatabaseAlreadyOpen");
    // The failed open left no extra descriptor behind.
    EXPECT_EQ(open_descriptor_count(), before);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child tries the same path and exits 42 only if it got DatabaseAlreadyOpen; _exit
        // skips the exit handling the child inherited from the test process.
        auto other = open_backend(path);
        _exit(!other && other.error().is<DatabaseError::DatabaseAlreadyOpen>() ? 42 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);

    // close() releases the lock though the handle stays open.
    ASSERT_TRUE(first->close().has_value());
    auto again = open_backend(path);
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(again->close().has_value());
}

TEST(FileBackend, LockIsNotInheritedByChildren) {
    test::TempDir dir;
    const std::string path = dir.path() + "/db";
    std::optional<FileBackend> backend;
    {
        auto opened = open_backend(path);
        ASSERT_TRUE(opened.has_value());
        // Moved into an optional so the test can destroy the backend at a chosen point.
        backend.emplace(std::move(*opened));
    }
    // A program started now must not keep the file's description (and with it
    // the lock) alive after the backend is gone.
    test::ChildProcess sleeper("/bin/sleep", {"5"}, test::current_environment());
    backend.reset();
    auto reopened = open_backend(path);
    // Reopening succeeds only if the sleeper did not inherit the file; the sleeper outlives this
    // check and is killed afterwards.
    EXPECT_TRUE(reopened.has_value());
    sleeper.send_signal(SIGKILL);
    sleeper.wait(std::chrono::seconds(5));
}

}  // namespace
}  // namespace tarvek::engine
