#pragma once

// The three stores kept in memory, with the semantics of the database-backed
// ones: the same orderings, numbering and ranking, and the same serialisation
// of every operation on one lock. Nothing outlives the process. The reference
// model of the stores in tests, and a fast stand-in for the daemon's tests
// that are not about the database.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "base/poisonable_mutex.hpp"
#include "state/state_services.hpp"

namespace tarvek {

class MemoryStateStore : public StateStore, public CookIndex, public TargetRegistry {
public:
    // The three stores backed by one new MemoryStateStore.
    static StateServices services(const std::shared_ptr<MemoryStateStore>& store);

    // Every operation holds the store's lock at least this long (to test a
    // slow or locked database).
    void set_operation_delay(std::chrono::milliseconds delay) { delay_ = delay; }

    // The stored touches and events, for tests.
    std::map<std::string, std::int64_t> target_touches() const;
    std::vector<DaemonEvent> events() const;

    void run_startup_migrations() override;
    DbResult<std::optional<VellowDaemonLink>> read_vellow_link() override;
    DbResult<void> write_vellow_link(const std::optional<VellowDaemonLink>& link) override;
    DbResult<void> append_event(const DaemonEvent& event) override;
    DbResult<void> upsert_build(const BuildRecord& record) override;
    DbResult<std::optional<BuildRecord>> get_build(std::uint64_t session_id) override;
    DbResult<SessionCompileSummary> summarize_session_compiles(std::uint64_t session_id) override;
    DbResult<std::vector<BuildRecord>> list_builds(std::uint32_t limit,
                                                   std::optional<std::int64_t> since_ms) override;
    DbResult<std::vector<BuildRecord>> list_slow_builds(std::uint64_t threshold_ms, std::uint32_t limit) override;

    DbResult<CookIndexTotals> cook_index_totals() override;
    DbResult<std::optional<CookEntry>> cook_index_lookup(const CookKey& key) override;
    DbResult<std::optional<std::pair<CookKey, CookEntry>>> cook_index_fallback_lookup(
        const CookKey& key, const std::optional<std::string>& origin, std::span<const std::string> lineage) override;
    DbResult<std::vector<Sha256Digest>> cook_index_recent_recipes(const CookKey& key,
                                                                  const std::optional<std::string>& origin,
                                                                  std::size_t limit) override;
    DbResult<void> cook_index_upsert(const CookKey& key, const CookEntry& entry) override;
    DbResult<bool> cook_index_touch(const Sha256Digest& sha256, std::uint64_t now_unix_ms) override;

    DbResult<std::unique_ptr<OpenStateDb>> open_target_registry() override;
    DbResult<void> record_target_touch(OpenStateDb& db, std::string_view path, std::int64_t unix_seconds) override;

private:
    // Held for one whole operation, like an open database.
    PoisonableMutex::Guard open();

    mutable PoisonableMutex lock_;
    std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
    // Guarded by lock_.
    std::map<std::uint64_t, BuildRecord> builds_;
    std::map<std::uint64_t, DaemonEvent> events_;
    std::uint64_t next_event_id_ = 1;
    std::optional<VellowDaemonLink> link_;
    std::map<std::string, std::int64_t> targets_;
    // Keyed by the key's stored bytes, so the walk order is the table's.
    std::map<std::vector<std::uint8_t>, std::pair<CookKey, CookEntry>> cook_;
};

}  // namespace tarvek
