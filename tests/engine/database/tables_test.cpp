/*
 * Exercises the typed table API over an in-memory fault disk: inserting, reading, removing and
 * scanning pairs, how long readers, tables, ranges and scanned entries keep their snapshot, the
 * errors from opening and deleting tables, the insert length limits, one writer at a time, giving
 * pages back on abort and delete, and the fatal check on a table still open at commit. The
 * TablesTest fixture opens one database per test, and its helpers begin and commit transactions,
 * recording a failure when a step returns an error. Several tests count the tracker's live readers
 * or compare allocator snapshots to see that dropped handles release what they held.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/database/table.hpp"
#include "support/engine/database_fixture.hpp"
#include "support/expect_fatal.hpp"

namespace tarvek::engine {
namespace {

using test::FaultDisk;
using test::open_database;

// Builds Bytes from the string's pointer and length, so text can be passed where a ByteStr value
// is expected.
Bytes text(std::string_view s) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Copies the bytes back into a std::string so values compare against plain text.
std::string as_text(Bytes b) {
    return std::string(b.begin(), b.end());
}

// Members are initialised in declaration order, so the disk exists before open_database opens the
// database on it.
class TablesTest : public ::testing::Test {
protected:
    std::shared_ptr<FaultDisk> disk = FaultDisk::create();
    std::unique_ptr<DatabaseCore> db = open_database(disk);

    // Moves the transaction out of the begin_write result; a failed begin is recorded with EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    WriteTransaction write() {
        auto txn = db->begin_write();
        EXPECT_TRUE(txn.has_value());
        return std::move(*txn);
    }
    ReadTransaction read() {
        auto txn = db->begin_read();
        EXPECT_TRUE(txn.has_value());
        return std::move(*txn);
    }
    // Takes the transaction by value and consumes it, since commit is called on an rvalue; a
    // failed commit stops only this helper, so callers see it as a recorded failure.
    void commit(WriteTransaction txn) {
        auto committed = std::move(txn).commit();
        ASSERT_TRUE(committed.has_value()) << committed.error().debug();
    }
};

// A write's changes are visible after commit, and a table kept from a read transaction keeps
// reading that older state after a later commit.
TEST_F(TablesTest, WritesReadBackAndReadersKeepTheirSnapshot) {
    {
        auto txn = write();
        {
            auto builds = txn.open_table<U64, ByteStr>("daemon_builds");
            ASSERT_TRUE(builds);
            // Keys go in out of order (3, 1, 2); the scan further down still yields them sorted.
            for (std::uint64_t id : {3u, 1u, 2u})
                ASSERT_TRUE(builds->insert(id, text("v" + std::to_string(id))));
            // Inserting over an existing key replaces it and returns the previous value, here
            // "v2".
            auto previous = builds->insert(2, text("two"));
            ASSERT_TRUE(previous && previous->has_value());
            EXPECT_EQ(as_text((*previous)->value()), "v2");
        }
        {
            auto meta = txn.open_table<Str, U64>("daemon_meta");
            ASSERT_TRUE(meta);
            ASSERT_TRUE(meta->insert("next_event_id", 7));
            // A get in the same write transaction already sees the uncommitted insert.
            EXPECT_EQ((*meta->get("next_event_id"))->value(), 7u);
        }
        commit(std::move(txn));
    }

    // A reader begun now, with a table kept after the transaction is gone.
    std::optional<ReadOnlyTable<U64, ByteStr>> kept;
    {
        auto reader = read();
        auto first = reader.open_table<U64, ByteStr>("daemon_builds");
        // A read transaction may open the same table twice, unlike a write transaction.
        auto second = reader.open_table<U64, ByteStr>("daemon_builds");
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->len(), 3u);
        // The table is moved out so it outlives the read transaction that opened it.
        kept.emplace(std::move(*first));
    }
    EXPECT_EQ(db->tracker()->live_readers().size(), 1u)
        << "the table keeps the snapshot registered";

    {
        auto txn = write();
        {
            auto builds = txn.open_table<U64, ByteStr>("daemon_builds");
            ASSERT_TRUE(builds);
            // Remove returns the removed value when the key was present.
            auto removed = builds->remove(1);
            ASSERT_TRUE(removed && removed->has_value());
            EXPECT_EQ(as_text((*removed)->value()), "v1");
            removed->reset();
            ASSERT_TRUE(builds->insert(9, text("nine")));
            // Inside the same transaction the removed key is already gone.
            EXPECT_FALSE(builds->get(1)->has_value());
        }
        commit(std::move(txn));
    }

    // The kept table still reads the old state, in key order.
    {
        auto range = kept->iter();
        ASSERT_TRUE(range);
        kept.reset();  // the range alone keeps the snapshot now
        std::vector<std::pair<std::uint64_t, std::string>> seen;
        // next() gives an error, an empty optional at the end, or the next pair.
        for (;;) {
            auto entry = range->next();
            ASSERT_TRUE(entry);
            if (!*entry) break;
            seen.emplace_back((*entry)->first.value(), as_text((*entry)->second.value()));
        }
        // The old snapshot: key 1 still holds "v1", key 2 holds "two" from the earlier replace,
        // and key 9 is absent.
        EXPECT_EQ(seen,
                  (std::vector<std::pair<std::uint64_t, std::string>>{{1, "v1"}, {2, "two"}, {3, "v3"}}));
        // Only the range now holds the snapshot, so it is still counted.
        EXPECT_EQ(db->tracker()->live_readers().size(), 1u);
    }
    // The range was destroyed at the end of the block, so no reader remains.
    EXPECT_TRUE(db->tracker()->live_readers().empty());

    // The read transaction is a temporary, but the table keeps the newest snapshot: keys 2, 3 and
    // 9.
    auto now = read().open_table<U64, ByteStr>("daemon_builds");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->len(), 3u);
    EXPECT_EQ(as_text((*now->get(9))->value()), "nine");
    EXPECT_FALSE(now->get(1)->has_value());
}

// Entries kept from a scan still read their pair after the range and its
// transaction are gone and a later commit has rewritten every leaf.
TEST_F(TablesTest, ScannedEntriesOutliveTheirRange) {
    constexpr std::uint64_t COUNT = 2000;  // many leaves
    // Lengths run from 20 to 69 by k % 50; for example k = 97 gives 20 + 47 = 67 chars. The fill
    // letter tells the first write's values from the rewrite's.
    const auto value_of = [](std::uint64_t k, char fill) { return std::string(20 + k % 50, fill); };
    {
        auto txn = write();
        {
            auto table = txn.open_table<U64, ByteStr>("daemon_events");
            ASSERT_TRUE(table);
            for (std::uint64_t k = 0; k < COUNT; ++k) ASSERT_TRUE(table->insert(k, text(value_of(k, 'a'))));
        }
        commit(std::move(txn));
    }
    std::vector<TableEntry<U64, ByteStr>> kept;
    {
        auto table = read().open_table<U64, ByteStr>("daemon_events");
        ASSERT_TRUE(table);
        auto range = table->iter();
        ASSERT_TRUE(range);
        // Counts entries while checking they arrive as keys 0, 1, 2, ... with none missing or
        // repeated.
        for (std::uint64_t expected = 0;; ++expected) {
            auto entry = range->next();
            ASSERT_TRUE(entry);
            if (!*entry) {
                EXPECT_EQ(expected, COUNT);
                break;
            }
            EXPECT_EQ((*entry)->first.value(), expected);
            // Keeps keys 0, 97, 194, ..., 1940, which is 21 entries.
            if (expected % 97 == 0) kept.push_back(std::move(**entry));
        }
    }
    {
        auto txn = write();
        {
            auto table = txn.open_table<U64, ByteStr>("daemon_events");
            ASSERT_TRUE(table);
            // Rewrites every value with the 'b' fill, so every leaf holding these pairs is
            // replaced.
            for (std::uint64_t k = 0; k < COUNT; ++k) ASSERT_TRUE(table->insert(k, text(value_of(k, 'b'))));
        }
        commit(std::move(txn));
    }
    // (2000 + 96) / 97 rounds 2000 / 97 up to 21, matching the kept keys.
    ASSERT_EQ(kept.size(), (COUNT + 96) / 97);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].first.value(), i * 97);
        // Each kept entry still reads its 'a' value from before the rewrite.
        EXPECT_EQ(as_text(kept[i].second.value()), value_of(i * 97, 'a'));
        EXPECT_EQ(kept[i].second.bytes().size(), value_of(i * 97, 'a').size());
    }
}

// for_each visits the entries next() would give, in order; stopped early, it
// leaves the range after the last entry it visited.
TEST_F(TablesTest, ForEachVisitsInOrderAndStopsWhereAsked) {
    constexpr std::uint64_t COUNT = 500;  // several leaves
    {
        auto txn = write();
        {
            auto table = txn.open_table<Str, U64>("daemon_links");
            ASSERT_TRUE(table);
            // Keys "link 1000" to "link 1499" all have the same width, so string order matches
            // numeric order and the values 0 to 499 follow the key order.
            for (std::uint64_t k = 0; k < COUNT; ++k)
                ASSERT_TRUE(table->insert("link " + std::to_string(1000 + k), k));
        }
        commit(std::move(txn));
    }
    auto table = read().open_table<Str, U64>("daemon_links");
    ASSERT_TRUE(table);

    std::vector<std::pair<std::string, std::uint64_t>> visited;
    auto all = table->iter();
    ASSERT_TRUE(all);
    // Returning true asks for the next entry, so the callback sees every pair.
    auto walked = all->for_each([&](const auto& key, const auto& value) {
        visited.emplace_back(std::string(key.value()), value.value());
        return true;
    });
    ASSERT_TRUE(walked) << walked.error().debug();
    ASSERT_EQ(visited.size(), COUNT);
    for (std::uint64_t k = 0; k < COUNT; ++k) {
        EXPECT_EQ(visited[k], std::make_pair("link " + std::to_string(1000 + k), k));
    }
    auto after = all->next();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->has_value()) << "a finished for_each leaves the range finished";

    auto part = table->iter();
    ASSERT_TRUE(part);
    std::uint64_t seen = 0;
    // Returns false once seen reaches 300, so values 0 to 299 are visited and the walk stops
    // there.
    ASSERT_TRUE(part->for_each([&](const auto&, const auto& value) {
        EXPECT_EQ(value.value(), seen);
        return ++seen < 300;
    }));
    EXPECT_EQ(seen, 300u);
    // The range resumes right after the last visited entry: value 300, key "link 1300".
    auto next = part->next();
    ASSERT_TRUE(next && next->has_value());
    EXPECT_EQ((*next)->second.value(), 300u);
    EXPECT_EQ((*next)->first.value(), "link 1300");
}

TEST_F(TablesTest, OpenAndDeleteErrors) {
    {
        auto txn = write();
        ASSERT_TRUE((txn.open_table<U64, ByteStr>("daemon_builds")));
        commit(std::move(txn));
    }
    auto txn = write();
    // Records the line of the next open_table call, because the "already opened" error names the
    // file and line where the table was first opened.
    const int first_line = __LINE__ + 1;
    auto first = txn.open_table<Str, U64>("daemon_meta");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->insert("k", 5));

    // A second open of a table in the same write transaction fails while the first handle is
    // alive.
    auto again = txn.open_table<Str, U64>("daemon_meta");
    ASSERT_FALSE(again);
    const std::string where = std::string(__FILE__) + ":" + std::to_string(first_line) + ":";
    EXPECT_TRUE(again.error().display().starts_with("Table 'daemon_meta' already opened at: " + where))
        << again.error().display();
    // Deleting a table that is open in the transaction also fails.
    auto deleted_open = txn.delete_table("daemon_meta");
    ASSERT_FALSE(deleted_open);
    EXPECT_TRUE(deleted_open.error().is<TableError::TableAlreadyOpen>());

    // A second open after the first is dropped sees its changes.
    { auto closing = std::move(*first); }
    // The first handle was destroyed at the end of the block above, so the table can be opened
    // again.
    auto reopened = txn.open_table<Str, U64>("daemon_meta");
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened->get("k"))->value(), 5u);

    // Opening with other key or value types than the stored ones fails, naming the stored types.
    auto mismatch = txn.open_table<Str, ByteStr>("daemon_builds");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().display(), "daemon_builds is of type Table<u64, &[u8]>");

    // Not committed yet: readers do not see it.
    auto missing = read().open_table<Str, U64>("daemon_meta");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Table 'daemon_meta' does not exist");

    // Deleting a table that does not exist succeeds and returns false.
    auto deleted_missing = txn.delete_table("no_such_table");
    ASSERT_TRUE(deleted_missing);
    EXPECT_FALSE(*deleted_missing);
}

// Per the cases, a key or a value longer than 3221225472 bytes is refused with its own length, and
// a pair is refused when key plus value passes 4026531840: 1073741824 + 3221225472 = 4294967296 is
// reported as the pair length, while 805306368 + 3221225472 = 4026531840 passes. In the
// 4026531840-byte value case the value is checked first, so its length is reported rather than the
// pair's 4026531841.
TEST(InsertLimits, TripExactlyAtTheLimits) {
    struct Case {
        std::uint64_t key;
        std::uint64_t value;
        std::optional<std::uint64_t> too_large;
    };
    const Case cases[] = {
        {8, 3221225472, std::nullopt},          // a value of exactly the limit
        {8, 3221225473, 3221225473},            // one byte more
        {3221225473, 1, 3221225473},            // the key
        {1, 4026531840, 4026531840},            // the value trips before the pair
        {1073741824, 3221225472, 4294967296},   // the pair
        {805306368, 3221225472, std::nullopt},  // the pair at exactly its limit
    };
    for (const auto& c : cases) {
        auto checked = check_insert_lengths(c.key, c.value);
        if (!c.too_large) {
            EXPECT_TRUE(checked) << c.key << "+" << c.value;
        } else {
            ASSERT_FALSE(checked) << c.key << "+" << c.value;
            EXPECT_EQ(checked.error(), StorageError(StorageError::ValueTooLarge{*c.too_large}));
        }
    }
}

TEST_F(TablesTest, OversizedInsertLeavesTheTableUnchanged) {
    auto txn = write();
    auto table = txn.open_table<U64, ByteStr>("daemon_events");
    ASSERT_TRUE(table);
    // The length is refused before a byte of the value is read.
    static const std::uint8_t one = 0;
    const Bytes huge(&one, 3221225473ull);
    auto inserted = table->insert(1, huge);
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().display(),
              "The value (length=3221225473) being inserted exceeds the maximum of 3GiB");
    // The refused insert leaves the table empty.
    EXPECT_EQ(table->len(), 0u);
}

// A second begin_write blocks until the first write transaction commits, then gets the next
// transaction id.
TEST_F(TablesTest, WritersAreSerialised) {
    auto first = write();
    const TransactionId first_id = first.transaction_id();
    // Atomic because the thread writes it while the main thread reads it.
    std::atomic<TransactionId> second_id{0};
    std::thread second([&] {
        auto txn = db->begin_write();
        ASSERT_TRUE(txn);
        second_id = txn->transaction_id();
        ASSERT_TRUE(std::move(*txn).abort());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Still zero after the sleep means the second begin_write has not returned.
    EXPECT_EQ(second_id.load(), 0u);
    commit(std::move(first));
    second.join();
    // The second writer got the id right after the first.
    EXPECT_EQ(second_id.load(), first_id + 1);
}

// A write transaction destroyed without commit or abort is aborted: every page it allocated goes
// back and none of its changes stay.
TEST_F(TablesTest, DroppedWriteTransactionAbortsAndGivesItsPagesBack) {
    {
        auto txn = write();
        ASSERT_TRUE((txn.open_table<U64, U64>("counts")->insert(1, 1)));
        commit(std::move(txn));
    }
    // Snapshot of the allocator after the one committed insert.
    const auto before = test::allocator_snapshot(*db->pages());
    {
        auto txn = write();
        auto table = txn.open_table<U64, U64>("counts");
        for (std::uint64_t i = 0; i < 500; ++i) ASSERT_TRUE(table->insert(i, i));
        // Creates the table "other" inside this transaction only.
        ASSERT_TRUE((txn.open_table<U64, U64>("other")));
        // `table` goes first, then the transaction: no commit, no abort.
    }
    // The allocator matches the snapshot taken before the dropped transaction.
    EXPECT_EQ(test::allocator_snapshot(*db->pages()), before);
    auto reader = read();
    // Only the pair from the committed transaction remains.
    EXPECT_EQ((reader.open_table<U64, U64>("counts")->len()), 1u);
    EXPECT_FALSE((reader.open_table<U64, U64>("other")));
}

TEST_F(TablesTest, DeletedTableLeavesNoPageBehind) {
    {
        auto txn = write();
        {
            auto table = txn.open_table<U64, U64>("doomed");
            for (std::uint64_t i = 0; i < 400; ++i) ASSERT_TRUE(table->insert(i, i));
        }
        commit(std::move(txn));
    }
    {
        auto txn = write();
        ASSERT_TRUE(*txn.delete_table("doomed"));
        commit(std::move(txn));
    }
    // The live allocator must equal one rebuilt from the disk's contents, so deleting the tree
    // leaked no page.
    EXPECT_EQ(test::allocator_snapshot(*db->pages()),
              test::rebuilt_allocator_snapshot(*disk));
    EXPECT_FALSE((read().open_table<U64, U64>("doomed")));
}

using TablesTestDeathTest = TablesTest;

// The DeathTest suffix makes gtest run these tests before the others.
TEST_F(TablesTestDeathTest, ATableStillOpenAtCommitIsFatal) {
    const auto commit_with_open_table = [this] {
        auto txn = write();
        // The table handle is still alive when commit is called below.
        auto table = txn.open_table<U64, U64>("open");
        (void)table->insert(1, 1);
        (void)std::move(txn).commit();
    };
    EXPECT_FATAL(commit_with_open_table(), "every table is closed before the transaction commits");
}

}  // namespace
}  // namespace tarvek::engine
