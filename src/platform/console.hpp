#pragma once

// The console's Ctrl-C event. On POSIX both SIGINT and SIGTERM deliver it.

#include <array>
#include <csignal>

namespace tarvek::platform {

// The signals that stand for the Ctrl-C event, for the runtime's signal set.
inline constexpr std::array<int, 2> CTRL_C_SIGNALS = {SIGINT, SIGTERM};

// Makes writes to a pipe whose peer is gone fail with an error instead of
// ending the process.
void ignore_broken_pipe_signal() noexcept;

}  // namespace tarvek::platform
