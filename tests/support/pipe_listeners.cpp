/*
 * Sets up Linux-only listeners that misbehave on purpose. FullBacklogListener binds an
 * abstract-namespace socket with a zero-length queue and fills that queue with its own
 * non-blocking connection, so later connects stall until drain accepts. SilentListener runs one
 * thread that polls the listener, accepts, records each peer pid and then keeps or drops the
 * connection; the destructor stops and joins that thread.
 */
#include "support/pipe_listeners.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

namespace tarvek::test {
namespace {

// sun_path[0] stays zero from the value-initialisation, which puts the name in the abstract
// namespace; the length counts that leading zero plus the name with no terminator, so "p" gives
// offset + 2.
sockaddr_un abstract_address(const std::string& pipe_path, socklen_t& len) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, pipe_path.data(), pipe_path.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + pipe_path.size());
    return addr;
}

}  // namespace

FullBacklogListener::FullBacklogListener(const std::string& pipe_path) {
    socklen_t len = 0;
    const auto addr = abstract_address(pipe_path, len);
    platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // On any failed step the members stay invalid and ok() is false, while the locals close what
    // was opened.
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return;
    if (::listen(listener.get(), 0) != 0) return;
    // With a queue length of 0, one pending connection fills the queue.
    platform::UniqueFd filler(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(filler.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return;
    listener_ = std::move(listener);
    filler_ = std::move(filler);
}

platform::UniqueFd FullBacklogListener::drain() {
    return platform::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

SilentListener::SilentListener(const std::string& pipe_path, OnAccept on_accept) {
    auto listener = platform::create_pipe_listener(pipe_path);
    if (!listener) return;
    listener_ = std::move(*listener);
    thread_ = std::thread([this, on_accept] {
        std::vector<platform::UniqueFd> held;
        while (!stop_.load()) {
            pollfd p{listener_.get(), POLLIN, 0};
            // The 20 ms poll timeout bounds how long the destructor's join waits for the stop flag
            // to be seen.
            if (::poll(&p, 1, 20) <= 0) continue;
            platform::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn.valid()) continue;
            peers_.record(peer_pid(conn.get()));
            // held lives in the thread, so held connections close only when the destructor's join
            // ends the thread; with Close, conn closes at the end of this iteration.
            if (on_accept == OnAccept::Hold) held.push_back(std::move(conn));
        }
    });
}

SilentListener::~SilentListener() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

}  // namespace tarvek::test
