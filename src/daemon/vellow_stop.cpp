/*
 * Stops the compiler-cache daemon named by the stored link. stop_once reads the link and clears it
 * without running anything when the binary path fails its metadata check or a private daemon has
 * no name; otherwise it spawns the binary with "stop", waits through wait_bounded, and then clears
 * the link. stop_linked_vellow_daemon catches every exception from that path.
 */
#include "daemon/vellow_stop.hpp"

#include <thread>

#include "base/fatal.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tarvek {
namespace {

// Polls the child every poll_interval; with the defaults of 50 ms and 5000 ms that is about 100
// polls before the deadline.
void wait_bounded(platform::Child& child, const VellowStopTiming& timing) {
    const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            const auto exited = child.try_wait();
            // Only a child that is still running is killed and then reaped; a failed try_wait
            // leaves it alone.
            if (exited && !*exited) {
                (void)child.kill();
                (void)child.wait();
            }
            return;
        }
        const auto exited = child.try_wait();
        if (!exited || *exited) return;
        std::this_thread::sleep_for(timing.poll_interval);
    }
}

void stop_once(StateStore& store, const VellowStopTiming& timing) {
    const auto stored = store.read_vellow_link();
    // A failed read or an absent link writes nothing.
    if (!stored || !*stored) return;
    const VellowDaemonLink& link = **stored;
    auto clear = [&] { (void)store.write_vellow_link(std::nullopt); };

    if (!platform::path_metadata_ok(link.binary_path)) return clear();
    if (link.private_daemon && !link.daemon_name) return clear();

    platform::Child::Options options{link.binary_path, {"stop"}, {{"VELLOW_CACHE_DIR", link.cache_dir}}};
    // Only a private daemon gets the namespace variable.
    if (link.private_daemon) options.set_env["VELLOW_DAEMON_NAMESPACE"] = *link.daemon_name;
    // A failed spawn skips the wait, but the link is still cleared below.
    if (auto child = platform::Child::spawn(options)) wait_bounded(*child, timing);
    clear();
}

}  // namespace

void stop_linked_vellow_daemon(StateStore& store, VellowStopTiming timing) {
    try {
        stop_once(store, timing);
    } catch (const FatalAssertion&) {
    } catch (...) {
    }
}

}  // namespace tarvek
