#pragma once

// What the daemon needs of its state store and cook index: the operations on
// the state database (`state.qorm`). Every operation takes the database path,
// opens the database under the process-wide DB_OPEN_LOCK, works in its own
// transactions and closes it again before it returns; only
// record_target_touch works on a database its caller opened with
// open_target_registry. All operations block the calling thread: the request
// server runs them on its database executor, never on an io thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "base/poisonable_mutex.hpp"
#include "daemon/db_error.hpp"
#include "daemon/wire/stored_records.hpp"

namespace tarvek {

// The process-wide lock held from opening the state database to closing it.
// Poisoning is ignored on acquisition (lock_checked).
PoisonableMutex& db_open_lock();

struct SessionCompileSummary {
    std::optional<std::uint64_t> slowest_crate_us;
    std::uint32_t crate_count = 0;
    std::optional<std::string> slowest_crate_name;
    bool operator==(const SessionCompileSummary&) const = default;
};

// The readable entries of the cook index and the sum of their sizes.
struct CookIndexTotals {
    std::uint64_t entries = 0;
    std::uint64_t total_bytes = 0;
};

// An open state database together with the held DB_OPEN_LOCK; destroying it
// closes the database and then releases the lock.
class StateDb {
public:
    virtual ~StateDb() = default;
};

template <class T>
using DbResult = std::expected<T, DbError>;

class StateStore {
public:
    virtual ~StateStore() = default;

    // Start-up and shutdown.
    virtual DbResult<std::unique_ptr<StateDb>> open_target_registry(const std::string& db_path) = 0;
    virtual DbResult<void> migrate_legacy_rows(const std::string& db_path) = 0;
    virtual DbResult<void> drop_legacy_cook_index(const std::string& db_path) = 0;
    virtual DbResult<std::optional<VellowDaemonLink>> read_vellow_link(const std::string& db_path) = 0;
    // With a link: store it as the one linked compiler-cache daemon; without:
    // forget the stored one.
    virtual DbResult<void> write_vellow_link(const std::string& db_path,
                                             const std::optional<VellowDaemonLink>& link) = 0;

    // Requests.
    virtual DbResult<void> record_target_touch(StateDb& db, std::string_view path,
                                               std::int64_t unix_seconds) = 0;
    // Numbers the event (next_event_id, from 1) and stores it.
    virtual DbResult<void> append_event(const std::string& db_path, const DaemonEvent& event) = 0;
    virtual DbResult<void> upsert_build(const std::string& db_path, const BuildRecord& record) = 0;
    virtual DbResult<std::optional<BuildRecord>> get_build(const std::string& db_path,
                                                           std::uint64_t session_id) = 0;
    virtual DbResult<SessionCompileSummary> summarize_session_compiles(const std::string& db_path,
                                                                       std::uint64_t session_id) = 0;
    // Newest start first (ties in session-id order), started_at_ms >= since_ms.
    virtual DbResult<std::vector<BuildRecord>> list_builds(const std::string& db_path, std::uint32_t limit,
                                                           std::optional<std::int64_t> since_ms) = 0;
    // total_wall_ms (absent = 0) >= threshold, longest first, ties in
    // session-id order.
    virtual DbResult<std::vector<BuildRecord>> list_slow_builds(const std::string& db_path,
                                                                std::uint64_t threshold_ms,
                                                                std::uint32_t limit) = 0;
    // The cook figures of the status.
    virtual DbResult<CookIndexTotals> cook_index_totals(const std::string& db_path) = 0;

    // Cook index.
    virtual DbResult<std::optional<CookEntry>> cook_index_lookup(const std::string& db_path,
                                                                 const CookKey& key) = 0;
    virtual DbResult<std::optional<std::pair<CookKey, CookEntry>>> cook_index_fallback_lookup(
        const std::string& db_path, const CookKey& key, const std::optional<std::string>& origin,
        std::span<const std::string> lineage) = 0;
    virtual DbResult<std::vector<Sha256Digest>> cook_index_recent_recipes(
        const std::string& db_path, const CookKey& key, const std::optional<std::string>& origin,
        std::size_t limit) = 0;
    virtual DbResult<void> cook_index_upsert(const std::string& db_path, const CookKey& key,
                                             const CookEntry& entry) = 0;
    // Sets last_used_unix_ms of every entry with that artifact digest; true
    // when any matched.
    virtual DbResult<bool> cook_index_touch(const std::string& db_path, const Sha256Digest& sha256,
                                            std::uint64_t now_unix_ms) = 0;
};

}  // namespace tarvek
