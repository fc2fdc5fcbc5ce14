#pragma once

// The version of the daemon's pipe protocol. Every daemon frame carries it
// (daemon/frame.hpp) and a status answer reports it; a starting daemon that
// finds another one through the broker records it for that daemon.

#include <cstdint>

namespace tarvek {

inline constexpr std::uint32_t DAEMON_PROTOCOL_VERSION = 5;

}  // namespace tarvek
