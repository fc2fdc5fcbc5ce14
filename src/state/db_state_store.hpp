#pragma once

// The state store and the target registry on the state database (the path
// bound at construction). Each operation opens the file, makes sure its tables
// exist, works in its own transactions and closes the file again, all under
// DB_OPEN_LOCK (state_db.hpp).
//
//   daemon_builds       session id -> tagged build record
//   daemon_events       event id -> tagged event; ids from 1, handed out by
//   daemon_meta         "next_event_id" (committed before the event, so a
//                       failed second step leaves a gap)
//   daemon_vellow_link  "active" -> tagged link; no link, no key

#include <string>

#include "state/state_store.hpp"
#include "state/target_registry.hpp"

namespace tarvek {

// The first id an event receives.
inline constexpr std::uint64_t FIRST_EVENT_ID = 1;
// The key of the event counter in daemon_meta and of the link in
// daemon_vellow_link.
inline constexpr const char* NEXT_EVENT_ID_KEY = "next_event_id";
inline constexpr const char* ACTIVE_LINK_KEY = "active";

class DbStateStore final : public StateStore {
public:
    explicit DbStateStore(std::string db_path) : db_path_(std::move(db_path)) {}

    // Removes untagged rows from the daemon tables and the obsolete cook
    // table (migrations.hpp); their failures are dropped.
    void run_startup_migrations() override;
    DbResult<std::optional<VellowDaemonLink>> read_vellow_link() override;
    DbResult<void> write_vellow_link(const std::optional<VellowDaemonLink>& link) override;
    // Fails, storing nothing, once the counter holds the largest id: that id
    // is never handed out, so no event can overwrite another.
    DbResult<void> append_event(const DaemonEvent& event) override;
    DbResult<void> upsert_build(const BuildRecord& record) override;
    DbResult<std::optional<BuildRecord>> get_build(std::uint64_t session_id) override;
    DbResult<SessionCompileSummary> summarize_session_compiles(std::uint64_t session_id) override;
    DbResult<std::vector<BuildRecord>> list_builds(std::uint32_t limit,
                                                   std::optional<std::int64_t> since_ms) override;
    DbResult<std::vector<BuildRecord>> list_slow_builds(std::uint64_t threshold_ms, std::uint32_t limit) override;

private:
    std::string db_path_;
};

// The target registry: target_registry_targets, path text -> Unix seconds.
class DbTargetRegistry final : public TargetRegistry {
public:
    explicit DbTargetRegistry(std::string db_path) : db_path_(std::move(db_path)) {}

    DbResult<std::unique_ptr<OpenStateDb>> open_target_registry() override;
    // `db` must come from open_target_registry of a DbTargetRegistry.
    DbResult<void> record_target_touch(OpenStateDb& db, std::string_view path, std::int64_t unix_seconds) override;

private:
    std::string db_path_;
};

}  // namespace tarvek
