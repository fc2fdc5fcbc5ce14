/*
 * Two coroutines end the daemon by notifying state->shutdown. idle_watcher wakes on a timer,
 * measures the time since the last activity, and sets idle_exit before it notifies. ctrl_c_watcher
 * notifies on the first signal and then keeps consuming later ones.
 */
#include "daemon/watchers.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "daemon/daemon_state.hpp"

namespace tarvek {

asio::awaitable<void> idle_watcher(std::shared_ptr<DaemonState> state, std::uint64_t idle_timeout_secs,
                                   std::chrono::steady_clock::duration interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(interval);
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // A cancelled wait ends the task without notifying.
        if (ec) co_return;  // aborted
        const std::uint64_t now_ms = state->elapsed_ms();
        const std::uint64_t last = state->last_activity_ms.load();
        // Clamped to 0 when the last activity is newer than the reading of now. For example, now
        // 95000 and last 5000 give 90000 ms, which reaches a 90-second timeout.
        const std::uint64_t idle_ms = now_ms > last ? now_ms - last : 0;
        if (!idle_limit_reached(idle_ms, idle_timeout_secs)) continue;
        state->idle_exit.store(true);
        state->shutdown.notify();
        co_return;
    }
}

asio::awaitable<void> ctrl_c_watcher(std::shared_ptr<DaemonState> state,
                                     std::unique_ptr<asio::signal_set> signals) {
    bool fired = false;
    for (;;) {
        auto [ec, signal] = co_await signals->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // An error from the signal set ends the loop; later signals are then no longer consumed
        // here.
        if (ec) co_return;
        if (!fired) {
            fired = true;
            state->shutdown.notify();
            // Drop the state share; keep the signals handled.
            state.reset();
        }
    }
}

}  // namespace tarvek
