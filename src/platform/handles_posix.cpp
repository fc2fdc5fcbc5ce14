#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>

#include "platform/handles.hpp"

namespace tarvek::platform {

std::optional<std::uint64_t> open_handle_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::optional<std::uint64_t> open_handle_count() noexcept {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        // Every descriptor taken: the directory itself could not be opened.
        if (errno == EMFILE) return open_handle_limit();
        return std::nullopt;
    }
    std::uint64_t entries = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++entries;
    }
    ::closedir(dir);
    // The listing includes the directory's own descriptor.
    return entries > 0 ? entries - 1 : 0;
}

}  // namespace tarvek::platform
