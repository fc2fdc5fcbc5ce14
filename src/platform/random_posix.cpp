/*
 * Fills a buffer from getrandom, looping until every byte is written because one call may return
 * fewer bytes than asked; interrupted calls are retried.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace tarvek::platform {

std::expected<void, IoError> fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return std::unexpected(IoError::from_errno(errno));
        }
    }
    return {};
}

}  // namespace tarvek::platform
