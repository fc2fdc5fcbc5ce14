// Named pipes as abstract-namespace Unix stream sockets: the address is a NUL
// byte followed by the full pipe path text, so the name lives only as long as
// the listening socket and never touches the file system.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/named_pipe.hpp"

namespace tarvek::platform {
namespace {

using Clock = std::chrono::steady_clock;

// An abstract-namespace address plus the exact length to hand to bind and connect.
struct SocketAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
};

// len covers only the family field, the leading NUL and the name. In the abstract namespace every
// byte up to len belongs to the name, so trailing zeros would change it. For a 12-byte path, len
// is offsetof(sun_path) + 13.
std::expected<SocketAddress, IoError> abstract_address(std::string_view pipe_path) {
    SocketAddress out;
    out.addr.sun_family = AF_UNIX;
    // One byte for the leading NUL of the abstract namespace.
    if (pipe_path.empty() || pipe_path.size() > sizeof(out.addr.sun_path) - 1 ||
        pipe_path.find('\0') != std::string_view::npos) {
        // Empty names, names with an embedded NUL and names that do not fit after the leading NUL
        // are refused before any socket exists.
        return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "invalid pipe name"));
    }
    out.addr.sun_path[0] = '\0';
    std::memcpy(out.addr.sun_path + 1, pipe_path.data(), pipe_path.size());
    out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + pipe_path.size());
    return out;
}

// SO_PEERCRED gives the peer's credentials as of when the connection was made; a failure comes
// back as the raw errno.
std::expected<uid_t, int> peer_uid(int fd) noexcept {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(errno);
    return cred.uid;
}

// Rounds up, so a deadline 0.4 ms away gives 1 ms instead of a zero timeout that would make poll
// return at once. Clamps to 2^30 to fit poll's int, and gives 0 once the deadline has passed.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is ready for `events` or the deadline passes.
std::expected<void, IoError> wait_ready(int fd, short events, Clock::time_point deadline) {
    // After EINTR the remaining time is recomputed from the same deadline, so interruptions never
    // extend it.
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, remaining_ms(deadline));
        // Any returned event, POLLERR or POLLHUP included, counts as ready; the caller's next send
        // or recv reports the actual error.
        if (rc > 0) return {};
        if (rc == 0)
            return std::unexpected(IoError::custom(IoErrorKind::TimedOut, "pipe operation timed out"));
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // The self-check keeps a self-move from closing the descriptor it would then keep.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    reset();
}

int UniqueFd::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    // Set to -1 after closing, so a second reset or the destructor never closes a number the
    // process may have reused.
    fd_ = -1;
}

std::expected<void, IoError> PipeStream::set_non_blocking(bool non_blocking) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) return std::unexpected(IoError::from_errno(errno));
    const int wanted = non_blocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    // F_SETFL is skipped when the flag already has the wanted value.
    if (wanted != flags && ::fcntl(fd_, F_SETFL, wanted) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
}

std::expected<std::size_t, IoError> PipeStream::read_some(std::span<std::uint8_t> out) {
    for (;;) {
        // On a non-blocking descriptor with nothing queued this fails with EAGAIN, which is passed
        // on through from_errno.
        const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
}

std::expected<std::size_t, IoError> PipeStream::write_some(std::span<const std::uint8_t> data) {
    for (;;) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of SIGPIPE; a partial
        // send is returned as is, for the caller to continue.
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
}

std::expected<UniqueFd, IoError> create_pipe_listener(std::string_view pipe_path) {
    auto address = abstract_address(pipe_path);
    if (!address) return std::unexpected(address.error());
    // Non-blocking and close-on-exec are set in the same call; UniqueFd closes the socket on each
    // failure path below.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
    // Bind fails while another socket holds the same abstract name, which makes the first listener
    // exclusive. The name is freed when that socket closes.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->len) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(IoError::from_errno(errno));
    return fd;
}

void set_close_on_exec(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool pipe_peer_is_trusted(int fd) noexcept {
    const auto uid = peer_uid(fd);
    // Compares with the effective uid, and uid 0 is root. A failed credential lookup counts as
    // untrusted.
    return uid && (*uid == ::geteuid() || *uid == 0);
}

std::expected<PipeClient, IoError> PipeClient::connect(std::string_view pipe_path,
                                                       std::chrono::milliseconds timeout) {
    // One deadline covers the whole connect and is taken before any other work.
    const auto deadline = Clock::now() + timeout;
    auto address = abstract_address(pipe_path);
    if (!address) return std::unexpected(address.error());
    // The socket stays non-blocking after connecting. That is why stream() starts non-blocking and
    // the helpers below poll on EAGAIN.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->len) != 0) {
        // EINPROGRESS or EAGAIN means the connection is still pending. Once the socket turns
        // writable, SO_ERROR holds the outcome, 0 for success.
        if (errno != EINPROGRESS && errno != EAGAIN) return std::unexpected(IoError::from_errno(errno));
        if (auto ready = wait_ready(fd.get(), POLLOUT, deadline); !ready)
            return std::unexpected(ready.error());
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) return std::unexpected(IoError::from_errno(err));
    }
    // The server's owner can only be read once the connection exists; a foreign one is reported as
    // ConnectionRefused.
    if (!pipe_peer_is_trusted(fd.get())) {
        return std::unexpected(
            IoError::custom(IoErrorKind::ConnectionRefused, "pipe server runs as another user"));
    }
    return PipeClient(std::move(fd));
}

std::expected<void, IoError> PipeClient::write_all(std::span<const std::uint8_t> data,
                                                   std::chrono::milliseconds timeout) {
    // The deadline bounds the whole call, not each send: with a 100 ms timeout, three partial
    // sends still end by 100 ms.
    const auto deadline = Clock::now() + timeout;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
        } else if (errno == EAGAIN) {
            if (auto ready = wait_ready(fd_.get(), POLLOUT, deadline); !ready) return ready;
        } else if (errno != EINTR) {
            return std::unexpected(IoError::from_errno(errno));
        }
    }
    return {};
}

std::expected<void, IoError> PipeClient::read_exact(std::span<std::uint8_t> out,
                                                    std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t done = 0;
    // An empty out succeeds at once without touching the socket.
    while (done < out.size()) {
        const ssize_t n = ::recv(fd_.get(), out.data() + done, out.size() - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return std::unexpected(
                IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
        } else if (errno == EAGAIN) {
            if (auto ready = wait_ready(fd_.get(), POLLIN, deadline); !ready) return ready;
        } else if (errno != EINTR) {
            return std::unexpected(IoError::from_errno(errno));
        }
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, IoError> PipeClient::read_to_end(std::chrono::milliseconds timeout,
                                                                          std::size_t limit) {
    const auto deadline = Clock::now() + timeout;
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (n > 0) {
            // Checked before appending, so out never exceeds limit. With limit 10000 and 8192
            // bytes held, the next 4096-byte chunk fails the call instead of being kept in part.
            if (out.size() + static_cast<std::size_t>(n) > limit) {
                return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "peer sent too much data"));
            }
            out.insert(out.end(), chunk, chunk + n);
        } else if (n == 0 || errno == ECONNRESET) {
            // A server that closes without reading all of our input resets
            // the stream after its data: what it sent has arrived in full.
            return out;
        } else if (errno == EAGAIN) {
            if (auto ready = wait_ready(fd_.get(), POLLIN, deadline); !ready)
                return std::unexpected(ready.error());
        } else if (errno != EINTR) {
            return std::unexpected(IoError::from_errno(errno));
        }
    }
}

// Closes only the sending half: the peer sees end of stream, and this side can still read its
// reply, for example with read_to_end.
void PipeClient::shutdown_write() noexcept {
    ::shutdown(fd_.get(), SHUT_WR);
}

}  // namespace tarvek::platform
