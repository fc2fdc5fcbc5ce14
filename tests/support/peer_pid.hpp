#pragma once

// The process at the other end of an accepted pipe connection, as the kernel
// saw it connect (`SO_PEERCRED`), in this process's pid namespace; 0 when it
// cannot be told (the peer lives in a pid namespace this one does not see).

#include <sys/socket.h>

#include <cstdint>

namespace tarvek::test {

inline std::uint32_t peer_pid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid < 0) return 0;
    return static_cast<std::uint32_t>(cred.pid);
}

}  // namespace tarvek::test
