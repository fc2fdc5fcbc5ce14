#pragma once

// A state store that keeps everything in memory, with the semantics of the
// database-backed one: the same orderings, numbering and ranking, and the same
// serialisation on DB_OPEN_LOCK. The daemon uses it until the database store
// exists; tests use it as the reference model.

#include <atomic>
#include <chrono>
#include <map>

#include "daemon/state_store.hpp"

namespace tarvek {

class MemoryStateStore : public StateStore {
public:
    // Every operation holds DB_OPEN_LOCK at least this long (to test a slow or
    // locked database).
    void set_operation_delay(std::chrono::milliseconds delay) { delay_ = delay; }

    // The stored touches and events, for tests.
    std::map<std::string, std::int64_t> target_touches() const;
    std::vector<DaemonEvent> events() const;

    DbResult<std::unique_ptr<StateDb>> open_target_registry(const std::string& db_path) override;
    DbResult<void> migrate_legacy_rows(const std::string& db_path) override;
    DbResult<void> drop_legacy_cook_index(const std::string& db_path) override;
    DbResult<std::optional<VellowDaemonLink>> read_vellow_link(const std::string& db_path) override;
    DbResult<void> write_vellow_link(const std::string& db_path,
                                     const std::optional<VellowDaemonLink>& link) override;
    DbResult<void> record_target_touch(StateDb& db, std::string_view path,
                                       std::int64_t unix_seconds) override;
    DbResult<void> append_event(const std::string& db_path, const DaemonEvent& event) override;
    DbResult<void> upsert_build(const std::string& db_path, const BuildRecord& record) override;
    DbResult<std::optional<BuildRecord>> get_build(const std::string& db_path,
                                                   std::uint64_t session_id) override;
    DbResult<SessionCompileSummary> summarize_session_compiles(const std::string& db_path,
                                                               std::uint64_t session_id) override;
    DbResult<std::vector<BuildRecord>> list_builds(const std::string& db_path, std::uint32_t limit,
                                                   std::optional<std::int64_t> since_ms) override;
    DbResult<std::vector<BuildRecord>> list_slow_builds(const std::string& db_path,
                                                        std::uint64_t threshold_ms,
                                                        std::uint32_t limit) override;
    DbResult<CookIndexTotals> cook_index_totals(const std::string& db_path) override;
    DbResult<std::optional<CookEntry>> cook_index_lookup(const std::string& db_path,
                                                         const CookKey& key) override;
    DbResult<std::optional<std::pair<CookKey, CookEntry>>> cook_index_fallback_lookup(
        const std::string& db_path, const CookKey& key, const std::optional<std::string>& origin,
        std::span<const std::string> lineage) override;
    DbResult<std::vector<Sha256Digest>> cook_index_recent_recipes(const std::string& db_path,
                                                                  const CookKey& key,
                                                                  const std::optional<std::string>& origin,
                                                                  std::size_t limit) override;
    DbResult<void> cook_index_upsert(const std::string& db_path, const CookKey& key,
                                     const CookEntry& entry) override;
    DbResult<bool> cook_index_touch(const std::string& db_path, const Sha256Digest& sha256,
                                    std::uint64_t now_unix_ms) override;

private:
    // Held for one whole operation, like an open database.
    PoisonableMutex::Guard open();

    std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
    // Guarded by DB_OPEN_LOCK.
    std::map<std::uint64_t, BuildRecord> builds_;
    std::map<std::uint64_t, DaemonEvent> events_;
    std::uint64_t next_event_id_ = 1;
    std::optional<VellowDaemonLink> link_;
    std::map<std::string, std::int64_t> targets_;
    // Keyed by the key's stored bytes, so the walk order is the table's.
    std::map<std::vector<std::uint8_t>, std::pair<CookKey, CookEntry>> cook_;
};

}  // namespace tarvek
