/*
 * Decides whether another daemon already serves this cache directory, either by the local pid-file
 * check or through the broker followed by the identity probe; every failure along either path
 * yields the default not-running result.
 */
#include "daemon/already_running.hpp"

#include "base/text.hpp"
#include "broker/broker_pipe_name.hpp"
#include "daemon/broker_discovery.hpp"
#include "daemon/daemon_files.hpp"
#include "platform/process.hpp"

namespace tarvek {

// Only "/" separates components here, and trailing slashes are dropped first, so
// "dir/tarvek-daemon.exe/" gives "tarvek-daemon", while ".." and dot-first names such as
// ".profile" come back whole.
std::string_view file_stem(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return name;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

AlreadyRunning local_daemon_check(const CachePaths& paths) {
    const auto record = read_pid_file(paths);
    if (!record) return {};
    const auto process = platform::ProcessHandle::open(record->pid);
    if (!process || !process->still_running()) return {};
    const auto image = process->image_path();
    if (!image) return {};
    // Comparing the image stem rejects a pid that the system has since handed to an unrelated
    // program.
    if (to_ascii_lower(file_stem(*image)) != "tarvek-daemon") return {};
    return {true, record->pid};
}

AlreadyRunning daemon_already_running(const CachePaths& paths) {
    // Only "1" means the local check; unset and invalid values both go the
    // broker's way.
    const auto disabled = broker::broker_disabled();
    if (disabled && *disabled) return local_daemon_check(paths);
    broker::DiagnosticLog events;  // kept by nobody at start-up
    if (const auto broker = discover_via_broker(paths, events); broker.found) return {true, broker.pid};
    if (const auto existing = probe_existing_daemon(paths)) return {true, existing->pid};
    return {};
}

}  // namespace tarvek
