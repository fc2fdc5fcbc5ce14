// The one-time migrations: which rows go, the counts in their notices, and
// silence when there is nothing to do.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/db_state_store.hpp"
#include "state/migrations.hpp"
#include "state/table_ops.hpp"
#include "support/process.hpp"
#include "wire/row_encoding.hpp"

namespace tarvek {
namespace {

using test::TempDir;

// A value that does not begin with ROW_TAG_BYTE, which the migration treats as a legacy row.
const std::vector<std::uint8_t> UNTAGGED{0x08, 0x01};
// An empty value has no first byte, so it counts as untagged too.
const std::vector<std::uint8_t> EMPTY;
// Begins with the tag byte, so the migration keeps it, but the bytes after it do not decode. The
// end of the first test relies on that.
const std::vector<std::uint8_t> TAGGED_CORRUPT{ROW_TAG_BYTE, 0x12, 0x05};

// Rows to seed per table: builds and events are keyed by number, links by name.
struct Fixture {
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> builds, events;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> links;
};

// Creates the state tables, then writes each value raw through write_pair, so legacy and corrupt
// values are stored exactly as given.
void write_fixture(const std::string& path, const Fixture& f) {
    auto db = open_state_db(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(create_state_tables(*db));
    for (const auto& [k, v] : f.builds) ASSERT_TRUE(write_pair(*db, DAEMON_BUILDS, k, engine::Bytes(v)));
    for (const auto& [k, v] : f.events) ASSERT_TRUE(write_pair(*db, DAEMON_EVENTS, k, engine::Bytes(v)));
    for (const auto& [k, v] : f.links) ASSERT_TRUE(write_pair(*db, DAEMON_VELLOW_LINK, k, engine::Bytes(v)));
}

// What a call printed on standard error.
template <class F>
std::string stderr_of(F call) {
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

TEST(Migrations, UntaggedRowsAreRemovedAndCountedOnce) {
    struct Case {
        const char* name;
        Fixture fixture;
        std::string notice;
    };
    // Each notice gives the total and a per-table breakdown. For example, two events plus one link
    // make 3, with builds=0, events=2, links=1.
    const std::vector<Case> cases = {
        {"one link, two events", {{}, {{1, UNTAGGED}, {5, UNTAGGED}}, {{"active", UNTAGGED}}},
         "tarvek-daemon: dropped 3 pre-#580 qorm rows during one-time format migration (builds=0, events=2, "
         "links=1)\n"},
        {"an empty build value is untagged", {{{3, EMPTY}}, {}, {}},
         "tarvek-daemon: dropped 1 pre-#580 qorm rows during one-time format migration (builds=1, events=0, "
         "links=0)\n"},
        {"a tagged but corrupt row stays", {{{3, TAGGED_CORRUPT}}, {}, {}}, ""},
        {"nothing stored", {}, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.path() + "/state.qorm";
        write_fixture(path, c.fixture);
        // The first run removes the untagged rows and prints the notice. The second run finds
        // nothing left and must print nothing, so the count is reported once.
        EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(migrate_legacy_rows(path)); }), c.notice) << c.name;
        EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(migrate_legacy_rows(path)); }), "") << c.name;
    }
    // The corrupt row that survived fails the listing.
    TempDir dir;
    const std::string path = dir.path() + "/state.qorm";
    write_fixture(path, {{{3, TAGGED_CORRUPT}}, {}, {}});
    ASSERT_TRUE(migrate_legacy_rows(path));
    // The surviving row reaches the build listing, which fails with an IO error instead of
    // skipping it.
    const auto listed = DbStateStore(path).list_builds(5, std::nullopt);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(std::holds_alternative<DbError::Io>(listed.error().value()));
}

TEST(Migrations, LegacyCookTableIsDeletedAndItsRowsCounted) {
    // Zero rows checks that an empty legacy table is dropped without a notice, and three rows
    // checks the count in the text.
    for (const std::uint8_t rows : {0, 3}) {
        TempDir dir;
        const std::string path = dir.path() + "/state.qorm";
        {
            auto db = open_state_db(path);
            ASSERT_TRUE(db);
            auto transaction = db->begin_write();
            ASSERT_TRUE(transaction);
            {
                auto v1 = open_table(*transaction, COOK_INDEX_V1);
                ASSERT_TRUE(v1);
                for (std::uint8_t i = 0; i < rows; ++i) {
                    // A one-byte key holding the loop index keeps the three keys distinct.
                    const std::vector<std::uint8_t> key{i};
                    ASSERT_TRUE(v1->insert(key, engine::Bytes(UNTAGGED)));
                }
            }
            ASSERT_TRUE(commit(std::move(*transaction)));
        }
        const std::string expected =
            rows == 0 ? ""
                      : "tarvek-daemon: dropped 3 pre-#580 cook_index_v1 row(s) during one-time format migration; "
                        "cook artifacts on disk are unaffected and will be re-indexed on the next `tarvek cook` "
                        "invocation\n";
        // The notice states the count of dropped rows. The second call finds no legacy table and
        // stays silent.
        EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(drop_legacy_cook_index(path)); }), expected);
        EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(drop_legacy_cook_index(path)); }), "");
        auto db = open_state_db(path);
        ASSERT_TRUE(db);
        auto read = db->begin_read();
        ASSERT_TRUE(read);
        // Afterwards the legacy table is gone and the current cook table can be opened.
        EXPECT_FALSE((read->open_table<engine::ByteStr, engine::ByteStr>(COOK_INDEX_V1.name)));
        EXPECT_TRUE((read->open_table<engine::ByteStr, engine::ByteStr>(COOK_INDEX_V2.name)));
    }
}

TEST(Migrations, LegacyCookTableOfOtherTypesIsDeletedSilently) {
    TempDir dir;
    const std::string path = dir.path() + "/state.qorm";
    {
        auto db = open_state_db(path);
        ASSERT_TRUE(db);
        auto transaction = db->begin_write();
        ASSERT_TRUE(transaction);
        {
            // The legacy name, created with number keys and values instead of the types
            // COOK_INDEX_V1 declares.
            auto v1 = open_table(*transaction, TableSpec<engine::U64, engine::U64>{"cook_index_v1"});
            ASSERT_TRUE(v1);
            ASSERT_TRUE(v1->insert(1, 2));
        }
        ASSERT_TRUE(commit(std::move(*transaction)));
    }
    // A legacy table of other types is removed without any notice.
    EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(drop_legacy_cook_index(path)); }), "");
    auto db = open_state_db(path);
    ASSERT_TRUE(db);
    auto read = db->begin_read();
    ASSERT_TRUE(read);
    // The read confirms the table is gone under its own types as well.
    EXPECT_FALSE((read->open_table<engine::U64, engine::U64>("cook_index_v1")));
}

}  // namespace
}  // namespace tarvek
