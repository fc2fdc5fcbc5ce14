#pragma once

// Listeners on a pipe name that misbehave in controlled ways, for tests of
// clients that must not hang on them.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_pipe.hpp"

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
// closed.
class SilentListener {
public:
    explicit SilentListener(const std::string& pipe_path, OnAccept on_accept = OnAccept::Hold);
    ~SilentListener();
    bool ok() const { return listener_.valid(); }
    int accepted() const { return accepted_.load(); }

private:
    platform::UniqueFd listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace tarvek::test
