/*
 * Implements File on POSIX descriptors. Every open adds O_CLOEXEC, reads and writes use pread,
 * pwrite and pwritev at explicit offsets so no call moves a shared position, and the lock is flock
 * with LOCK_NB. Interrupted calls are retried except fdatasync, and errors become IoError from
 * errno. A File owns one descriptor, with -1 meaning none; moves hand it over, and close releases
 * it at most once.
 */
#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <climits>
#include <utility>

namespace tarvek::platform {

namespace {

// Reads errno at once, so it must be called straight after the failed call, before anything else
// can change errno.
std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

// O_CLOEXEC on every open keeps the descriptor out of programs started by exec; an open
// interrupted by a signal is retried.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Examples: "db" gives ".", "/db" gives "/", and "data/db" gives "data".
std::string parent_dir(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::expected<void, IoError> sync_directory(const std::string& dir) {
    const int fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return last_error();
    const int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int saved = errno;
    ::close(fd);
    // Some file systems refuse to sync a directory; the file itself is fine.
    if (rc != 0 && saved != EINVAL && saved != EROFS) return std::unexpected(IoError::from_errno(saved));
    return {};
}

}  // namespace

std::expected<File, IoError> File::open_existing(const std::string& path) {
    const int fd = open_retrying(path.c_str(), O_RDWR);
    if (fd < 0) return last_error();
    return File(fd);
}

// Opening first and creating with O_EXCL only on ENOENT means only one of several racing openers
// creates the file; one that sees EEXIST loops back to open it. A failed directory sync returns
// its error, which leaves the new file on disk and closes its handle as `file` is destroyed.
std::expected<File, IoError> File::open_or_create(const std::string& path) {
    for (;;) {
        int fd = open_retrying(path.c_str(), O_RDWR);
        if (fd >= 0) return File(fd);
        if (errno != ENOENT) return last_error();
        fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            File file(fd);
            if (auto synced = sync_directory(parent_dir(path)); !synced) return std::unexpected(synced.error());
            return file;
        }
        if (errno != EEXIST) return last_error();
        // Someone else created it between the two opens: open theirs.
    }
}

// The source is left at -1, so its destructor closes nothing.
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
    // Guards against self-move, which would otherwise close the handle it keeps.
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

File::~File() { close(); }

void File::close() noexcept {
    if (handle_ >= 0) {
        ::close(handle_);  // the descriptor is gone even when close reports EINTR
        handle_ = -1;
    }
}

std::expected<std::uint64_t, IoError> File::len() const {
    struct stat st {};
    if (::fstat(handle_, &st) != 0) return last_error();
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, IoError> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        // Each call asks for at most SSIZE_MAX bytes so the count fits the ssize_t result; a short
        // read continues at offset + done.
        const std::size_t want = std::min<std::size_t>(out.size() - done, SSIZE_MAX);
        const ssize_t n = ::pread(handle_, out.data() + done, want, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // A read of 0 means end of file: with 4096 bytes wanted and 100 left, the first call gives
        // 100 and the next gives 0, and out holds those 100 bytes when the error returns.
        if (n == 0) return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, IoError> File::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) const {
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t want = std::min<std::size_t>(data.size() - done, SSIZE_MAX);
        const ssize_t n = ::pwrite(handle_, data.data() + done, want, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, IoError> File::write_vectored_at(std::uint64_t offset,
                                                    std::span<const std::span<const std::uint8_t>> parts) const {
    // Each call takes at most this many parts (well under any IOV_MAX) and
    // SSIZE_MAX bytes; a short write resumes inside the part it stopped in.
    constexpr std::size_t PARTS_PER_CALL = 64;
    std::array<iovec, PARTS_PER_CALL> iov{};
    std::size_t part = 0;
    std::size_t done_in_part = 0;
    while (true) {
        // Skips finished and empty parts, so the part that building starts from has bytes left and
        // count is at least 1.
        while (part < parts.size() && done_in_part == parts[part].size()) {
            ++part;
            done_in_part = 0;
        }
        if (part == parts.size()) return {};

        std::size_t count = 0;
        std::size_t bytes = 0;
        for (std::size_t i = part; i < parts.size() && count < PARTS_PER_CALL; ++i) {
            const std::size_t skip = i == part ? done_in_part : 0;
            // The SSIZE_MAX - bytes budget caps the call's total; once it is spent, every later
            // length is 0 and the loop stops.
            const std::size_t len = std::min<std::size_t>(parts[i].size() - skip, SSIZE_MAX - bytes);
            if (len == 0) {
                if (bytes == SSIZE_MAX) break;
                continue;
            }
            iov[count++] = iovec{const_cast<std::uint8_t*>(parts[i].data() + skip), len};
            bytes += len;
        }
        // offset always names the file position of the next unwritten byte, because it advances by
        // each write's result.
        const ssize_t n = ::pwritev(handle_, iov.data(), static_cast<int>(count), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));

        offset += static_cast<std::uint64_t>(n);
        auto left = static_cast<std::size_t>(n);
        // Maps the written count back onto the parts. Example: sizes 10, 0 and 5 with a write of
        // 12 finish part 0, pass the empty part, and leave part 2 at done_in_part 2.
        while (left > 0) {
            const std::size_t take = std::min(left, parts[part].size() - done_in_part);
            done_in_part += take;
            left -= take;
            if (done_in_part == parts[part].size()) {
                ++part;
                done_in_part = 0;
            }
        }
    }
}

std::expected<void, IoError> File::set_len(std::uint64_t len) const {
    int rc;
    do {
        rc = ::ftruncate(handle_, static_cast<off_t>(len));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return last_error();
    return {};
}

std::expected<void, IoError> File::sync_data() const {
    // Never retried: after a failed flush the kernel may have dropped the
    // dirty pages, so a second attempt could report success falsely.
    if (::fdatasync(handle_) != 0) return last_error();
    return {};
}

std::expected<LockOutcome, IoError> File::try_lock_exclusive() const {
    int rc;
    do {
        // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of blocking.
        rc = ::flock(handle_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return LockOutcome::Locked;
    switch (errno) {
        case EWOULDBLOCK: return LockOutcome::HeldElsewhere;
        case ENOSYS:
        case EOPNOTSUPP:
        case ENOLCK: return LockOutcome::Unsupported;
        default: return last_error();
    }
}

std::expected<void, IoError> File::unlock() const {
    int rc;
    do {
        rc = ::flock(handle_, LOCK_UN);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return last_error();
    return {};
}

}  // namespace tarvek::platform
