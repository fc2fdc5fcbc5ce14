/*
 * Exercises MemoryStateStore, the in-memory state store, in three areas: build records listed by
 * start time or by wall time, session compile summaries built from appended daemon events, and the
 * cook index's fallback lookup, recent-recipe listing, touch and totals. Small helpers make
 * fixed-fill digests, build records and id lists, so each expectation reads as a list of session
 * ids or recipe digests. Every store call returns a result that the tests unwrap with value().
 */
#include "support/memory_state_store.hpp"

#include <gtest/gtest.h>

namespace tarvek {
namespace {

// A digest with every byte set to fill, so small integers give distinct, comparable keys.
Sha256Digest digest(std::uint8_t fill) {
    Sha256Digest d;
    d.fill(fill);
    return d;
}

BuildRecord build(std::uint64_t id, std::int64_t started, std::optional<std::uint64_t> wall = std::nullopt) {
    BuildRecord r;
    r.session_id = id;
    r.started_at_ms = started;
    r.total_wall_ms = wall;
    return r;
}

std::vector<std::uint64_t> ids(const std::vector<BuildRecord>& builds) {
    std::vector<std::uint64_t> out;
    for (const auto& b : builds) out.push_back(b.session_id);
    return out;
}

TEST(MemoryStateStore, BuildListingsOrderNewestAndLongestFirstWithStableTies) {
    MemoryStateStore store;
    // Insertion order is scrambled on purpose. Sessions 2 and 3 share a start time of 300, and
    // sessions 3 and 5 share a wall time of 50, so the expectations below show how ties are
    // broken.
    for (auto [id, started, wall] : {std::tuple{4u, 200, std::optional<std::uint64_t>{0}},
                                     {3u, 300, 50},
                                     {1u, 100, std::nullopt},
                                     {2u, 300, 70},
                                     {5u, 50, 50}}) {
        ASSERT_TRUE(store.upsert_build(build(id, started, wall)));
    }
    // The limit keeps only the head of the newest-first order, and 2 precedes 3 although both
    // started at 300.
    EXPECT_EQ(ids(store.list_builds(2, std::nullopt).value()), (std::vector<std::uint64_t>{2, 3}));
    // The second argument drops builds that started before it, so at 250 only the two builds at
    // 300 remain.
    EXPECT_EQ(ids(store.list_builds(10, 250).value()), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(ids(store.list_builds(10, std::nullopt).value()),
              (std::vector<std::uint64_t>{2, 3, 4, 1, 5}));
    EXPECT_TRUE(store.list_builds(0, std::nullopt).value().empty());
    // Slow listing orders by wall time descending: 70 first, then the two 50s with 3 ahead of 5,
    // then the unset wall time of 1 ahead of 4's zero.
    EXPECT_EQ(ids(store.list_slow_builds(0, 10).value()), (std::vector<std::uint64_t>{2, 3, 5, 1, 4}));
    // A threshold of 50 is inclusive, so both builds at exactly 50 stay while the unset and zero
    // ones go.
    EXPECT_EQ(ids(store.list_slow_builds(50, 10).value()), (std::vector<std::uint64_t>{2, 3, 5}));
    EXPECT_EQ(ids(store.list_slow_builds(0, 1).value()), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(store.get_build(3).value()->total_wall_ms, 50u);
    // An unknown id is a successful lookup with an empty result, not an error.
    EXPECT_FALSE(store.get_build(9).value());
}

TEST(MemoryStateStore, SummaryCountsCompilesAndKeepsFirstSlowest) {
    MemoryStateStore store;
    auto event = [](std::optional<std::uint64_t> session, EventKind kind,
                    std::optional<std::uint64_t> duration, std::string name) {
        return DaemonEvent{0, session, kind, std::move(name), duration, std::nullopt, std::nullopt};
    };
    // Sessions 2 and none carry larger durations that must not leak into session 1, and the two 9
    // ms finishes test which name a tie keeps.
    for (const auto& e : {event(1, EventKind::SessionStarted, std::nullopt, "s"),
                          event(1, EventKind::CompileFinished, 5, "five"),
                          event(1, EventKind::CompileFinished, 9, "nine-first"),
                          event(2, EventKind::CompileFinished, 99, "other session"),
                          event(std::nullopt, EventKind::CompileFinished, 99, "no session"),
                          event(1, EventKind::CompileFinished, 9, "nine-second"),
                          event(1, EventKind::CompileStarted, std::nullopt, "started")}) {
        ASSERT_TRUE(store.append_event(e));
    }
    // Four session-1 compile events are counted (three finished and one started). The slowest
    // stays at the first 9, so a later equal duration does not replace its name.
    EXPECT_EQ(store.summarize_session_compiles(1).value(), (SessionCompileSummary{9, 4, "nine-first"}));
    // A session with no events yields the default summary rather than an error.
    EXPECT_EQ(store.summarize_session_compiles(3).value(), SessionCompileSummary{});
    ASSERT_TRUE(store.append_event(event(4, EventKind::CompileFinished, 0, "zero")));
    // A zero duration is still counted but is not reported as a slowest compile.
    EXPECT_EQ(store.summarize_session_compiles(4).value(),
              (SessionCompileSummary{std::nullopt, 1, std::nullopt}));
}

TEST(MemoryStateStore, FallbackRanksByLineageThenLastUseAndRecentRecipesByLastUse) {
    MemoryStateStore store;
    // Every stored key copies this request and changes only the recipe hash.
    const CookKey request{digest(0), "t", "release", "stable", "1.80"};
    auto put = [&](std::uint8_t recipe, std::optional<std::string> branch, std::uint64_t used,
                   std::optional<std::string> origin = "o") {
        CookKey k = request;
        k.recipe_hash = digest(recipe);
        CookEntry e;
        // The entry hash is offset from the recipe number, so touch below finds entry 1 by
        // digest(0x81).
        e.sha256 = digest(static_cast<std::uint8_t>(0x80 + recipe));
        e.last_used_unix_ms = used;
        e.origin_url_normalized = std::move(origin);
        e.branch_name = std::move(branch);
        ASSERT_TRUE(store.cook_index_upsert(k, e));
    };
    put(1, "main", 100);           // yesterday on main
    put(2, std::nullopt, 200);     // today without a branch
    put(3, "release", 300);        // a branch outside the lineage
    put(4, "main", 500, "other");  // another origin
    put(0, "feature", 900);        // the request's own recipe
    const std::vector<std::string> lineage{"feature", "main"};
    auto best = [&](std::span<const std::string> l) {
        auto found = store.cook_index_fallback_lookup(request, "o", l).value();
        return found ? found->first.recipe_hash : Sha256Digest{};
    };
    // Recipe 0 is the request's own and recipe 4 has another origin, so neither is a candidate.
    // With no other feature entry, main entry 1 wins over the newer branchless 2.
    EXPECT_EQ(best(lineage), digest(1));
    put(5, "feature", 50);
    // Lineage position outranks last use, so the feature entry at 50 beats the main entry at 100.
    EXPECT_EQ(best(lineage), digest(5));
    // Recipe 3 at 300 beats 2, 1 and 5 once branches no longer rank.
    EXPECT_EQ(best({}), digest(3));  // empty lineage: most recently used
    put(6, "x", 300);                // equal last use: the earlier key wins
    EXPECT_EQ(best({}), digest(3));
    // Without a request origin nothing matches.
    EXPECT_FALSE(store.cook_index_fallback_lookup(request, std::nullopt, lineage).value());

    // Recent recipes follow last use descending and share the fallback's exclusions: recipes 0 and
    // 4 are absent, and 3 precedes 6 at their equal 300.
    EXPECT_EQ(store.cook_index_recent_recipes(request, "o", 8).value(),
              (std::vector<Sha256Digest>{digest(3), digest(6), digest(2), digest(1), digest(5)}));
    EXPECT_EQ(store.cook_index_recent_recipes(request, "o", 2).value(),
              (std::vector<Sha256Digest>{digest(3), digest(6)}));
    EXPECT_TRUE(store.cook_index_recent_recipes(request, "o", 0).value().empty());
    EXPECT_TRUE(store.cook_index_recent_recipes(request, std::nullopt, 8).value().empty());

    // Touch is keyed by entry hash, not recipe: 0x81 is entry 1's hash, while 0x11 matches no
    // entry.
    EXPECT_TRUE(store.cook_index_touch(digest(0x81), 7).value());
    EXPECT_FALSE(store.cook_index_touch(digest(0x11), 7).value());
    const auto totals = store.cook_index_totals().value();
    // Totals count all seven upserted keys, including the request's own recipe and the
    // other-origin entry that the lookups skipped.
    EXPECT_EQ(totals.entries, 7u);
}

}  // namespace
}  // namespace tarvek
