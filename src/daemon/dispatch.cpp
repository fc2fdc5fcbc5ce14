/*
 * Executes each decoded request against the daemon state and its three stores by visiting the
 * request variant with an Executor. Build-session, compile, target-touch, link and cook-touch
 * requests produce no response and ignore store errors, with link persistence failures reaching
 * only stderr. List requests answer an empty list on failure, and cook lookup and record turn most
 * store errors into Error responses. status_snapshot assembles the Status reply from counters, the
 * linked vellow and the cook totals.
 */
#include "daemon/dispatch.hpp"

#include <cstdio>

#include "base/hex.hpp"
#include "base/overload.hpp"
#include "base/text.hpp"
#include "daemon/frame.hpp"
#include "state/cook_index.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace tarvek {
namespace {

// The matched recipe hash is passed apart from the entry because a fallback hit reports the hash
// of the key it actually matched, not the one requested; exact tells the client which case it got.
Response cook_hit(const DaemonState& state, const CookEntry& entry, const Sha256Digest& matched, bool exact) {
    Response::CookHit hit;
    hit.sha256 = entry.sha256;
    hit.artifact_path = utf8_lossy(cook_artifact_path(state.paths, entry.sha256));
    hit.size_bytes = entry.size_bytes;
    hit.origin_url_normalized = entry.origin_url_normalized;
    hit.matched_recipe_hash = matched;
    hit.exact = exact;
    hit.branch_name = entry.branch_name;
    return Response{hit};
}

// Holds references for one visit only; each call operator handles one request case.
struct Executor {
    DaemonState& state;
    StateStore& store;
    CookIndex& cook_index;
    TargetRegistry& targets;

    std::optional<Response> operator()(const Request::RecordTargetTouch& r) {
        // Failing to open the registry drops the touch, and a failed touch is ignored as well.
        auto opened = targets.open_target_registry();
        if (!opened) return std::nullopt;
        (void)targets.record_target_touch(**opened, r.path, r.unix_seconds);
        return std::nullopt;  // the database closes with `opened`
    }

    std::optional<Response> operator()(const Request::Status&) {
        return Response{Response::Status{status_snapshot(state)}};
    }

    // Answers with Ack alone; this handler changes no shutdown state.
    std::optional<Response> operator()(const Request::Shutdown&) { return Response{Response::Ack{}}; }

    std::optional<Response> operator()(const Request::BuildSessionStart& r) {
        BuildRecord record;
        record.session_id = r.session_id;
        record.repo_root = r.repo_root;
        record.started_at_ms = r.started_at_ms;
        (void)store.upsert_build(record);
        DaemonEvent event;
        event.ts_ms = static_cast<std::uint64_t>(r.started_at_ms);
        event.session_id = r.session_id;
        event.kind = EventKind::SessionStarted;
        (void)store.append_event(event);
        return std::nullopt;
    }

    std::optional<Response> operator()(const Request::BuildSessionEnd& r) {
        // A failed summary falls back to a default-constructed one rather than skipping the
        // update.
        const SessionCompileSummary summary =
            store.summarize_session_compiles(r.session_id).value_or(SessionCompileSummary{});
        // Only a build already stored is updated; the SessionEnded event is appended whether or
        // not one was found.
        if (auto found = store.get_build(r.session_id); found && *found) {
            BuildRecord record = std::move(**found);
            record.ended_at_ms = r.ended_at_ms;
            record.exit_code = r.exit_code;
            // Wrapping subtraction of two signed 64-bit values; negative walls are 0.
            const auto wall = static_cast<std::int64_t>(static_cast<std::uint64_t>(r.ended_at_ms) -
                                                        static_cast<std::uint64_t>(record.started_at_ms));
            // Example: started 1000 and ended 4500 give 3500 ms; ended 900 gives -100, stored as
            // 0.
            record.total_wall_ms = wall < 0 ? 0 : static_cast<std::uint64_t>(wall);
            record.crate_count = summary.crate_count;
            record.slowest_crate_us = summary.slowest_crate_us;
            record.slowest_crate_name = summary.slowest_crate_name;
            (void)store.upsert_build(record);
        }
        DaemonEvent event;
        event.ts_ms = static_cast<std::uint64_t>(r.ended_at_ms);
        event.session_id = r.session_id;
        event.kind = EventKind::SessionEnded;
        event.exit_code = r.exit_code;
        (void)store.append_event(event);
        return std::nullopt;
    }

    std::optional<Response> operator()(const Request::RecordCompile& r) {
        DaemonEvent event;
        event.ts_ms = static_cast<std::uint64_t>(r.started_at_ms);
        event.session_id = r.session_id;
        // A duration_us that tests true marks the compile as finished, otherwise as started.
        event.kind = r.duration_us ? EventKind::CompileFinished : EventKind::CompileStarted;
        event.crate_name = r.crate_name;
        event.duration_us = r.duration_us;
        event.target_dir = r.target_dir;
        (void)store.append_event(event);
        return std::nullopt;
    }

    std::optional<Response> operator()(const Request::ListBuilds& r) {
        auto builds = store.list_builds(r.limit, r.since_ms);
        // A store failure answers with an empty list rather than an error.
        return Response{Response::Builds{builds ? std::move(*builds) : std::vector<BuildRecord>{}}};
    }

    std::optional<Response> operator()(const Request::ListSlowBuilds& r) {
        auto builds = store.list_slow_builds(r.threshold_ms, r.limit);
        return Response{Response::Builds{builds ? std::move(*builds) : std::vector<BuildRecord>{}}};
    }

    std::optional<Response> operator()(const Request::LinkVellow& r) {
        // A failure to persist is reported on stderr, but the in-memory link below is still
        // replaced.
        if (auto stored = store.write_vellow_link(r.link); !stored) {
            const std::string line =
                "tarvek-daemon: failed to persist linked vellow: " + stored.error().display() + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
        auto locked = state.linked_vellow_mutex.lock_checked();
        // A poisoned lock keeps the value it holds; the new link is dropped.
        if (!locked.poisoned) state.linked_vellow = r.link;
        return std::nullopt;
    }

    std::optional<Response> operator()(const Request::CookLookup& r) {
        // Lookup tiers in order: an exact key match, then a fallback over origin URL and branch
        // lineage, then up to RECENT_RECIPES_LIMIT recent recipe hashes as candidates. Each hit
        // adds one to cook_hits.
        auto exact = cook_index.cook_index_lookup(r.key);
        if (!exact) return Response{Response::Error{"cook_index lookup failed: " + exact.error().display()}};
        if (*exact) {
            state.cook_hits.fetch_add(1, std::memory_order_relaxed);
            return cook_hit(state, **exact, r.key.recipe_hash, true);
        }
        auto fallback =
            cook_index.cook_index_fallback_lookup(r.key, r.origin_url_normalized, r.branch_lineage);
        if (!fallback) {
            return Response{
                Response::Error{"cook_index fallback lookup failed: " + fallback.error().display()}};
        }
        if (*fallback) {
            state.cook_hits.fetch_add(1, std::memory_order_relaxed);
            // The fallback yields a key and entry pair; the key's recipe hash is the one reported.
            return cook_hit(state, (*fallback)->second, (*fallback)->first.recipe_hash, false);
        }
        auto recent =
            cook_index.cook_index_recent_recipes(r.key, r.origin_url_normalized, RECENT_RECIPES_LIMIT);
        // A failure of the recent-recipes query answers with no candidates instead of an error.
        return Response{Response::CookCandidates{recent ? std::move(*recent) : std::vector<Sha256Digest>{}}};
    }

    std::optional<Response> operator()(const Request::CookRecord& r) {
        // One reading of the clock sets both the creation and last-use times.
        const std::uint64_t now = platform::unix_time_ms();
        CookEntry entry;
        entry.sha256 = r.sha256;
        entry.size_bytes = r.size_bytes;
        entry.created_unix_ms = now;
        entry.last_used_unix_ms = now;
        entry.origin_url_normalized = r.origin_url_normalized;
        entry.cook_cmd_summary = r.cook_cmd_summary;
        entry.branch_name = r.branch_name;
        if (auto stored = cook_index.cook_index_upsert(r.key, entry); !stored) {
            return Response{Response::Error{"cook_index upsert failed: " + stored.error().display()}};
        }
        return Response{Response::CookRecorded{}};
    }

    std::optional<Response> operator()(const Request::CookTouch& r) {
        (void)cook_index.cook_index_touch(r.sha256, platform::unix_time_ms());
        return std::nullopt;
    }
};

}  // namespace

DaemonStatus status_snapshot(DaemonState& state) {
    DaemonStatus status;
    // The cook totals are read (and the database lock released) before the
    // link's lock is taken.
    const auto totals = state.stores.cook_index->cook_index_totals().value_or(CookIndexTotals{});
    status.pid = platform::current_pid();
    // Uptime truncates to whole seconds: 5999 ms since start reports 5.
    status.uptime_secs = state.elapsed_ms() / 1000;
    status.requests_served = state.requests_served.load();
    {
        // A poisoned mark is ignored: the link is only ever replaced whole.
        auto locked = state.linked_vellow_mutex.lock_checked();
        status.linked_vellow = state.linked_vellow;
        status.cook = CookStats{totals.entries, totals.total_bytes, state.cook_hits.load(std::memory_order_relaxed)};
    }
    status.protocol_version = DAEMON_PROTOCOL_VERSION;
    return status;
}

std::optional<Response> execute_request(const Request& request, DaemonState& state) {
    // All three store pointers must be set before any request is executed, since each is
    // dereferenced here.
    return std::visit(Executor{state, *state.stores.state, *state.stores.cook_index, *state.stores.targets}, request.value);
}

}  // namespace tarvek
