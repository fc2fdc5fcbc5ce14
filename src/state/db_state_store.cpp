/*
 * Implements the daemon's state store and target registry on the state database. Each store
 * operation runs inside on_state_tables, which opens the database around one piece of work.
 * Single-row writes go through write_pair and reads through read_table. Appending an event takes
 * an id from the DAEMON_META counter in one committed transaction and stores the event in a
 * second. Build listings walk the whole DAEMON_BUILDS table and filter it, then sort and cut in
 * memory. The target registry hands out an opaque OpenStateDb, which record_target_touch later
 * downcasts to reach the StateDb inside it.
 */
#include "state/db_state_store.hpp"

#include <algorithm>
#include <limits>

#include "base/fatal.hpp"
#include "state/migrations.hpp"
#include "state/rows.hpp"
#include "state/table_ops.hpp"
#include "wire/row_encoding.hpp"
#include "wire/stored_records.hpp"

namespace tarvek {
namespace {

using engine::Bytes;

// Views a row vector as a byte span for write_pair.
std::span<const std::uint8_t> bytes_of(const std::vector<std::uint8_t>& v) { return v; }

// First write transaction of an append: takes the next event id and stores
// its successor. The largest id is never handed out (nothing is written):
// the counter could not move past it, and the next append would overwrite
// the event stored under it.
DbResult<std::uint64_t> take_next_event_id(StateDb& db) {
    auto transaction = db.begin_write();
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    // A database that has never stored the counter starts at FIRST_EVENT_ID.
    std::uint64_t id = FIRST_EVENT_ID;
    {
        auto meta = open_table(*transaction, DAEMON_META);
        if (!meta) return std::unexpected(std::move(meta.error()));
        auto stored = meta->get(NEXT_EVENT_ID_KEY);
        if (!stored) return std::unexpected(storage_error(stored.error()));
        if (*stored) id = (*stored)->value();
        // The read result is released before the same table is written.
        stored->reset();
        if (id == std::numeric_limits<std::uint64_t>::max()) {
            return std::unexpected(DbError::io(IoError::custom(
                IoErrorKind::Other, "daemon_meta next_event_id is exhausted: no event id is left to hand out")));
        }
        // Storing id + 1 cannot wrap, because the largest id was rejected just above. For example,
        // a stored 41 hands out 41 and leaves 42.
        if (auto written = meta->insert(NEXT_EVENT_ID_KEY, id + 1); !written)
            return std::unexpected(storage_error(written.error()));
    }
    // The counter commits before the event is written, so an id stays used even when the event
    // write that follows fails.
    if (auto committed = commit(std::move(*transaction)); !committed) return std::unexpected(committed.error());
    return id;
}

// Every build record in session-id order that `keep` accepts; the first row
// that does not decode fails the whole walk.
template <class Keep>
DbResult<std::vector<BuildRecord>> collect_builds(const std::string& db_path, Keep keep) {
    return on_state_tables(db_path, [&](StateDb& db) {
        return read_table(db, DAEMON_BUILDS, [&](const auto& table) -> DbResult<std::vector<BuildRecord>> {
            std::vector<BuildRecord> kept;
            auto walked = walk(table, [&](const auto&, const auto& value) -> DbResult<void> {
                auto record = decode_build_row(value.bytes());
                if (!record) return std::unexpected(std::move(record.error()));
                if (keep(*record)) kept.push_back(std::move(*record));
                return {};
            });
            if (!walked) return std::unexpected(std::move(walked.error()));
            return kept;
        });
    });
}

// Stable sort, greatest first, then the first `limit`.
template <class Projection>
std::vector<BuildRecord> newest_first(std::vector<BuildRecord> records, std::uint32_t limit, Projection by) {
    // Because the sort is stable, equal values keep their session-id order.
    std::ranges::stable_sort(records, std::ranges::greater{}, by);
    // A limit of 0 gives an empty list; with fewer records than the limit, all of them are
    // returned.
    if (records.size() >= limit) records.resize(limit);
    return records;
}

// A build without a total wall time counts as 0 ms, so it passes only a threshold of 0.
std::uint64_t wall_ms(const BuildRecord& record) { return record.total_wall_ms.value_or(0); }

}  // namespace

// Neither migration's result is checked, so a failing first migration does not prevent the second
// from running.
void DbStateStore::run_startup_migrations() {
    (void)migrate_legacy_rows(db_path_);
    (void)drop_legacy_cook_index(db_path_);
}

DbResult<std::optional<VellowDaemonLink>> DbStateStore::read_vellow_link() {
    using Found = DbResult<std::optional<VellowDaemonLink>>;
    return on_state_tables(db_path_, [&](StateDb& db) {
        return read_table(db, DAEMON_VELLOW_LINK, [](const auto& table) -> Found {
            // An empty table answers absent without a key lookup.
            if (table.len() == 0) return std::nullopt;
            auto stored = table.get(ACTIVE_LINK_KEY);
            if (!stored) return std::unexpected(storage_error(stored.error()));
            if (!*stored) return std::nullopt;
            auto link = decode_vellow_link_row((*stored)->bytes());
            // A stored link that does not decode is an error, not an absent link.
            if (!link) return std::unexpected(std::move(link.error()));
            return std::move(*link);
        });
    });
}

DbResult<void> DbStateStore::write_vellow_link(const std::optional<VellowDaemonLink>& link) {
    return on_state_tables(db_path_, [&](StateDb& db) -> DbResult<void> {
        // A present link overwrites the single row under ACTIVE_LINK_KEY; an absent one removes
        // that row in its own write transaction.
        if (link) {
            const auto row = encode_tagged_row_vellow_link(to_wire(*link));
            return write_pair(db, DAEMON_VELLOW_LINK, ACTIVE_LINK_KEY, bytes_of(row));
        }
        auto transaction = db.begin_write();
        if (!transaction) return std::unexpected(std::move(transaction.error()));
        {
            // The table handle is scoped to end before the transaction goes to commit.
            auto table = open_table(*transaction, DAEMON_VELLOW_LINK);
            if (!table) return std::unexpected(std::move(table.error()));
            auto removed = table->remove(ACTIVE_LINK_KEY);
            if (!removed) return std::unexpected(storage_error(removed.error()));
        }
        return commit(std::move(*transaction));
    });
}

DbResult<void> DbStateStore::append_event(const DaemonEvent& event) {
    return on_state_tables(db_path_, [&](StateDb& db) -> DbResult<void> {
        // Without an id, nothing is written and the counter's error is returned.
        const auto id = take_next_event_id(db);
        if (!id) return std::unexpected(id.error());
        const auto row = encode_tagged_row_event(to_wire(event));
        return write_pair(db, DAEMON_EVENTS, *id, bytes_of(row));
    });
}

DbResult<void> DbStateStore::upsert_build(const BuildRecord& record) {
    return on_state_tables(db_path_, [&](StateDb& db) {
        const auto row = encode_tagged_row_build_record(to_wire(record));
        // Builds are keyed by session id, so upserting the same session replaces its earlier
        // record.
        return write_pair(db, DAEMON_BUILDS, record.session_id, bytes_of(row));
    });
}

DbResult<std::optional<BuildRecord>> DbStateStore::get_build(std::uint64_t session_id) {
    using Found = DbResult<std::optional<BuildRecord>>;
    return on_state_tables(db_path_, [&](StateDb& db) {
        return read_table(db, DAEMON_BUILDS, [&](const auto& table) -> Found {
            if (table.len() == 0) return std::nullopt;
            auto stored = table.get(session_id);
            if (!stored) return std::unexpected(storage_error(stored.error()));
            if (!*stored) return std::nullopt;
            // A row that does not decode fails the lookup instead of reading as absent.
            auto record = decode_build_row((*stored)->bytes());
            if (!record) return std::unexpected(std::move(record.error()));
            return std::move(*record);
        });
    });
}

DbResult<SessionCompileSummary> DbStateStore::summarize_session_compiles(std::uint64_t session_id) {
    return on_state_tables(db_path_, [&](StateDb& db) {
        // Walks every event of every session, so the cost grows with the whole event table; any
        // event that does not decode fails the summary.
        return read_table(db, DAEMON_EVENTS, [&](const auto& table) -> DbResult<SessionCompileSummary> {
            SessionCompileSummary summary;
            std::uint64_t slowest = 0;
            auto walked = walk(table, [&](const auto&, const auto& value) -> DbResult<void> {
                auto event = decode_event_row(value.bytes());
                if (!event) return std::unexpected(std::move(event.error()));
                if (event->session_id != session_id) return {};
                // Each CompileStarted and each CompileFinished event of the session adds one to
                // crate_count.
                if (event->kind == EventKind::CompileStarted || event->kind == EventKind::CompileFinished)
                    ++summary.crate_count;
                // Strictly greater: the first of equal durations stays, and 0
                // is never recorded.
                if (event->duration_us && *event->duration_us > slowest) {
                    slowest = *event->duration_us;
                    summary.slowest_crate_us = slowest;
                    // The crate name is moved out of the decoded event, which is not read again.
                    summary.slowest_crate_name = std::move(event->crate_name);
                }
                return {};
            });
            if (!walked) return std::unexpected(std::move(walked.error()));
            return summary;
        });
    });
}

DbResult<std::vector<BuildRecord>> DbStateStore::list_builds(std::uint32_t limit,
                                                             std::optional<std::int64_t> since_ms) {
    // The since bound is inclusive; with no bound, every build is kept.
    auto kept = collect_builds(db_path_, [&](const BuildRecord& r) { return !since_ms || r.started_at_ms >= *since_ms; });
    if (!kept) return kept;
    // Example: start times 10, 30 and 30 with a limit of 2 give the two 30s, in session-id order.
    return newest_first(std::move(*kept), limit, &BuildRecord::started_at_ms);
}

DbResult<std::vector<BuildRecord>> DbStateStore::list_slow_builds(std::uint64_t threshold_ms, std::uint32_t limit) {
    // The threshold is inclusive: a threshold of 100 keeps a 100 ms build.
    auto kept = collect_builds(db_path_, [&](const BuildRecord& r) { return wall_ms(r) >= threshold_ms; });
    if (!kept) return kept;
    // Here the slowest builds come first, not the most recent.
    return newest_first(std::move(*kept), limit, wall_ms);
}

namespace {

// The open database of a target touch.
class OpenRegistryDb final : public OpenStateDb {
public:
    // Owns the StateDb; the caller's unique_ptr decides how long it stays open.
    explicit OpenRegistryDb(StateDb db) : db(std::move(db)) {}
    StateDb db;
};

}  // namespace

DbResult<std::unique_ptr<OpenStateDb>> DbTargetRegistry::open_target_registry() {
    // The qualified name reaches the free function that opens the database, not this member.
    auto db = tarvek::open_target_registry(db_path_);
    if (!db) return std::unexpected(std::move(db.error()));
    return std::make_unique<OpenRegistryDb>(std::move(*db));
}

DbResult<void> DbTargetRegistry::record_target_touch(OpenStateDb& db, std::string_view path,
                                                     std::int64_t unix_seconds) {
    auto* opened = dynamic_cast<OpenRegistryDb*>(&db);
    // Only an OpenRegistryDb made by open_target_registry is accepted; any other OpenStateDb goes
    // to fatal.
    if (opened == nullptr) fatal("target touch on a database the target registry did not open");
    // Each touch overwrites the path's previous time.
    return write_pair(opened->db, TARGET_REGISTRY_TARGETS, path, unix_seconds);
}

}  // namespace tarvek
