/*
 * Drives execute_request directly on a DaemonState from make_state, with no pipe or process.
 * FailingStateStore records every store method called and fails it, so the failure table pins the
 * ordered store calls per request kind and whether an error is swallowed (no reply) or reported as
 * Response::Error. Two MemoryStateStore subclasses each fail a single later step of cook lookup.
 * The memory-store tests trace build session bookkeeping and the cook lookup chain (exact hit,
 * branch fallback, recent recipes) with concrete numbers, and check the counters that Status
 * reports.
 */
#include "daemon/dispatch.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "support/memory_state_store.hpp"
#include "platform/process.hpp"
#include "support/failing_state_store.hpp"

namespace tarvek {
namespace {

// Every byte equals fill, so for example digest(0xAA) renders as 64 'a' hex characters, which the
// cook hit path below relies on.
Sha256Digest digest(std::uint8_t fill) {
    Sha256Digest d;
    d.fill(fill);
    return d;
}

// Keys differ only in the recipe digest, so a lookup for key(2) can fall back to what was recorded
// under key(1).
CookKey key(std::uint8_t recipe) {
    return CookKey{digest(recipe), "x86_64-unknown-linux-gnu", "release", "stable", "1.80.0"};
}

class DispatchTest : public ::testing::Test {
protected:
    // All three executors share one io_context that these tests never run. The same store fills
    // all three StateServices roles, so one object sees, or fails, every call. value() throws if
    // the cache paths cannot be resolved.
    template <class Store>
    std::shared_ptr<DaemonState> make_state(std::shared_ptr<Store> store) {
        auto state = std::make_shared<DaemonState>(ServerExecutors{io_.get_executor(), io_.get_executor(), io_.get_executor()});
        state->paths = resolve_cache_paths_from(std::string("/cache-root"), std::nullopt).value();
        state->started_at = std::chrono::steady_clock::now();
        state->stores = StateServices{store, store, store};
        return state;
    }

    asio::io_context io_;
};

// calls is the exact ordered list of store methods a request must invoke; a response of nullopt
// means the request gets no reply.
struct FailureRow {
    const char* name;
    Request request;
    std::vector<std::string> calls;
    std::optional<Response> response;
};

// The table fixes the outcomes: touch, start, end, compile and touch-cook answer nothing despite
// the failure; list and slow answer an empty Builds; cook lookup and record report an Error with
// their own prefix. End still runs all three of its steps after the first one fails.
TEST_F(DispatchTest, EveryKindRunsAllItsStepsAndAnswersPerItsFailureRow) {
    const std::string lookup_error = "qorm database error: disk on fire";
    const FailureRow rows[] = {
        {"touch", {Request::RecordTargetTouch{"/t", 5}}, {"open_target_registry"}, std::nullopt},
        {"start",
         {Request::BuildSessionStart{1, "/repo", 10}},
         {"upsert_build", "append_event"},
         std::nullopt},
        {"end",
         {Request::BuildSessionEnd{1, 0, 20}},
         {"summarize_session_compiles", "get_build", "append_event"},
         std::nullopt},
        {"compile", {Request::RecordCompile{1, "c", "/t", 10, std::nullopt}}, {"append_event"}, std::nullopt},
        {"list", {Request::ListBuilds{10, std::nullopt}}, {"list_builds"}, Response{Response::Builds{}}},
        {"slow", {Request::ListSlowBuilds{0, 10}}, {"list_slow_builds"}, Response{Response::Builds{}}},
        {"lookup",
         {Request::CookLookup{key(1), "origin", {}}},
         {"cook_index_lookup"},
         Response{Response::Error{"cook_index lookup failed: " + lookup_error}}},
        {"record",
         {Request::CookRecord{key(1), digest(2), 3, std::nullopt, "cmd", std::nullopt}},
         {"cook_index_upsert"},
         Response{Response::Error{"cook_index upsert failed: " + lookup_error}}},
        {"touch-cook", {Request::CookTouch{digest(2)}}, {"cook_index_touch"}, std::nullopt},
    };
    // A fresh failing store per row keeps call lists from accumulating across rows.
    for (const auto& row : rows) {
        auto store = std::make_shared<test::FailingStateStore>();
        auto state = make_state(store);
        EXPECT_EQ(execute_request(row.request, *state), row.response) << row.name;
        EXPECT_EQ(store->calls(), row.calls) << row.name;
    }
}

TEST_F(DispatchTest, StatusNeverFailsAndCountsCookFiguresAsZero) {
    auto store = std::make_shared<test::FailingStateStore>();
    auto state = make_state(store);
    state->requests_served = 3;
    state->cook_hits = 2;
    // The counters set above are reported as they stand: requests_served stays 3, so
    // execute_request does not count this Status. Store failures for the cook figures come out as
    // zeros beside the hit count of 2.
    const auto response = execute_request(Request{Request::Status{}}, *state);
    ASSERT_TRUE(response);
    const auto& status = std::get<Response::Status>(response->value).status;
    EXPECT_EQ(status.protocol_version, 5u);
    EXPECT_EQ(status.pid, platform::current_pid());
    EXPECT_EQ(status.requests_served, 3u);
    EXPECT_EQ(status.cook, (CookStats{0, 0, 2}));
    EXPECT_FALSE(status.linked_vellow);
}

// Fails the fallback only; everything before it comes from the memory store.
class FailingFallbackStore : public MemoryStateStore {
public:
    DbResult<std::optional<std::pair<CookKey, CookEntry>>> cook_index_fallback_lookup(
        const CookKey&, const std::optional<std::string>&,
        std::span<const std::string>) override {
        // The message from error() is the one expected in the fallback Error below.
        return std::unexpected(test::FailingStateStore::error());
    }
};

class FailingRecentStore : public MemoryStateStore {
public:
    DbResult<std::vector<Sha256Digest>> cook_index_recent_recipes(const CookKey&,
                                                                  const std::optional<std::string>&,
                                                                  std::size_t) override {
        return std::unexpected(test::FailingStateStore::error());
    }
};

// On an empty memory store the exact lookup misses. A failing fallback then becomes an Error,
// while a failing recent-recipes step degrades to empty candidates and counts no hit.
TEST_F(DispatchTest, LaterCookLookupStepsFailWithTheirOwnAnswers) {
    const Request lookup{Request::CookLookup{key(1), "origin", {}}};
    auto fallback_state = make_state(std::make_shared<FailingFallbackStore>());
    EXPECT_EQ(
        execute_request(lookup, *fallback_state),
        (Response{Response::Error{"cook_index fallback lookup failed: qorm database error: disk on fire"}}));
    auto recent_state = make_state(std::make_shared<FailingRecentStore>());
    EXPECT_EQ(execute_request(lookup, *recent_state), (Response{Response::CookCandidates{}}));
    EXPECT_EQ(recent_state->cook_hits.load(), 0u);
}

TEST_F(DispatchTest, LinkVellowReplacesMemoryLinkEvenWhenPersistFails) {
    auto store = std::make_shared<test::FailingStateStore>();
    auto state = make_state(store);
    VellowDaemonLink link;
    link.binary_path = "/bin/vellow";
    link.cache_dir = "/vc";
    ::testing::internal::CaptureStderr();
    // A persist failure only reaches stderr: the request still gets no reply, and the new link is
    // kept in memory and reported by Status.
    EXPECT_FALSE(execute_request(Request{Request::LinkVellow{link}}, *state));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "tarvek-daemon: failed to persist linked vellow: qorm database error: disk on fire\n");
    EXPECT_EQ(state->linked_vellow, link);
    const auto status = execute_request(Request{Request::Status{}}, *state);
    EXPECT_EQ(std::get<Response::Status>(status->value).status.linked_vellow, link);

    // A poisoned link lock keeps what it holds and drops the new link.
    try {
        // The guard is destroyed during unwinding from the throw, which leaves the mutex poisoned,
        // as the next assertion checks.
        auto guard = state->linked_vellow_mutex.lock();
        throw 1;
    } catch (int) {
    }
    ASSERT_TRUE(state->linked_vellow_mutex.is_poisoned());
    VellowDaemonLink other = link;
    other.binary_path = "/bin/other";
    ::testing::internal::CaptureStderr();
    execute_request(Request{Request::LinkVellow{other}}, *state);
    ::testing::internal::GetCapturedStderr();
    // With the lock poisoned, the second link is dropped and the first one stays.
    EXPECT_EQ(state->linked_vellow, link);
}

TEST_F(DispatchTest, BuildSessionLifecycleAgainstMemoryStore) {
    auto store = std::make_shared<MemoryStateStore>();
    auto state = make_state(store);
    auto run = [&](Request::Variant v) { return execute_request(Request{std::move(v)}, *state); };
    auto builds = [&] {
        auto r = run(Request::ListBuilds{100, std::nullopt});
        return std::get<Response::Builds>(r->value).builds;
    };

    run(Request::BuildSessionStart{7, "/repo", 1000});
    run(Request::RecordCompile{7, "a", "/t", 1001, std::nullopt});
    run(Request::RecordCompile{7, "a", "/t", 1002, 0});  // duration 0 present: finished
    run(Request::RecordCompile{7, "b", "/t", 1003, 900});
    run(Request::RecordCompile{7, "c", "/t", 1004, 900});
    // Traced: wall is 4000 - 1000 = 3000, and four compile events give the count 4. "b" and "c"
    // both took 900, and "b", reported first, stays the slowest. The 3 comes from the end request.
    run(Request::BuildSessionEnd{7, 3, 4000});
    ASSERT_EQ(builds().size(), 1u);
    BuildRecord expected{7, "/repo", 1000, 4000, 3, 3000, 4, 900, "b"};
    EXPECT_EQ(builds()[0], expected);

    const auto events = store->events();
    // The six events are: start, a CompileStarted for the compile without a duration, three
    // CompileFinished, and the end.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0], (DaemonEvent{1000, 7, EventKind::SessionStarted, {}, {}, {}, {}}));
    EXPECT_EQ(events[1].kind, EventKind::CompileStarted);
    EXPECT_EQ(events[2].kind, EventKind::CompileFinished);
    EXPECT_EQ(events[2].crate_name, "a");
    EXPECT_EQ(events[2].target_dir, "/t");
    EXPECT_EQ(events[5], (DaemonEvent{4000, 7, EventKind::SessionEnded, {}, {}, {}, 3}));

    // A new start replaces the ended build with a fresh one.
    run(Request::BuildSessionStart{7, "/repo2", 5000});
    EXPECT_EQ(builds()[0], (BuildRecord{7, "/repo2", 5000, {}, {}, {}, 0, {}, {}}));

    // Ends before the start, and a wrapping difference, give a wall of 0; an
    // end without compile events clears the slowest crate.
    run(Request::BuildSessionStart{8, "/r", -1});
    // max minus -1 overflows int64, and 4999 - 5000 for session 7 is negative; both record a wall
    // of 0.
    run(Request::BuildSessionEnd{8, 0, std::numeric_limits<std::int64_t>::max()});
    run(Request::BuildSessionEnd{7, 0, 4999});
    for (const auto& b : builds()) EXPECT_EQ(b.total_wall_ms, 0u) << b.session_id;

    // An end for a session never started writes only its event.
    const auto before = builds().size();
    run(Request::BuildSessionEnd{99, 1, 10});
    EXPECT_EQ(builds().size(), before);
    EXPECT_EQ(store->events().back(), (DaemonEvent{10, 99, EventKind::SessionEnded, {}, {}, {}, 1}));

    // A limit of 0 returns no builds at all.
    EXPECT_TRUE(std::get<Response::Builds>(run(Request::ListBuilds{0, std::nullopt})->value).builds.empty());

    // The invalid byte 0xFF is stored as the UTF-8 replacement character EF BF BD.
    run(Request::RecordTargetTouch{"/target/\xff", 42});
    EXPECT_EQ(store->target_touches(), (std::map<std::string, std::int64_t>{{"/target/\xEF\xBF\xBD", 42}}));
}

TEST_F(DispatchTest, CookLookupChainAgainstMemoryStore) {
    auto store = std::make_shared<MemoryStateStore>();
    auto state = make_state(store);
    auto run = [&](Request::Variant v) { return execute_request(Request{std::move(v)}, *state); };

    EXPECT_EQ(run(Request::CookRecord{key(1), digest(0xAA), 10, "origin", "cmd", "main"}),
              (Response{Response::CookRecorded{}}));
    // The archive path is the cache root's cache/cook directory, then the hex sha256, then
    // .tar.zst.
    const auto hit_path = "/cache-root/cache/cook/" + std::string(64, 'a') + ".tar.zst";

    Response::CookHit exact{digest(0xAA), hit_path, 10, "origin", digest(1), true, "main"};
    // An exact hit echoes the recipe digest(1), the origin and the branch "main", and adds one to
    // cook_hits.
    EXPECT_EQ(run(Request::CookLookup{key(1), std::nullopt, {}}), (Response{exact}));
    EXPECT_EQ(state->cook_hits.load(), 1u);

    Response::CookHit fallback = exact;
    fallback.exact = false;
    // key(2) has no entry of its own, but "main" is in its branch lineage for the same origin, so
    // key(1)'s entry is returned with exact false. It still counts as a hit.
    EXPECT_EQ(run(Request::CookLookup{key(2), "origin", {"feature", "main"}}), (Response{fallback}));
    EXPECT_EQ(state->cook_hits.load(), 2u);

    // Without an origin neither the fallback nor the recent recipes apply.
    EXPECT_EQ(run(Request::CookLookup{key(2), std::nullopt, {}}), (Response{Response::CookCandidates{}}));
    // A branch outside the lineage is no fallback, but still a recent recipe.
    EXPECT_EQ(run(Request::CookLookup{key(2), "origin", {"release"}}),
              (Response{Response::CookCandidates{{digest(1)}}}));
    // Returning candidates does not count as a hit.
    EXPECT_EQ(state->cook_hits.load(), 2u);

    // A second record under the same key replaces the first.
    run(Request::CookRecord{key(1), digest(0xBB), 20, std::nullopt, "cmd2", std::nullopt});
    const auto entry = store->cook_index_lookup(key(1)).value();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->sha256, digest(0xBB));
    EXPECT_EQ(entry->size_bytes, 20u);
    // Replacement writes a fresh entry whose created and last-used times are equal.
    EXPECT_EQ(entry->created_unix_ms, entry->last_used_unix_ms);

    // A touch by archive digest answers nothing and never moves last_used backwards.
    EXPECT_FALSE(run(Request::CookTouch{digest(0xBB)}));
    EXPECT_GE(store->cook_index_lookup(key(1)).value()->last_used_unix_ms, entry->last_used_unix_ms);

    const auto status = std::get<Response::Status>(run(Request::Status{})->value).status;
    // One entry of 20 bytes remains, since the replacement dropped the 10-byte one, alongside the
    // 2 hits counted above.
    EXPECT_EQ(status.cook, (CookStats{1, 20, 2}));
}

}  // namespace
}  // namespace tarvek
