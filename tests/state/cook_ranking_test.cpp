// The fallback ranking, checked once on the shared rules alone and once
// through each cook index, which must pick the same entry from the same rows.

#include "state/cook_ranking.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "state/db_cook_index.hpp"
#include "support/memory_state_store.hpp"
#include "support/process.hpp"

namespace tarvek {
namespace {

// Every byte of the digest equals fill, so recipe_hash[0] gives back the row number that built it.
Sha256Digest digest(std::uint8_t fill) {
    Sha256Digest d;
    d.fill(fill);
    return d;
}

// The key each fallback lookup asks for; rows differ from it only in their recipe hash, and no
// case stores recipe 0, so the request never matches a stored key exactly.
const CookKey REQUEST{digest(0), "x86_64-unknown-linux-gnu", "release", "stable", "1.80.0"};
// Every entry carries this origin and the store lookups pass the same one, so origin never
// separates candidates in these cases.
const std::string ORIGIN = "github.com/o/r";

// One stored cook-index row per case; an empty branch optional stands for an entry recorded
// without a branch name.
struct Row {
    std::uint8_t recipe;  // the recipe hash is 32 bytes of this: key order is recipe order
    std::optional<std::string> branch;
    std::uint64_t last_used;
};

CookKey key_of(const Row& row) {
    CookKey key = REQUEST;
    key.recipe_hash = digest(row.recipe);
    return key;
}

// The artifact digest sets the high bit, so it never equals the recipe hash; for example recipe 3
// gives a digest filled with 0x83. Only last_used and branch differ between rows in a way that can
// affect ranking.
CookEntry entry_of(const Row& row) {
    CookEntry entry;
    entry.sha256 = digest(static_cast<std::uint8_t>(0x80 | row.recipe));
    entry.size_bytes = row.recipe;
    entry.last_used_unix_ms = row.last_used;
    entry.origin_url_normalized = ORIGIN;
    entry.branch_name = row.branch;
    return entry;
}

// The rank is the index of the first lineage name equal to the branch. An absent branch ranks
// after every index when the lineage is non-empty, an empty lineage ranks any branch 0, and a
// branch missing from the lineage gives nullopt, meaning the row is not a candidate.
TEST(CookRanking, LineageRank) {
    // "feature" appears twice so the test can show that the first occurrence decides the rank.
    const std::vector<std::string> lineage{"feature", "main", "feature"};
    EXPECT_EQ(lineage_rank({}, std::nullopt), 0u);
    EXPECT_EQ(lineage_rank({}, "anything"), 0u);
    EXPECT_EQ(lineage_rank(lineage, std::nullopt), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(lineage_rank(lineage, "feature"), 0u);  // the first match
    EXPECT_EQ(lineage_rank(lineage, "main"), 1u);
    EXPECT_EQ(lineage_rank(lineage, "release"), std::nullopt);
    EXPECT_EQ(lineage_rank(lineage, ""), std::nullopt);  // an empty branch name is still a branch
}

// Each case is checked three ways: FallbackPicker fed directly, then MemoryStateStore and
// DbCookIndex through CookIndex. All three must name the same winning recipe, or none.
TEST(CookRanking, FallbackPicksByLineageThenLastUseThenKeyOrder) {
    using Lineage = std::vector<std::string>;
    struct Case {
        const char* name;
        Lineage lineage;
        std::vector<Row> rows;  // stored in this order
        // The recipe byte of the row that must win, or nullopt when no row qualifies.
        std::optional<std::uint8_t> winner;
    };
    // Worked case one: main ranks 1, the absent branch ranks max, and release is not a candidate,
    // so row 1 wins even though row 2 was used later.
    const Case cases[] = {
        {"lineage order: main yesterday beats no branch today; release ignored",
         {"feature", "main"},
         {{1, "main", 100}, {2, std::nullopt, 200}, {3, "release", 300}},
         1},
        {"lineage order: feature beats main and no branch",
         {"feature", "main"},
         {{1, "main", 100}, {2, std::nullopt, 200}, {3, "release", 300}, {4, "feature", 50}},
         4},
        {"absent branch ranks last but still counts",
         {"main"},
         {{1, std::nullopt, 100}, {2, "other", 900}},
         1},
        {"absent branch loses to any lineage branch used earlier",
         {"a", "b", "c"},
         {{1, std::nullopt, 900}, {2, "c", 1}},
         2},
        {"only branches outside the lineage: nothing", {"main"}, {{1, "dev", 1}, {2, "", 2}}, std::nullopt},
        {"empty lineage: the latest use wins whatever the branch",
         {},
         {{1, "main", 100}, {2, std::nullopt, 300}, {3, "release", 200}},
         2},
        {"equal rank: the later use wins", {"main"}, {{1, "main", 100}, {2, "main", 200}}, 2},
        {"equal times, empty lineage: the earlier key wins (stored later)",
         {},
         {{5, "x", 300}, {3, "y", 300}},
         3},
        {"equal rank and time: the earlier key wins", {"main"}, {{7, "main", 100}, {4, "main", 100}}, 4},
        {"equal rank, both absent: the later use wins",
         {"main"},
         {{1, std::nullopt, 5}, {2, std::nullopt, 6}},
         2},
        {"smaller rank beats a much later use", {"a", "b"}, {{1, "b", 900}, {2, "a", 1}}, 2},
        {"unsigned times: the largest time is latest",
         {},
         {{1, "a", std::numeric_limits<std::uint64_t>::max()}, {2, "b", 1}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::uint8_t> expected = c.winner;

        // The rules alone, offered in key order.
        std::vector<Row> in_key_order = c.rows;
        // A sorted copy goes to the picker, while the stores receive the rows in the case's order;
        // the cases marked "stored later" depend on this difference to show that ties fall to key
        // order, not insertion order.
        std::ranges::sort(in_key_order, {}, &Row::recipe);
        FallbackPicker picker(c.lineage);
        for (const Row& row : in_key_order) picker.offer(key_of(row), entry_of(row));
        // take consumes the picker and yields the key-entry pair of the winner, or nothing.
        const auto picked = std::move(picker).take();
        EXPECT_EQ(picked ? std::optional(picked->first.recipe_hash[0]) : std::nullopt, expected);

        // Each store, from rows stored in the case's order.
        test::TempDir dir;
        MemoryStateStore memory;
        DbCookIndex db(dir.path() + "/state.qorm");
        // Both stores sit behind the same CookIndex pointer, so they receive identical upserts and
        // the identical lookup.
        for (CookIndex* index : {static_cast<CookIndex*>(&memory), static_cast<CookIndex*>(&db)}) {
            for (const Row& row : c.rows) ASSERT_TRUE(index->cook_index_upsert(key_of(row), entry_of(row)));
            const auto found = index->cook_index_fallback_lookup(REQUEST, ORIGIN, c.lineage);
            // The outer result fails only on a store error; the optional inside it is empty when
            // nothing qualifies.
            ASSERT_TRUE(found.has_value()) << found.error().display();
            EXPECT_EQ(*found ? std::optional((*found)->first.recipe_hash[0]) : std::nullopt, expected)
                << (index == &db ? "database" : "memory");
            if (*found) {
                // Dereferencing the find result is sound because the winner can only be one of
                // c.rows, the only rows upserted; the full key and entry must come back exactly as
                // stored.
                const Row& row = *std::ranges::find(c.rows, (*found)->first.recipe_hash[0], &Row::recipe);
                EXPECT_EQ((*found)->first, key_of(row));
                EXPECT_EQ((*found)->second, entry_of(row));
            }
        }
    }
}

// Sorted by last use, latest first, and ties keep their offer order: 90(1), 80(6), 70(7), 50(3),
// 50(4), 30(5), 20(2), 10(0), 5(8), 5(9). take(8) drops the two rows used at 5.
TEST(CookRanking, RecentRecipesSortByLastUseStablyAndTruncate) {
    RecentRecipes recent;
    // Ten candidates in key order; 3 and 4 tie, as do 8 and 9.
    const std::uint64_t used[10] = {10, 90, 20, 50, 50, 30, 80, 70, 5, 5};
    for (std::uint8_t i = 0; i < 10; ++i) recent.offer(digest(i), used[i]);
    // A copy, because take on an rvalue consumes the collection, and the same candidates are taken
    // twice more below.
    RecentRecipes copy = recent;
    EXPECT_EQ(std::move(recent).take(8),
              (std::vector<Sha256Digest>{digest(1), digest(6), digest(7), digest(3), digest(4), digest(5),
                                         digest(2), digest(0)}));
    // Taking from a temporary copy leaves copy untouched for the next take.
    EXPECT_TRUE(RecentRecipes(copy).take(0).empty());
    // A limit above the candidate count returns all ten, and the tied tail still keeps 8 before 9.
    const auto all = std::move(copy).take(100);
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all[8], digest(8));
    EXPECT_EQ(all[9], digest(9));
}

}  // namespace
}  // namespace tarvek
