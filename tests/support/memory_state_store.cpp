/*
 * Implements an in-memory state store, cook index and target registry, all guarded by one
 * poisonable mutex. Each operation calls open(), which takes the mutex, sleeps out any configured
 * delay while holding it, and returns the guard that the operation keeps until it returns.
 * open_target_registry instead hands that guard to a MemoryStateDb, which keeps the lock held
 * while the caller owns it; record_target_touch relies on this and writes without locking. Builds
 * are keyed by session id, events by increasing ids, and cook rows by their encoded CookKey bytes.
 */
#include "support/memory_state_store.hpp"

#include <algorithm>
#include <thread>

#include "base/text.hpp"
#include "state/cook_key_codec.hpp"
#include "state/cook_ranking.hpp"

namespace tarvek {
namespace {

class MemoryStateDb final : public OpenStateDb {
public:
    // Owning the guard ties the store's lock to this object's lifetime.
    explicit MemoryStateDb(PoisonableMutex::Guard guard) : guard_(std::move(guard)) {}

private:
    PoisonableMutex::Guard guard_;
};

}  // namespace

StateServices MemoryStateStore::services(const std::shared_ptr<MemoryStateStore>& store) {
    return StateServices{store, store, store};
}

PoisonableMutex::Guard MemoryStateStore::open() {
    // Only the guard member of the checked lock result is kept and returned.
    auto checked = lock_.lock_checked();
    // The delay is read atomically and slept while the lock is held, so a positive delay also
    // holds up every other caller; zero or less skips the sleep.
    if (const auto delay = delay_.load(); delay.count() > 0) std::this_thread::sleep_for(delay);
    return std::move(checked.guard);
}

std::map<std::string, std::int64_t> MemoryStateStore::target_touches() const {
    auto lock = lock_.lock_checked();
    // Returns a copy of the map made under the lock.
    return targets_;
}

std::vector<DaemonEvent> MemoryStateStore::events() const {
    auto lock = lock_.lock_checked();
    std::vector<DaemonEvent> out;
    // Copies every stored event and drops the ids.
    for (const auto& [id, event] : events_) out.push_back(event);
    return out;
}

void MemoryStateStore::run_startup_migrations() {
    // Only takes and releases the lock, with any delay; nothing else happens here.
    auto lock = open();
}

DbResult<std::optional<VellowDaemonLink>> MemoryStateStore::read_vellow_link() {
    auto lock = open();
    return link_;
}

DbResult<void> MemoryStateStore::write_vellow_link(const std::optional<VellowDaemonLink>& link) {
    auto lock = open();
    link_ = link;
    return {};
}

DbResult<void> MemoryStateStore::append_event(const DaemonEvent& event) {
    auto lock = open();
    // Post-increment: the first event gets the starting id, and each later one gets the next.
    events_[next_event_id_++] = event;
    return {};
}

DbResult<void> MemoryStateStore::upsert_build(const BuildRecord& record) {
    auto lock = open();
    // A record with an existing session id replaces the earlier one.
    builds_[record.session_id] = record;
    return {};
}

DbResult<std::optional<BuildRecord>> MemoryStateStore::get_build(std::uint64_t session_id) {
    auto lock = open();
    const auto it = builds_.find(session_id);
    // A missing session is a success with an empty optional, not an error.
    if (it == builds_.end()) return std::optional<BuildRecord>{};
    return std::optional<BuildRecord>{it->second};
}

DbResult<SessionCompileSummary> MemoryStateStore::summarize_session_compiles(std::uint64_t session_id) {
    auto lock = open();
    SessionCompileSummary summary;
    std::uint64_t slowest = 0;
    for (const auto& [id, event] : events_) {
        if (event.session_id != session_id) continue;
        // Both CompileStarted and CompileFinished add to crate_count, so one crate with both
        // events counts 2.
        if (event.kind == EventKind::CompileStarted || event.kind == EventKind::CompileFinished) {
            ++summary.crate_count;
        }
        // The comparison is strict and slowest starts at 0, so durations 5, 9, 9 keep the first
        // 9's name, and events with no duration or a duration of 0 never set it.
        if (event.duration_us && *event.duration_us > slowest) {
            slowest = *event.duration_us;
            summary.slowest_crate_us = slowest;
            summary.slowest_crate_name = event.crate_name;
        }
    }
    return summary;
}

DbResult<std::vector<BuildRecord>> MemoryStateStore::list_builds(std::uint32_t limit,
                                                                 std::optional<std::int64_t> since_ms) {
    auto lock = open();
    std::vector<BuildRecord> out;
    // A zero limit returns empty before scanning.
    if (limit == 0) return out;
    for (const auto& [id, record] : builds_) {
        // since_ms is inclusive: a build started exactly at since_ms is kept.
        if (!since_ms || record.started_at_ms >= *since_ms) out.push_back(record);
    }
    // Newest start first; stable_sort keeps the earlier relative order of builds with equal start
    // times.
    std::ranges::stable_sort(out, std::greater<>{}, &BuildRecord::started_at_ms);
    // Cut after sorting, so 5 matches with limit 3 keep the 3 newest.
    if (out.size() > limit) out.resize(limit);
    return out;
}

DbResult<std::vector<BuildRecord>> MemoryStateStore::list_slow_builds(std::uint64_t threshold_ms,
                                                                      std::uint32_t limit) {
    auto lock = open();
    std::vector<BuildRecord> out;
    if (limit == 0) return out;
    // A build without total_wall_ms counts as 0 ms, so it only passes a threshold of 0.
    auto wall = [](const BuildRecord& r) { return r.total_wall_ms.value_or(0); };
    for (const auto& [id, record] : builds_) {
        if (wall(record) >= threshold_ms) out.push_back(record);
    }
    // Slowest first, with ties left in their earlier order, then cut to limit.
    std::ranges::stable_sort(out, std::greater<>{}, wall);
    if (out.size() > limit) out.resize(limit);
    return out;
}

DbResult<CookIndexTotals> MemoryStateStore::cook_index_totals() {
    auto lock = open();
    CookIndexTotals totals;
    // Each row's size_bytes goes to totals.count; the key bytes are not used.
    for (const auto& [bytes, row] : cook_) totals.count(row.second.size_bytes);
    return totals;
}

DbResult<std::optional<CookEntry>> MemoryStateStore::cook_index_lookup(const CookKey& key) {
    auto lock = open();
    // The lookup uses the encoded key bytes, the same encoding cook_index_upsert stores under.
    const auto it = cook_.find(encode_cook_key(key));
    if (it == cook_.end()) return std::optional<CookEntry>{};
    return std::optional<CookEntry>{it->second.second};
}

DbResult<std::optional<std::pair<CookKey, CookEntry>>> MemoryStateStore::cook_index_fallback_lookup(
    const CookKey& key, const std::optional<std::string>& origin, std::span<const std::string> lineage) {
    // Without an origin, an empty result is returned at once, before the lock is taken.
    if (!origin) return std::optional<std::pair<CookKey, CookEntry>>{};
    auto lock = open();
    // The picker is built from the lineage, and every row that is_fallback_candidate accepts for
    // this key and origin is offered to it; take() then gives its choice, if any.
    FallbackPicker picker(lineage);
    for (const auto& [bytes, row] : cook_) {
        if (is_fallback_candidate(row.first, row.second, key, *origin)) picker.offer(row.first, row.second);
    }
    return std::move(picker).take();
}

DbResult<std::vector<Sha256Digest>> MemoryStateStore::cook_index_recent_recipes(
    const CookKey& key, const std::optional<std::string>& origin, std::size_t limit) {
    // Without an origin, an empty list is returned at once, before the lock is taken.
    if (!origin) return std::vector<Sha256Digest>{};
    auto lock = open();
    RecentRecipes recent;
    for (const auto& [bytes, row] : cook_) {
        if (is_fallback_candidate(row.first, row.second, key, *origin)) {
            // Only each candidate's recipe hash and last-used time reach RecentRecipes;
            // take(limit) decides the final list.
            recent.offer(row.first.recipe_hash, row.second.last_used_unix_ms);
        }
    }
    return std::move(recent).take(limit);
}

DbResult<void> MemoryStateStore::cook_index_upsert(const CookKey& key, const CookEntry& entry) {
    auto lock = open();
    // The original key is stored beside the entry so scans can test it without decoding; a key
    // with the same encoding replaces the row.
    cook_[encode_cook_key(key)] = {key, entry};
    return {};
}

DbResult<bool> MemoryStateStore::cook_index_touch(const Sha256Digest& sha256, std::uint64_t now_unix_ms) {
    auto lock = open();
    bool any = false;
    for (auto& [bytes, row] : cook_) {
        // Every row with this sha256 is updated, not just the first; the result says whether any
        // matched.
        if (row.second.sha256 == sha256) {
            row.second.last_used_unix_ms = now_unix_ms;
            any = true;
        }
    }
    return any;
}

DbResult<std::unique_ptr<OpenStateDb>> MemoryStateStore::open_target_registry() {
    // The guard taken by open() moves into the returned object and stays held while the caller
    // keeps it.
    return std::make_unique<MemoryStateDb>(open());
}

// The OpenStateDb argument is not used; the path passes through utf8_lossy, and a later touch
// replaces the earlier time for the same path.
DbResult<void> MemoryStateStore::record_target_touch(OpenStateDb&, std::string_view path,
                                                     std::int64_t unix_seconds) {
    // The caller's open database holds the store's lock.
    targets_[utf8_lossy(path)] = unix_seconds;
    return {};
}

}  // namespace tarvek
