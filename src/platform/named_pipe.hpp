#pragma once

// Named pipes (`\\.\pipe\NAME`), local to this machine.
//
// The server side is a listener from which connected client streams are
// taken; the first listener of a name is exclusive (creating a second one of
// the same name fails while the first exists). Only peers of the same user
// (or the administrator) may use a pipe: the server checks every client and a
// client checks the server.
//
// The handles below are plain descriptors so that the asynchronous runtime can
// adopt them; every descriptor is close-on-exec.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"

namespace tarvek::platform {

// An owned descriptor, closed with the object.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    void reset() noexcept;

private:
    int fd_ = -1;
};

// A connected pipe stream seen through its descriptor, which it does not own
// (the owner may be a PipeClient, or the asynchronous runtime's socket of an
// accepted connection). One thread at a time uses a stream.
class PipeStream {
public:
    explicit PipeStream(int fd) noexcept : fd_(fd) {}

    int fd() const noexcept { return fd_; }

    // Switches the stream between blocking and non-blocking mode. In
    // non-blocking mode read_some and write_some never wait: they fail with
    // WouldBlock instead.
    std::expected<void, IoError> set_non_blocking(bool non_blocking);

    // Reads at most `out.size()` bytes, whatever has arrived; 0 means the peer
    // has closed its end (or `out` is empty). Interrupted calls are retried.
    std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> out);

    // Writes a prefix of `data` and gives its length. Writing to a peer that
    // has gone away fails with BrokenPipe; it never raises a signal.
    std::expected<std::size_t, IoError> write_some(std::span<const std::uint8_t> data);

private:
    int fd_;
};

// Creates the first listening instance of the pipe at `pipe_path`
// ("\\.\pipe\NAME"), non-blocking. Fails with AlreadyExists while any process
// holds the name, and with InvalidInput when the name is too long.
std::expected<UniqueFd, IoError> create_pipe_listener(std::string_view pipe_path);

// Marks a descriptor accepted from a listener close-on-exec, so that child
// processes never inherit a client connection.
void set_close_on_exec(int fd) noexcept;

// Whether the peer on a connected pipe may be served: it runs as the same user
// as this process, or as the administrator.
bool pipe_peer_is_trusted(int fd) noexcept;

// A connected client stream with blocking, deadline-bounded I/O. Used by
// clients of the daemon (the existing-daemon probe, tools and tests).
class PipeClient {
public:
    // Connects to `pipe_path` within `timeout` and checks that the server
    // runs as a trusted user (a foreign server counts as unreachable:
    // ConnectionRefused).
    static std::expected<PipeClient, IoError> connect(std::string_view pipe_path,
                                                      std::chrono::milliseconds timeout);

    // Writes every byte (no SIGPIPE on a closed peer).
    std::expected<void, IoError> write_all(std::span<const std::uint8_t> data,
                                           std::chrono::milliseconds timeout);
    // Reads exactly `out.size()` bytes; UnexpectedEof when the peer closes
    // first, TimedOut when the deadline passes.
    std::expected<void, IoError> read_exact(std::span<std::uint8_t> out, std::chrono::milliseconds timeout);
    // Reads until the peer closes (at most `limit` bytes).
    std::expected<std::vector<std::uint8_t>, IoError> read_to_end(std::chrono::milliseconds timeout,
                                                                  std::size_t limit = 1 << 26);
    // Stops sending; the peer sees end of stream.
    void shutdown_write() noexcept;

    int fd() const noexcept { return fd_.get(); }
    // The connected stream, for byte-level protocols run over this client. It
    // starts in non-blocking mode.
    PipeStream stream() const noexcept { return PipeStream(fd_.get()); }

private:
    explicit PipeClient(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace tarvek::platform
