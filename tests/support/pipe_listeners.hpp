#pragma once

// Listeners on a pipe name that misbehave in controlled ways, for tests of
// clients that must not hang on them.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_pipe.hpp"
#include "support/peer_pid.hpp"

namespace tarvek::test {

// Binds `pipe_path` with a queue of pending connections that is already full:
// a further client's connect is never completed until the listener goes away
// or `drain` accepts the connection that fills the queue.
class FullBacklogListener {
public:
    explicit FullBacklogListener(const std::string& pipe_path);
    bool ok() const { return listener_.valid() && filler_.valid(); }
    // Accepts the queued connection (making room for one more); returns the
    // accepted descriptor.
    platform::UniqueFd drain();
    int fd() const { return listener_.get(); }

private:
    platform::UniqueFd listener_;
    platform::UniqueFd filler_;
};

// What a SilentListener does with the connections it accepts: keeps them
// open until it is destroyed, or closes each one at once.
enum class OnAccept { Hold, Close };

// Accepts every connection on `pipe_path`, reads nothing and answers nothing;
// `on_accept` says whether a client then sees its connection stay open or
// closed. It records the peer process of each connection: a name that a
// broker double hands out may be reached by any process of the user that
// asks the double, so such tests count only their own (`accepted_from`).
class SilentListener {
public:
    explicit SilentListener(const std::string& pipe_path, OnAccept on_accept = OnAccept::Hold);
    ~SilentListener();
    bool ok() const { return listener_.valid(); }
    // Every connection, whoever made it; for test-private pipe names only.
    int accepted() const { return peers_.count(); }
    // The connections whose peer is the process `pid` (`SO_PEERCRED`).
    int accepted_from(std::uint32_t pid) const { return peers_.count_from(pid); }

private:
    platform::UniqueFd listener_;
    std::atomic<bool> stop_{false};
    PeerPidLog peers_;
    std::thread thread_;
};

}  // namespace tarvek::test
