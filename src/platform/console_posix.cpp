/*
 * Sets the process-wide SIGPIPE handling so that such writes fail with EPIPE.
 */
#include "platform/console.hpp"

namespace tarvek::platform {

void ignore_broken_pipe_signal() noexcept {
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace tarvek::platform
