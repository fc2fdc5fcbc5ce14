/*
 * Starts detached named threads through std::thread and the pthread naming calls; a name is first
 * cut to the system limit on a UTF-8 boundary, and the new thread then sets that name on itself.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace tarvek::platform {

std::string thread_name_that_fits(std::string_view name) {
    if (name.size() <= MAX_THREAD_NAME_BYTES) return std::string(name);
    // Example: in a 17-byte name whose two-byte character starts at index 14, byte 15 is a
    // continuation byte, so cut drops to 14.
    std::size_t cut = MAX_THREAD_NAME_BYTES;
    // Step back over continuation bytes so that no character is split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

std::expected<void, IoError> spawn_detached(std::string_view name, std::function<void()> body) {
    try {
        std::thread thread([name = thread_name_that_fits(name), body = std::move(body)] {
            if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.c_str());
            body();
        });
        thread.detach();
        return {};
    } catch (const std::system_error& e) {
        // A system_error whose code is 0 is reported as EAGAIN, so the result carries a nonzero
        // errno.
        return std::unexpected(IoError::from_errno(e.code().value() != 0 ? e.code().value() : EAGAIN));
    }
}

std::string current_thread_name() {
    char buf[MAX_THREAD_NAME_BYTES + 1] = {};
    if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

}  // namespace tarvek::platform
