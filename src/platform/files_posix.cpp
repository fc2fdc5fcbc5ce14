/*
 * Whole-file I/O over POSIX calls: creating directory trees, replacing or appending a file's
 * contents, streaming a regular file to a callback, reading one into a size-capped string,
 * unlinking, and probing a path with stat. Descriptors are held in UniqueFd, so every early return
 * closes them. read_file is built on read_file_chunks.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/files.hpp"
#include "platform/named_pipe.hpp"

namespace tarvek::platform {
namespace {

// Retries only on EINTR. One write call must take the whole buffer; any shorter count is reported
// as WriteZero, not continued.
std::expected<void, IoError> write_once(int fd, std::string_view data) {
    for (;;) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(IoError::from_errno(errno));
        if (static_cast<std::size_t>(n) != data.size()) {
            return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
        }
        return {};
    }
}

}  // namespace

std::expected<void, IoError> create_dir_all(const std::string& path) {
    std::error_code ec;
    // The error_code overload keeps filesystem exceptions out. A directory that already exists is
    // not an error.
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    return {};
}

std::expected<void, IoError> write_file(const std::string& path, std::string_view data) {
    // O_TRUNC drops the old contents; mode 0644 applies only when the file is created, and the
    // umask narrows it.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
    return write_once(fd.get(), data);
}

std::expected<void, IoError> append_file(const std::string& path, std::string_view data) {
    // O_APPEND makes the kernel place each write at the current end of the file.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
    return write_once(fd.get(), data);
}

std::expected<void, IoError> read_file_chunks(
    const std::string& path, const std::function<void(std::span<const std::uint8_t>)>& sink) {
    // Non-blocking open: a FIFO planted at the path must not hang the reader.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
    struct stat st {};
    // The type is taken from the opened descriptor rather than the path, so it is the type of the
    // file actually read.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "not a regular file"));
    std::uint8_t buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(IoError::from_errno(errno));
        if (n == 0) return {};
        // Each span points into the stack buffer and is valid only during that sink call.
        sink({buf, static_cast<std::size_t>(n)});
    }
}

std::expected<std::string, IoError> read_file(const std::string& path, std::size_t limit) {
    std::string out;
    bool too_large = false;
    auto done = read_file_chunks(path, [&](std::span<const std::uint8_t> piece) {
        // Once a chunk would pass limit, it and every later chunk are dropped but reading goes on
        // to end of file. A 150-byte file with limit 100 is read in full and then fails; a file of
        // exactly limit bytes succeeds.
        if (too_large || out.size() + piece.size() > limit) {
            too_large = true;
            return;
        }
        out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    });
    // An I/O error takes precedence over the size error.
    if (!done) return std::unexpected(done.error());
    if (too_large) return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "file too large"));
    return out;
}

std::expected<void, IoError> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
}

bool path_metadata_ok(const std::string& path) noexcept {
    struct stat st {};
    // Follows symlinks; false on any stat failure, whatever errno says.
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tarvek::platform
