// The state store and the target registry on the state database: the
// worked examples of the listings and the compile summary, event numbering
// and its saturated counter, the link record, target touches, the failure of
// every operation while another process holds the file, the serialisation of
// concurrent operations, and a differential run against the in-memory model.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "state/db_state_store.hpp"
#include "state/rows.hpp"
#include "state/table_ops.hpp"
#include "support/memory_state_store.hpp"
#include "support/process.hpp"
#include "wire/row_encoding.hpp"

namespace tarvek {
namespace {

using test::TempDir;

// Used for the saturated event counter below.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// store_ and targets_ share one file; the helpers open that file on their own to read or seed
// tables directly.
class DbStateStoreTest : public ::testing::Test {
protected:
    std::string path() const { return dir_.path() + "/state.qorm"; }

    // The stored pairs of a table, decoded by `decode`.
    template <engine::KeyCodec K, engine::ValueCodec V, class Decode>
    auto stored(TableSpec<K, V> spec, Decode decode) {
        using Key = std::remove_cvref_t<decltype(std::declval<typename K::Value>())>;
        using Owned = std::conditional_t<std::is_same_v<Key, std::string_view>, std::string, Key>;
        // Keys are copied into owned values, with string_view turned into std::string, because
        // views into the read would not outlive it.
        std::map<Owned, decltype(decode(std::declval<engine::Bytes>()))> out;
        auto db = open_state_db(path());
        // EXPECT, not ASSERT, because gtest's ASSERT macros only work in functions that return
        // void.
        EXPECT_TRUE(db);
        auto read = read_table(*db, spec, [&](const auto& table) {
            return walk(table, [&](const auto& key, const auto& value) -> DbResult<void> {
                out.emplace(Owned(key.value()), decode(value.bytes()));
                return {};
            });
        });
        EXPECT_TRUE(read) << read.error().display();
        return out;
    }

    // Stored events keyed by id, in ascending id order.
    std::map<std::uint64_t, DaemonEvent> events() {
        return stored(DAEMON_EVENTS, [](engine::Bytes b) { return decode_event_row(b).value(); });
    }

    // nullopt while the meta table has no counter, as on a file no append has touched.
    std::optional<std::uint64_t> next_event_id() {
        auto meta = stored(DAEMON_META, [](engine::Bytes b) { return engine::U64::from_bytes(b); });
        const auto it = meta.find(NEXT_EVENT_ID_KEY);
        if (it == meta.end()) return std::nullopt;
        return it->second;
    }

    void set_next_event_id(std::uint64_t id) {
        auto db = open_state_db(path());
        ASSERT_TRUE(db);
        // Creates the tables first, so the counter can be seeded on a fresh file.
        ASSERT_TRUE(create_state_tables(*db));
        ASSERT_TRUE(write_pair(*db, DAEMON_META, NEXT_EVENT_ID_KEY, id));
    }

    // dir_ comes first so that path() is valid when store_ and targets_ are constructed.
    TempDir dir_;
    DbStateStore store_{path()};
    DbTargetRegistry targets_{path()};
};

BuildRecord build(std::uint64_t session, std::int64_t start, std::optional<std::uint64_t> wall = std::nullopt) {
    BuildRecord r;
    r.session_id = session;
    r.repo_root = "/repo/" + std::to_string(session);
    r.started_at_ms = start;
    r.total_wall_ms = wall;
    return r;
}

DaemonEvent compile(std::uint64_t session, std::string crate, std::optional<std::uint64_t> duration) {
    DaemonEvent e;
    e.session_id = session;
    // The kind follows the duration: a duration makes a finished event, no duration a started one.
    e.kind = duration ? EventKind::CompileFinished : EventKind::CompileStarted;
    e.crate_name = std::move(crate);
    e.duration_us = duration;
    return e;
}

std::vector<std::uint64_t> sessions(const DbResult<std::vector<BuildRecord>>& builds) {
    std::vector<std::uint64_t> out;
    for (const auto& b : builds.value()) out.push_back(b.session_id);
    return out;
}

// Builds by (session, start, wall): (1,100,50), (2,300,none), (3,300,0), (4,200,70).
TEST_F(DbStateStoreTest, ListingsAndSummaryFollowTheWorkedExamples) {
    for (const auto& b : {build(1, 100, 50), build(2, 300), build(3, 300, 0), build(4, 200, 70)})
        ASSERT_TRUE(store_.upsert_build(b));
    struct Case {
        const char* name;
        std::function<DbResult<std::vector<BuildRecord>>()> run;
        std::vector<std::uint64_t> expected;
    };
    // Listings run newest start first, with the two starts at 300 in session order. Threshold 50
    // keeps session 1, whose wall is exactly 50, so the bound is inclusive; threshold 0 adds 2 (no
    // wall) and 3 (wall 0) after them.
    const std::vector<Case> cases = {
        {"limit 2", [&] { return store_.list_builds(2, std::nullopt); }, {2, 3}},
        {"since 250", [&] { return store_.list_builds(10, 250); }, {2, 3}},
        {"all, ties in session order", [&] { return store_.list_builds(10, std::nullopt); }, {2, 3, 4, 1}},
        {"limit 0", [&] { return store_.list_builds(0, std::nullopt); }, {}},
        {"since is signed", [&] { return store_.list_builds(10, -1); }, {2, 3, 4, 1}},
        {"slow, threshold 0", [&] { return store_.list_slow_builds(0, 10); }, {4, 1, 2, 3}},
        {"slow, threshold 50", [&] { return store_.list_slow_builds(50, 10); }, {4, 1}},
        {"slow, limit 1", [&] { return store_.list_slow_builds(0, 1); }, {4}},
        {"slow, limit 0", [&] { return store_.list_slow_builds(0, 0); }, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(sessions(c.run()), c.expected) << c.name;

    for (const auto& e : {compile(9, "a", 5), compile(9, "b", 9), compile(9, "c", 9), compile(9, "d", std::nullopt),
                          compile(8, "other", 100)})
        ASSERT_TRUE(store_.append_event(e));
    DaemonEvent started;
    started.session_id = 9;
    ASSERT_TRUE(store_.append_event(started));  // kind 0 counts no crate
    // Session 9 has four crate events, a, b, c and d, and b and c tie at 9 with b reported.
    // Session 8's 100 is not counted.
    EXPECT_EQ(store_.summarize_session_compiles(9).value(), (SessionCompileSummary{9, 4, "b"}));
    // A session with no events gives the default summary, not an error.
    EXPECT_EQ(store_.summarize_session_compiles(7).value(), SessionCompileSummary{});
    EXPECT_EQ(store_.get_build(4).value(), build(4, 200, 70));
    EXPECT_EQ(store_.get_build(5).value(), std::nullopt);
}

TEST_F(DbStateStoreTest, EventsAreNumberedFromOneAndTheCounterRunsAhead) {
    EXPECT_EQ(store_.get_build(1).value(), std::nullopt);  // a read on a fresh file
    EXPECT_EQ(next_event_id(), std::nullopt);
    ASSERT_TRUE(store_.append_event(compile(1, "a", 1)));
    // The counter holds the next id to hand out, so after the first event, numbered 1, it reads 2.
    EXPECT_EQ(next_event_id(), 2u);
    ASSERT_TRUE(store_.append_event(compile(1, "b", 2)));
    const auto stored = events();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored.at(1), compile(1, "a", 1));
    EXPECT_EQ(stored.at(2), compile(1, "b", 2));
    EXPECT_EQ(next_event_id(), 3u);
}

TEST_F(DbStateStoreTest, SaturatedCounterFailsTheAppendInsteadOfOverwriting) {
    // One id is left: the append takes U64_MAX - 1 and moves the counter to U64_MAX.
    set_next_event_id(U64_MAX - 1);
    ASSERT_TRUE(store_.append_event(compile(1, "last", 1)));
    EXPECT_EQ(next_event_id(), U64_MAX);
    // Failing twice shows the failed append left the counter and the table as they were.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto appended = store_.append_event(compile(1, "one too many", 2));
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().display(),
                  "IO error: daemon_meta next_event_id is exhausted: no event id is left to hand out");
    }
    const auto stored = events();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.at(U64_MAX - 1), compile(1, "last", 1));
    EXPECT_EQ(next_event_id(), U64_MAX);
}

TEST_F(DbStateStoreTest, LinkRoundTripsAndNoLinkRemovesIt) {
    EXPECT_TRUE(store_.write_vellow_link(std::nullopt));  // nothing stored: still commits
    EXPECT_EQ(store_.read_vellow_link().value(), std::nullopt);
    // bare leaves each optional empty and full sets them all; writing full after bare shows a
    // later write replaces every field.
    const VellowDaemonLink bare{"/bin/vellow", "/cache", std::nullopt, "tool", false, std::nullopt, std::nullopt, {}};
    const VellowDaemonLink full{"/bin/v", "/c", "s1", "src", true, "ns", 42, {"A", "B"}};
    for (const auto& link : {bare, full}) {
        ASSERT_TRUE(store_.write_vellow_link(link));
        EXPECT_EQ(store_.read_vellow_link().value(), link);
    }
    ASSERT_TRUE(store_.write_vellow_link(std::nullopt));
    EXPECT_EQ(store_.read_vellow_link().value(), std::nullopt);
}

TEST_F(DbStateStoreTest, TouchKeepsTheLastWriteAndThePathAsGiven) {
    // The same path written at 200 and then at 100 keeps 100, the last write, not the largest
    // value; a trailing slash or a different case makes another key, and negative seconds are
    // stored as given.
    for (const auto& [path, secs] : std::vector<std::pair<std::string, std::int64_t>>{
             {"/t/target", 200}, {"/t/target", 100}, {"/t/target/", 5}, {"/T/target", -3}}) {
        auto db = targets_.open_target_registry();
        ASSERT_TRUE(db);
        ASSERT_TRUE(targets_.record_target_touch(**db, path, secs));
    }
    const auto touched = stored(TARGET_REGISTRY_TARGETS, [](engine::Bytes b) { return engine::I64::from_bytes(b); });
    EXPECT_EQ(touched, (std::map<std::string, std::int64_t>{{"/T/target", -3}, {"/t/target", 100}, {"/t/target/", 5}}));
}

TEST_F(DbStateStoreTest, BadRowsFailTheReadsThatMeetThem) {
    {
        auto db = open_state_db(path());
        ASSERT_TRUE(db);
        ASSERT_TRUE(create_state_tables(*db));
        // These rows are written straight to the tables, bypassing the store's encoding.
        const std::vector<std::uint8_t> corrupt{ROW_TAG_BYTE, 0x12, 0x05};
        const std::vector<std::uint8_t> kind4{ROW_TAG_BYTE, 0x10, 0x01, 0x18, 0x04};  // session 1, kind 4
        ASSERT_TRUE(write_pair(*db, DAEMON_BUILDS, 3, engine::Bytes(corrupt)));
        ASSERT_TRUE(write_pair(*db, DAEMON_EVENTS, 1, engine::Bytes(kind4)));
    }
    ASSERT_TRUE(store_.upsert_build(build(1, 1)));
    // get_build reads only session 1, so the bad row stored under session 3 does not affect it.
    EXPECT_TRUE(store_.get_build(1));
    // Both listings walk every build and so meet the bad row.
    for (const auto& listed : {store_.list_builds(10, std::nullopt), store_.list_slow_builds(0, 10)}) {
        ASSERT_FALSE(listed);
        EXPECT_TRUE(std::holds_alternative<DbError::Io>(listed.error().value()));
    }
    // Session 2 has no events, yet the summary fails on session 1's bad event, so every event is
    // decoded before the session filter applies.
    const auto summary = store_.summarize_session_compiles(2);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().display(), "IO error: unknown event kind discriminant: 4");
}

TEST_F(DbStateStoreTest, EveryOperationFailsWhileAnotherProcessHoldsTheFile) {
    ASSERT_TRUE(store_.upsert_build(build(1, 1)));
    test::ExternalFileLock holder(path());
    const std::string text = "qorm database error: Database already open. Cannot acquire lock.";
    EXPECT_EQ(store_.append_event(compile(1, "a", 1)).error().display(), text);
    EXPECT_EQ(store_.upsert_build(build(2, 2)).error().display(), text);
    EXPECT_EQ(store_.get_build(1).error().display(), text);
    EXPECT_EQ(store_.list_builds(1, std::nullopt).error().display(), text);
    EXPECT_EQ(store_.list_slow_builds(0, 1).error().display(), text);
    EXPECT_EQ(store_.summarize_session_compiles(1).error().display(), text);
    EXPECT_EQ(store_.read_vellow_link().error().display(), text);
    EXPECT_EQ(store_.write_vellow_link(std::nullopt).error().display(), text);
    EXPECT_EQ(targets_.open_target_registry().error().display(), text);
    holder.release();
    // After release, build 1 is readable and the failed upsert of build 2 stored nothing.
    EXPECT_EQ(sessions(store_.list_builds(5, std::nullopt)), (std::vector<std::uint64_t>{1}));
}

// Operations from two threads: no two open-to-close intervals overlap.
std::atomic<int> g_open{0};
// The highest number of intervals open at once, raised with a compare-and-swap loop.
std::atomic<int> g_most_open{0};
std::atomic<int> g_intervals{0};

void count_interval(bool open) {
    if (open) {
        const int now = g_open.fetch_add(1) + 1;
        int most = g_most_open.load();
        // On failure, compare_exchange_weak reloads most, so the loop ends once now is stored or
        // another thread has stored a value at least as large.
        while (now > most && !g_most_open.compare_exchange_weak(most, now)) {
        }
        g_intervals.fetch_add(1);
    } else {
        g_open.fetch_sub(1);
    }
}

TEST_F(DbStateStoreTest, ConcurrentOperationsNeverOverlap) {
    // The observer is global, so it is cleared before the checks and does not count other tests.
    set_state_db_observer(count_interval);
    auto work = [&](std::uint64_t session) {
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(store_.upsert_build(build(session, i)));
            ASSERT_TRUE(store_.append_event(compile(session, "c", i)));
            ASSERT_TRUE(store_.summarize_session_compiles(session));
            auto db = targets_.open_target_registry();
            ASSERT_TRUE(db);
            ASSERT_TRUE(targets_.record_target_touch(**db, "/t", i));
        }
    };
    std::thread a(work, 1), b(work, 2);
    a.join();
    b.join();
    set_state_db_observer(nullptr);
    // Two threads, ten rounds, four operations per round: 80 intervals, one per operation, and no
    // more than one open at a time.
    EXPECT_EQ(g_intervals.load(), 80);
    EXPECT_EQ(g_most_open.load(), 1);
    EXPECT_EQ(g_open.load(), 0);
    EXPECT_EQ(events().size(), 20u);
}

// The same random sequence of operations on the database-backed stores and
// on the in-memory model gives the same answers.
TEST_F(DbStateStoreTest, AgreesWithTheInMemoryModel) {
    // A new seed each run, printed by the trace, so a failure can be replayed.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Empty one time in three.
    auto maybe = [&](auto value) { return pick(0, 2) == 0 ? std::nullopt : std::optional(value); };
    MemoryStateStore model;
    for (int step = 0; step < 150; ++step) {
        const auto session = static_cast<std::uint64_t>(pick(1, 6));
        // Cases 1 and 2 both append, so appends are twice as common as each other operation.
        switch (pick(0, 8)) {
            case 0: {
                BuildRecord r = build(session, pick(-3, 3), maybe(static_cast<std::uint64_t>(pick(0, 4))));
                r.slowest_crate_name = maybe(std::string("crate"));
                // Only success is compared here; results are checked in cases 3 to 7.
                ASSERT_EQ(store_.upsert_build(r).has_value(), model.upsert_build(r).has_value());
                break;
            }
            case 1:
            case 2: {
                DaemonEvent e = compile(session, "c" + std::to_string(step), maybe(static_cast<std::uint64_t>(pick(0, 5))));
                // Any kind from 0 to 3, independent of the duration, and the session may be
                // absent.
                e.kind = static_cast<EventKind>(pick(0, 3));
                e.session_id = maybe(session);
                ASSERT_EQ(store_.append_event(e).has_value(), model.append_event(e).has_value());
                break;
            }
            case 3:
                ASSERT_EQ(store_.get_build(session).value(), model.get_build(session).value());
                break;
            case 4: {
                const auto limit = static_cast<std::uint32_t>(pick(0, 7));
                const auto since = maybe(static_cast<std::int64_t>(pick(-3, 3)));
                ASSERT_EQ(store_.list_builds(limit, since).value(), model.list_builds(limit, since).value());
                break;
            }
            case 5: {
                const auto threshold = static_cast<std::uint64_t>(pick(0, 4));
                const auto limit = static_cast<std::uint32_t>(pick(0, 7));
                ASSERT_EQ(store_.list_slow_builds(threshold, limit).value(),
                          model.list_slow_builds(threshold, limit).value());
                break;
            }
            case 6:
                ASSERT_EQ(store_.summarize_session_compiles(session).value(),
                          model.summarize_session_compiles(session).value());
                break;
            case 7: {
                std::optional<VellowDaemonLink> link;
                // Half the time a link is written, and otherwise nullopt removes any stored link.
                if (pick(0, 1) == 1) link = VellowDaemonLink{"/bin/v" + std::to_string(step), "/c", maybe(std::string("s")),
                                                              "src", pick(0, 1) == 1, maybe(std::string("ns")),
                                                              maybe(static_cast<std::uint32_t>(step)), {"K"}};
                ASSERT_TRUE(store_.write_vellow_link(link));
                ASSERT_TRUE(model.write_vellow_link(link));
                ASSERT_EQ(store_.read_vellow_link().value(), model.read_vellow_link().value());
                break;
            }
            case 8: {
                const std::string target = "/t/" + std::to_string(session);
                const std::int64_t secs = pick(-5, 5);
                auto db = targets_.open_target_registry();
                auto model_db = model.open_target_registry();
                ASSERT_TRUE(db && model_db);
                ASSERT_TRUE(targets_.record_target_touch(**db, target, secs));
                ASSERT_TRUE(model.record_target_touch(**model_db, target, secs));
                break;
            }
        }
    }
    // Stored touches and events must equal the model's once all steps are done, events in id
    // order.
    const auto touched = stored(TARGET_REGISTRY_TARGETS, [](engine::Bytes b) { return engine::I64::from_bytes(b); });
    EXPECT_EQ(touched, model.target_touches());
    std::vector<DaemonEvent> stored_events;
    for (const auto& [id, e] : events()) stored_events.push_back(e);
    EXPECT_EQ(stored_events, model.events());
}

}  // namespace
}  // namespace tarvek
