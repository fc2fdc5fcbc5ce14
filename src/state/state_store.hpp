#pragma once

// What the daemon keeps of build sessions, their events and the linked
// compiler-cache daemon, in the state database (`state.qorm`, its path bound
// when the store is made). Every operation opens the database under the
// process-wide database lock, works in its own transactions and closes it
// again before it returns, so another process may take the file between two
// operations. All operations block the calling thread: the request server
// runs them on its database executor, never on an io thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "state/db_error.hpp"
#include "wire/records.hpp"

namespace tarvek {

template <class T>
using DbResult = std::expected<T, DbError>;

// The compile events of one build session.
struct SessionCompileSummary {
    std::optional<std::uint64_t> slowest_crate_us;
    std::uint32_t crate_count = 0;
    std::optional<std::string> slowest_crate_name;
    bool operator==(const SessionCompileSummary&) const = default;
};

class StateStore {
public:
    virtual ~StateStore() = default;

    // Start-up: brings a file written by an older daemon to the current
    // format (and creates the current tables). Failures are not fatal to the
    // daemon, which starts regardless; they leave the file as it was.
    virtual void run_startup_migrations() = 0;

    // The linked compiler-cache daemon. With a link: store it as the one
    // linked daemon; without: forget the stored one.
    virtual DbResult<std::optional<VellowDaemonLink>> read_vellow_link() = 0;
    virtual DbResult<void> write_vellow_link(const std::optional<VellowDaemonLink>& link) = 0;

    // Numbers the event (next_event_id, from 1) and stores it.
    virtual DbResult<void> append_event(const DaemonEvent& event) = 0;
    virtual DbResult<void> upsert_build(const BuildRecord& record) = 0;
    virtual DbResult<std::optional<BuildRecord>> get_build(std::uint64_t session_id) = 0;
    virtual DbResult<SessionCompileSummary> summarize_session_compiles(std::uint64_t session_id) = 0;
    // Newest start first (ties in session-id order), started_at_ms >= since_ms.
    virtual DbResult<std::vector<BuildRecord>> list_builds(std::uint32_t limit,
                                                           std::optional<std::int64_t> since_ms) = 0;
    // total_wall_ms (absent = 0) >= threshold, longest first, ties in
    // session-id order.
    virtual DbResult<std::vector<BuildRecord>> list_slow_builds(std::uint64_t threshold_ms,
                                                                std::uint32_t limit) = 0;
};

}  // namespace tarvek
