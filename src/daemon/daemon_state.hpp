#pragma once

// The one shared record of the running daemon, handed to every task.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/poisonable_mutex.hpp"
#include "cache_lib/cache_paths.hpp"
#include "broker/daemon_identity.hpp"
#include "daemon/shutdown_notification.hpp"
#include "state/state_services.hpp"
#include "wire/records.hpp"

namespace tarvek {

// Where the daemon's work runs: connection tasks on the io workers, state-store
// calls on their own executor so a slow database never delays accepts or
// probe answers, and the deadline-bounded reads of identity probes on a pool
// of their own so a prober that stalls never holds an io worker.
struct ServerExecutors {
    asio::io_context::executor_type io;
    asio::any_io_executor db;
    asio::any_io_executor probe;
};

struct DaemonState {
    CachePaths paths;
    broker::DaemonIdentity identity;
    std::chrono::steady_clock::time_point started_at;

    // The linked compiler-cache daemon; taken only for short copies and
    // replacements, never across database work or pipe I/O.
    PoisonableMutex linked_vellow_mutex;
    std::optional<VellowDaemonLink> linked_vellow;

    std::atomic<std::uint64_t> requests_served{0};
    std::atomic<std::uint64_t> last_activity_ms{0};  // milliseconds since started_at
    std::atomic<std::uint64_t> cook_hits{0};
    ShutdownNotification shutdown;
    std::atomic<bool> idle_exit{false};

    StateServices stores;
    ServerExecutors executors;

    DaemonState(ServerExecutors executors) : executors(std::move(executors)) {}

    // Whole milliseconds since started_at.
    std::uint64_t elapsed_ms() const {
        const auto elapsed = std::chrono::steady_clock::now() - started_at;
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
};

}  // namespace tarvek
