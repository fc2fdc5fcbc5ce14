#pragma once

// The two tasks that exist only to end the daemon: the idle watcher and the
// Ctrl-C watcher. Both wake the shutdown notification; the idle watcher first
// marks the exit as an idle one.

#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tarvek {

struct DaemonState;

inline constexpr std::chrono::seconds IDLE_CHECK_INTERVAL{30};

// Whether `idle_ms` milliseconds reach a timeout of `timeout_secs` whole
// seconds (compared without converting the timeout, which may be huge).
constexpr bool idle_limit_reached(std::uint64_t idle_ms, std::uint64_t timeout_secs) {
    return idle_ms / 1000 >= timeout_secs;
}

// Checks every `interval` (a fresh sleep after each check) how long the daemon
// has gone without a request; fires once the idle timeout is reached.
asio::awaitable<void> idle_watcher(std::shared_ptr<DaemonState> state, std::uint64_t idle_timeout_secs,
                                   std::chrono::steady_clock::duration interval = IDLE_CHECK_INTERVAL);

// Waits for the Ctrl-C event on `signals` (already registered, so an early
// Ctrl-C is queued rather than lost) and wakes the shutdown. Later Ctrl-C
// events are swallowed until the runtime ends, so a second Ctrl-C cannot kill
// the daemon halfway through its orderly shutdown.
asio::awaitable<void> ctrl_c_watcher(std::shared_ptr<DaemonState> state,
                                     std::unique_ptr<asio::signal_set> signals);

}  // namespace tarvek
