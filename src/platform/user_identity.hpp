#pragma once

// The security identifier (SID) of the user this process runs as.

#include <cstdint>
#include <vector>

namespace tarvek::platform {

// The binary SID of the process's user: revision, sub-authority count, the
// 48-bit identifier authority (big-endian), then each sub-authority as a
// little-endian u32. On POSIX this is the Unix-user SID S-1-22-1-<uid> of the
// effective uid.
std::vector<std::uint8_t> current_user_sid();

// The Unix-user SID S-1-22-1-<uid> in binary form.
std::vector<std::uint8_t> unix_user_sid(std::uint32_t uid);

}  // namespace tarvek::platform
