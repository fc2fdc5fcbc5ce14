#pragma once

// The process at the other end of an accepted pipe connection, as the kernel
// saw it connect (`SO_PEERCRED`), in this process's pid namespace; 0 when it
// cannot be told (the peer lives in a pid namespace this one does not see).
// A test listener on a name other processes can reach counts only the
// connections of the processes under test.

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tarvek::test {

inline std::uint32_t peer_pid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid < 0) return 0;
    return static_cast<std::uint32_t>(cred.pid);
}

// The peer pid of every connection a listener accepted, in order: written by
// its accept thread, read by the test.
class PeerPidLog {
public:
    void record(std::uint32_t pid) {
        std::lock_guard lock(mutex_);
        pids_.push_back(pid);
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(pids_.size());
    }
    int count_from(std::uint32_t pid) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::ranges::count(pids_, pid));
    }
    std::vector<std::uint32_t> all() const {
        std::lock_guard lock(mutex_);
        return pids_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> pids_;
};

}  // namespace tarvek::test
