/*
 * Tests DbCookIndex, the cook index kept in a qorm file, by driving it through its public calls
 * and then reading the file back. Small helpers build keys and entries from single byte fills, so
 * a row is named by one number. The fixture places the file in a subdirectory that does not exist
 * yet, and put_raw writes bytes straight into the COOK_INDEX_V2 table to plant rows that fail to
 * decode. The tests cover replacement on upsert, the exact bytes stored, how each operation treats
 * bad rows, saturating totals, the commits a touch makes, behaviour under an outside file lock,
 * and seeded random runs against MemoryStateStore.
 */
#include "state/db_cook_index.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <random>

#include "base/bytes.hpp"
#include "state/cook_key_codec.hpp"
#include "support/memory_state_store.hpp"
#include "state/rows.hpp"
#include "state/state_db.hpp"
#include "support/process.hpp"
#include "wire/row_encoding.hpp"
#include "wire/stored_records.hpp"

namespace tarvek {
namespace {

using ByteVector = std::vector<std::uint8_t>;

Sha256Digest digest(std::uint8_t fill) {
    Sha256Digest d;
    d.fill(fill);
    return d;
}

// An empty profile makes a key distinct from "release", as the first test shows.
CookKey key(std::uint8_t recipe, std::string profile = "release") {
    return CookKey{digest(recipe), "x86_64-unknown-linux-gnu", std::move(profile), "stable", "1.80.0"};
}

// created and last used both take used; the origin defaults to "origin" and the branch to none.
CookEntry entry(std::uint8_t sha, std::uint64_t size, std::uint64_t used = 1,
                std::optional<std::string> origin = "origin",
                std::optional<std::string> branch = std::nullopt) {
    CookEntry e;
    e.sha256 = digest(sha);
    e.size_bytes = size;
    e.created_unix_ms = used;
    e.last_used_unix_ms = used;
    e.origin_url_normalized = std::move(origin);
    e.cook_cmd_summary = "tarvek cook";
    e.branch_name = std::move(branch);
    return e;
}

// The exact bytes the index is expected to store for e: the wire form of the entry in tagged row
// encoding.
ByteVector row(const CookEntry& e) {
    return encode_tagged_row_cook_entry(to_wire(e));
}

class DbCookIndexTest : public ::testing::Test {
protected:
    // A directory the index must create.
    std::string path() const { return dir_.path() + "/cache/state.qorm"; }

    // Stores a pair of raw bytes, as an older or damaged daemon might have.
    void put_raw(const ByteVector& key_bytes, const ByteVector& value) {
        auto db = open_cook_index_db(path());
        ASSERT_TRUE(db.has_value()) << db.error().display();
        ASSERT_TRUE(ensure_cook_index_table(*db));
        auto write = db->begin_write();
        ASSERT_TRUE(write.has_value());
        {
            auto table = open_table(*write, COOK_INDEX_V2);
            ASSERT_TRUE(table.has_value());
            ASSERT_TRUE(table->insert(key_bytes, value).has_value());
        }
        ASSERT_TRUE(commit(std::move(*write)));
    }

    // The transaction id of the file's primary commit slot: it moves with
    // every commit, so the difference across an operation counts its commits.
    std::uint64_t committed_transaction_id() const {
        std::ifstream file(path(), std::ios::binary);
        // The first 320 bytes of the file; file.good() is false if the file is shorter.
        std::array<char, 320> header{};
        file.read(header.data(), header.size());
        EXPECT_TRUE(file.good());
        // Bit 0 of byte 9 selects which of two slot offsets is read, and the u64 at a fixed offset
        // inside that slot is returned.
        const std::size_t slot = (static_cast<std::uint8_t>(header[9]) & 1) ? 192 : 64;
        return load_u64(reinterpret_cast<const std::uint8_t*>(header.data()) + slot + 104);
    }

    // dir_ is declared before index_, so it is constructed first; index_ is initialised with
    // path(), which reads dir_.
    test::TempDir dir_;
    DbCookIndex index_{path()};
};

TEST_F(DbCookIndexTest, UpsertThenLookupOnAFreshDirectoryAndTheSecondRecordReplacesTheFirst) {
    // The path's cache directory does not exist yet, so this first read must succeed on nothing at
    // all.
    EXPECT_EQ(index_.cook_index_lookup(key(1)).value(), std::nullopt);  // creates directory, file, table
    ASSERT_TRUE(index_.cook_index_upsert(key(1), entry(0xa1, 10, 100)));
    ASSERT_TRUE(index_.cook_index_upsert(key(1, ""), entry(0xa2, 20, 100)));  // empty profile: another key
    EXPECT_EQ(index_.cook_index_lookup(key(1)).value(), entry(0xa1, 10, 100));
    EXPECT_EQ(index_.cook_index_lookup(key(1, "")).value(), entry(0xa2, 20, 100));
    EXPECT_EQ(index_.cook_index_lookup(key(2)).value(), std::nullopt);

    // The replacement changes every field, clears the origin and moves creation time to 500, so
    // the test can show that the whole entry is replaced, not merged.
    CookEntry second = entry(0xa3, 30, 500);
    second.origin_url_normalized.reset();
    ASSERT_TRUE(index_.cook_index_upsert(key(1), second));
    EXPECT_EQ(index_.cook_index_lookup(key(1)).value(), second);  // created_unix_ms 500 now
    // Two keys remain and the bytes are 20 + 30 = 50; the replaced entry's 10 no longer counts.
    EXPECT_EQ(index_.cook_index_totals().value(), (CookIndexTotals{2, 50}));

    // What is stored: the bare key bytes and a tagged row.
    auto db = open_cook_index_db(path());
    ASSERT_TRUE(db.has_value());
    auto read = db->begin_read();
    ASSERT_TRUE(read.has_value());
    auto table = open_table(*read, COOK_INDEX_V2);
    ASSERT_TRUE(table.has_value());
    // The key bytes come from encode_cook_key alone, with no prefix, and the value equals
    // row(second) byte for byte.
    const auto stored = table->get(encode_cook_key(key(1))).value();
    ASSERT_TRUE(stored.has_value());
    const auto value = stored->value();
    EXPECT_EQ(ByteVector(value.begin(), value.end()), row(second));
}

TEST_F(DbCookIndexTest, BadRowsFailTheExactLookupAndAreSkippedByEveryWalk) {
    const std::string origin = "origin";
    ASSERT_TRUE(index_.cook_index_upsert(key(1), entry(0xaa, 100, 10, origin)));
    ASSERT_TRUE(index_.cook_index_upsert(key(2), entry(0xaa, 23, 20, origin)));
    // Rows that do not decode: untagged, a bad digest, a bad key; each is
    // otherwise a perfect candidate with the shared digest and the latest use.
    ByteVector untagged = row(entry(0xaa, 1000, 90, origin));
    // Overwriting byte 0 removes the tag while leaving the rest of the row valid.
    untagged[0] = 0x00;
    wire::WireCookEntry short_sha = to_wire(entry(0xaa, 1000, 90, origin));
    short_sha.set_sha256(std::string(31, '\xaa'));
    wire::WireCookKey bad_key = to_wire(key(4));
    // A recipe hash of the wrong length makes a key that cannot decode; the value-returning
    // overload of encode_cook_key cannot take it, so the overload that reports success is used.
    bad_key.set_recipe_hash("short");
    ByteVector bad_key_bytes;
    ASSERT_TRUE(encode_cook_key(bad_key, bad_key_bytes));
    put_raw(encode_cook_key(key(3)), untagged);
    put_raw(encode_cook_key(key(5)), encode_tagged_row_cook_entry(short_sha));
    put_raw(bad_key_bytes, row(entry(0xaa, 1000, 90, origin)));
    // An empty value fails the same way as the untagged row, as the expected messages below show.
    put_raw(encode_cook_key(key(6)), {});

    struct Bad {
        std::uint8_t recipe;
        const char* display;
    };
    // Only keys that encode normally can be looked up; the row under the bad key cannot be reached
    // by an exact lookup.
    for (const Bad& bad : {Bad{3, "IO error: cook_index_v2 row missing protobuf tag byte"},
                           Bad{5, "IO error: invalid SHA-256 length on the wire: expected 32 bytes, got 31"},
                           Bad{6, "IO error: cook_index_v2 row missing protobuf tag byte"}}) {
        const auto found = index_.cook_index_lookup(key(bad.recipe));
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().display(), bad.display);
        EXPECT_TRUE(std::holds_alternative<DbError::Io>(found.error().value()));
    }

    // The totals read values only: the good rows and the one under a bad key.
    EXPECT_EQ(index_.cook_index_totals().value(), (CookIndexTotals{3, 1123}));
    // Fallback and recent recipes see the good rows only.
    const auto best = index_.cook_index_fallback_lookup(key(9), origin, {}).value();
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->first, key(2));
    EXPECT_EQ(index_.cook_index_recent_recipes(key(9), origin, 8).value(),
              (std::vector<Sha256Digest>{digest(2), digest(1)}));
    // The touch reads values only too: it refreshes the readable ones (the
    // bad key's among them) and leaves the others as they were.
    EXPECT_TRUE(index_.cook_index_touch(digest(0xaa), 77).value());
    // Touching both key(1) and key(2) shows that a touch reaches every readable row with the
    // digest, not just one.
    EXPECT_EQ(index_.cook_index_lookup(key(1)).value()->last_used_unix_ms, 77u);
    EXPECT_EQ(index_.cook_index_lookup(key(2)).value()->last_used_unix_ms, 77u);
    // The untagged row is still there with its original bytes, so the touch neither dropped nor
    // rewrote it.
    EXPECT_EQ(index_.cook_index_lookup(key(3)).error().display(),
              "IO error: cook_index_v2 row missing protobuf tag byte");
    auto db = open_cook_index_db(path());
    ASSERT_TRUE(db.has_value());
    auto read = db->begin_read();
    ASSERT_TRUE(read.has_value());
    auto table = open_table(*read, COOK_INDEX_V2);
    ASSERT_TRUE(table.has_value());
    const auto under_bad_key = table->get(bad_key_bytes).value();
    ASSERT_TRUE(under_bad_key.has_value());
    // The row under the bad key is found by its raw bytes and now shows the new last use.
    EXPECT_EQ(decode_cook_entry_row(under_bad_key->value()).value().last_used_unix_ms, 77u);
}

TEST_F(DbCookIndexTest, TotalsSaturate) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // (max - 1) + 5 would wrap to 3; the total stops at max instead.
    ASSERT_TRUE(index_.cook_index_upsert(key(1), entry(1, max - 1)));
    ASSERT_TRUE(index_.cook_index_upsert(key(2), entry(2, 5)));
    EXPECT_EQ(index_.cook_index_totals().value(), (CookIndexTotals{2, max}));

    // Each count adds one entry: the first reaches max, and the second must stay there rather than
    // wrap to 0.
    CookIndexTotals near_full{max - 1, 0};
    near_full.count(0);
    near_full.count(0);
    EXPECT_EQ(near_full.entries, max);
}

TEST_F(DbCookIndexTest, TouchRefreshesEveryRowOfTheDigestInOneCommitAndWritesNothingOnAMiss) {
    ASSERT_TRUE(index_.cook_index_upsert(key(1), entry(0xaa, 1, 10)));
    ASSERT_TRUE(index_.cook_index_upsert(key(2), entry(0xbb, 1, 10)));
    ASSERT_TRUE(index_.cook_index_upsert(key(3), entry(0xaa, 1, 10)));
    ASSERT_TRUE(index_.cook_index_upsert(key(4, "dev"), entry(0xaa, 1, 10)));

    // What one read-only operation and one single-write operation move the
    // transaction id by.
    std::uint64_t before = committed_transaction_id();
    ASSERT_TRUE(index_.cook_index_totals());
    const std::uint64_t read_only = committed_transaction_id() - before;
    before = committed_transaction_id();
    ASSERT_TRUE(index_.cook_index_upsert(key(5), entry(0xcc, 1, 10)));
    const std::uint64_t one_write = committed_transaction_id() - before;
    // The two costs must differ, or the checks below could not tell a write from a read.
    ASSERT_GT(one_write, read_only);

    before = committed_transaction_id();
    // A digest no row has: false, and the id moves only as much as a read.
    EXPECT_FALSE(index_.cook_index_touch(digest(0xdd), 99).value());
    EXPECT_EQ(committed_transaction_id() - before, read_only);

    before = committed_transaction_id();
    EXPECT_TRUE(index_.cook_index_touch(digest(0xaa), 99).value());
    // Three rows change, yet the id moves exactly as much as one upsert, so all three are written
    // in a single commit.
    EXPECT_EQ(committed_transaction_id() - before, one_write);

    for (const CookKey& k : {key(1), key(3), key(4, "dev")}) {
        CookEntry refreshed = entry(0xaa, 1, 10);
        refreshed.last_used_unix_ms = 99;  // nothing else changes
        EXPECT_EQ(index_.cook_index_lookup(k).value(), refreshed);
    }
    // A row with another digest keeps its last use of 10.
    EXPECT_EQ(index_.cook_index_lookup(key(2)).value()->last_used_unix_ms, 10u);
}

TEST_F(DbCookIndexTest, ALockedFileFailsEveryOperationButThoseWithoutAnOrigin) {
    ASSERT_TRUE(index_.cook_index_upsert(key(1), entry(1, 1)));
    {
        // The lock is held for the block only; the checks after it rely on its release.
        test::ExternalFileLock held(path());
        const std::string locked = "qorm database error: Database already open. Cannot acquire lock.";
        EXPECT_EQ(index_.cook_index_lookup(key(1)).error().display(), locked);
        EXPECT_EQ(index_.cook_index_upsert(key(2), entry(2, 2)).error().display(), locked);
        EXPECT_EQ(index_.cook_index_touch(digest(1), 5).error().display(), locked);
        EXPECT_EQ(index_.cook_index_totals().error().display(), locked);
        EXPECT_EQ(index_.cook_index_fallback_lookup(key(2), "origin", {}).error().display(), locked);
        EXPECT_EQ(index_.cook_index_recent_recipes(key(2), "origin", 8).error().display(), locked);
        // Without an origin the database is not opened at all.
        EXPECT_EQ(index_.cook_index_fallback_lookup(key(2), std::nullopt, {}).value(), std::nullopt);
        EXPECT_TRUE(index_.cook_index_recent_recipes(key(2), std::nullopt, 8).value().empty());
    }
    // The process-wide lock was released on every failure.
    EXPECT_EQ(index_.cook_index_totals().value(), (CookIndexTotals{1, 1}));
}

// The same random operations on the database and on the in-memory reference
// give the same answers.
TEST_F(DbCookIndexTest, AgreesWithTheInMemoryIndex) {
    // Fixed seeds make every run replay the same operations.
    for (std::uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
        const std::vector<std::optional<std::string>> origins{std::nullopt, "a", "b"};
        const std::vector<std::optional<std::string>> branches{std::nullopt, "main", "dev", "rel"};
        const std::vector<std::vector<std::string>> lineages{{}, {"main"}, {"dev", "main"}, {"rel"}};
        // Six recipes times two profiles make only twelve keys, so upserts, lookups and touches
        // often meet the same rows.
        auto random_key = [&] {
            return key(static_cast<std::uint8_t>(pick(6)), pick(4) == 0 ? "" : "release");
        };

        MemoryStateStore memory;
        // A separate file per seed, so each seed starts empty, as its fresh MemoryStateStore does.
        DbCookIndex index(dir_.path() + "/seed" + std::to_string(seed) + ".qorm");
        for (int step = 0; step < 60; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const CookKey k = random_key();
            const auto& origin = origins[pick(3)];
            // Cases 0 and 1 both upsert, so writes make up about a third of the steps.
            switch (pick(6)) {
                case 0:
                case 1: {
                    // Artifact digests use fills 0 to 2, while touches pick from 0 to 3, so fill 3
                    // always tests a miss.
                    const CookEntry e = entry(static_cast<std::uint8_t>(pick(3)), pick(100), pick(4), origin,
                                              branches[pick(4)]);
                    ASSERT_TRUE(index.cook_index_upsert(k, e));
                    ASSERT_TRUE(memory.cook_index_upsert(k, e));
                    break;
                }
                case 2:
                    EXPECT_EQ(index.cook_index_lookup(k).value(), memory.cook_index_lookup(k).value());
                    break;
                case 3: {
                    const auto& lineage = lineages[pick(4)];
                    EXPECT_EQ(index.cook_index_fallback_lookup(k, origin, lineage).value(),
                              memory.cook_index_fallback_lookup(k, origin, lineage).value());
                    break;
                }
                case 4: {
                    const std::size_t limit = pick(4);
                    EXPECT_EQ(index.cook_index_recent_recipes(k, origin, limit).value(),
                              memory.cook_index_recent_recipes(k, origin, limit).value());
                    break;
                }
                case 5: {
                    const Sha256Digest sha = digest(static_cast<std::uint8_t>(pick(4)));
                    const std::uint64_t now = pick(4);
                    EXPECT_EQ(index.cook_index_touch(sha, now).value(),
                              memory.cook_index_touch(sha, now).value());
                    break;
                }
            }
        }
        // Totals are compared once, after every step, over everything both stores hold.
        EXPECT_EQ(index.cook_index_totals().value(), memory.cook_index_totals().value());
    }
}

}  // namespace
}  // namespace tarvek
