#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "base/bytes.hpp"
#include "engine/system_table.hpp"
#include "engine/table.hpp"
#include "support/engine/database_fixture.hpp"

namespace tarvek::engine {
namespace {

using test::FaultDisk;
using test::open_database;
using test::PageLists;
using test::read_page_lists;

using Rows = std::map<std::uint64_t, std::string>;
using Tables = std::map<std::string, Rows>;

Bytes text(const std::string& s) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

WriteTransaction write(DatabaseCore& db) {
    auto txn = db.begin_write();
    EXPECT_TRUE(txn.has_value()) << txn.error().debug();
    return std::move(*txn);
}

void commit(WriteTransaction txn) {
    auto committed = std::move(txn).commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().debug();
}

void fill(WriteTransaction& txn, const std::string& name, std::uint64_t first, std::uint64_t count,
          std::size_t value_size) {
    auto table = txn.open_table<U64, ByteStr>(name);
    ASSERT_TRUE(table);
    for (std::uint64_t key = first; key < first + count; ++key) {
        ASSERT_TRUE(table->insert(key, text(std::string(value_size, static_cast<char>('a' + key % 26)))));
    }
}

// Every table of `expected` holds exactly its rows in `reader`, and no other
// table of those names exists.
void expect_contents(const ReadTransaction& reader, const Tables& expected,
                     const std::vector<std::string>& names) {
    for (const auto& name : names) {
        auto table = reader.open_table<U64, ByteStr>(name);
        const auto it = expected.find(name);
        if (it == expected.end()) {
            EXPECT_FALSE(table) << name;
            continue;
        }
        ASSERT_TRUE(table) << name << ": " << table.error().display();
        auto range = table->iter();
        ASSERT_TRUE(range);
        Rows seen;
        for (;;) {
            auto entry = range->next();
            ASSERT_TRUE(entry);
            if (!*entry) break;
            const Bytes value = (*entry)->second.value();
            seen.emplace((*entry)->first.value(), std::string(value.begin(), value.end()));
        }
        EXPECT_EQ(seen, it->second) << name;
    }
}

void expect_allocators_match_file(DatabaseCore& db, const FaultDisk& disk) {
    EXPECT_EQ(test::allocator_snapshot(*db.pages()), test::rebuilt_allocator_snapshot(disk));
}

TEST(Commit, FreedPagesAreListedInChunksOf400LastPagesFirst) {
    auto disk = FaultDisk::create();
    auto db = open_database(disk);
    {
        auto txn = write(*db);
        fill(txn, "big", 0, 1500, 100);
        commit(std::move(txn));
    }
    auto txn = write(*db);
    const TransactionId id = txn.transaction_id();
    ASSERT_TRUE(*txn.delete_table("big"));
    std::vector<PageNumber> freed;
    {
        auto& list = *txn.state()->tables->freed_pages;
        auto lock = list.mutex.lock();
        ASSERT_GE(list.pages.size(), 401u);
        list.pages.resize(401);  // the rest stays allocated: this test checks the listing only
        freed = list.pages;
    }
    commit(std::move(txn));

    // Earlier lists were freed by this commit; its own stay.
    const PageLists expected{
        {{id, 0}, std::vector<PageNumber>(freed.begin() + 1, freed.end())},
        {{id, 1}, {freed.front()}},
    };
    EXPECT_EQ(read_page_lists(*db->pages(), DATA_FREED_TABLE), expected);
    EXPECT_TRUE(read_page_lists(*db->pages(), DATA_ALLOCATED_TABLE).empty());
}

// The root page of a page-list system table in the latest commit.
std::optional<PageNumber> page_list_root(TransactionPages& pages, std::string_view name) {
    auto system = TableTreeReader::create(pages.system_root(), pages.tree_pages(), TransactionGuard::detached());
    EXPECT_TRUE(system.has_value());
    if (!system) return std::nullopt;
    auto definition = system->get_page_list_table(name);
    EXPECT_TRUE(definition.has_value());
    if (!definition || !*definition || !(*definition)->table_root) return std::nullopt;
    return (*definition)->table_root->root;
}

// A durable commit drains the lists of earlier transactions and frees their
// pages as each list is handed out, so the drain's later removals may build
// the table's new pages in them; the drain itself edits no page in place.
// Here an earlier transaction left two lists; the commit lists two of its
// own, so the table keeps a branch root, which the removal of the second old
// list rebuilds in the space that freeing the first one made.
TEST(Commit, TheDrainingCommitReusesThePagesOfTheListsItHasFreed) {
    auto disk = FaultDisk::create();
    auto db = open_database(disk);
    {
        auto txn = write(*db);
        for (std::uint64_t key = 0; key < 420; ++key) {
            fill(txn, "big", key, 1, 3000);
            fill(txn, "keep", key, 1, 3000);
        }
        fill(txn, "small", 0, 3, 10);
        commit(std::move(txn));
    }
    const TransactionId deleting = [&] {
        auto txn = write(*db);
        const TransactionId id = txn.transaction_id();
        EXPECT_TRUE(*txn.delete_table("big"));
        commit(std::move(txn));
        return id;
    }();
    const PageLists before = read_page_lists(*db->pages(), DATA_FREED_TABLE);
    ASSERT_TRUE(before.contains({deleting, 0}) && before.contains({deleting, 1}));
    const std::vector<PageNumber>& first_list = before.at({deleting, 0});

    auto txn = write(*db);
    const TransactionId id = txn.transaction_id();
    EXPECT_TRUE(*txn.delete_table("keep"));
    commit(std::move(txn));

    const PageLists after = read_page_lists(*db->pages(), DATA_FREED_TABLE);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after.begin()->first.first, id);
    const auto root = page_list_root(*db->pages(), DATA_FREED_TABLE);
    ASSERT_TRUE(root.has_value());
    // Whether two runs share a page.
    const auto overlap = [](PageNumber a, PageNumber b) {
        const std::uint64_t a_start = std::uint64_t{a.page_index} << a.page_order;
        const std::uint64_t b_start = std::uint64_t{b.page_index} << b.page_order;
        return a.region == b.region && a_start < b_start + (std::uint64_t{1} << b.page_order) &&
               b_start < a_start + (std::uint64_t{1} << a.page_order);
    };
    EXPECT_TRUE(std::ranges::any_of(first_list, [&](PageNumber listed) { return overlap(listed, *root); }))
        << "root " << root->to_string() << " lies outside the pages the first list freed";

    // The region allocators are those the file gives. (The region tracker's
    // marks of full orders are hints that a free does not clear for the
    // larger runs it merges into, so after frees this large they may differ.)
    const auto regions = [](test::AllocatorSnapshot snapshot) {
        std::erase_if(snapshot, [](const auto& entry) {
            return entry.first.front() != static_cast<std::uint8_t>(AllocatorStateKey::Kind::Region);
        });
        return snapshot;
    };
    EXPECT_EQ(regions(test::allocator_snapshot(*db->pages())), regions(test::rebuilt_allocator_snapshot(*disk)));
}

TEST(Commit, ATransactionWithoutChangesCommitsItsStartingRoot) {
    auto disk = FaultDisk::create();
    auto db = open_database(disk);
    {
        auto txn = write(*db);
        fill(txn, "t", 0, 10, 10);
        commit(std::move(txn));
    }
    const auto root = db->pages()->data_root();
    commit(write(*db));
    EXPECT_EQ(db->pages()->data_root(), root);
    EXPECT_TRUE(read_page_lists(*db->pages(), DATA_FREED_TABLE).empty());
}

// The allocator oracle: after every durable commit of a random sequence of
// transactions (some of them non-durable), the allocators in memory equal
// those rebuilt from the file.
// A reader that lives across commits keeps reading its snapshot (its pages are
// never handed out again), and once it is gone the next commit frees them.
TEST(Commit, AllocatorsMatchTheCommittedFileAfterEveryCommit) {
    const std::vector<std::string> names{"a", "b", "c"};
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        const auto pick = [&](std::uint64_t n) { return rng() % n; };
        auto disk = FaultDisk::create();
        auto db = open_database(disk);
        Tables committed;
        std::optional<ReadTransaction> reader;
        Tables reader_sees;
        bool pinned = false;  // a non-durable commit since the last durable one

        for (int step = 0; step < 30; ++step) {
            Tables working = committed;
            auto txn = write(*db);
            const TransactionId id = txn.transaction_id();
            for (std::uint64_t op = 0, ops = 1 + pick(3); op < ops; ++op) {
                const std::string& name = names[pick(names.size())];
                const auto kind = pick(10);
                if (kind == 0) {
                    ASSERT_TRUE(txn.delete_table(name));
                    working.erase(name);
                    continue;
                }
                auto table = txn.open_table<U64, ByteStr>(name);
                ASSERT_TRUE(table);
                Rows& rows = working[name];
                for (std::uint64_t n = 0, count = 1 + pick(60); n < count; ++n) {
                    const std::uint64_t key = pick(200);
                    if (kind <= 3) {
                        ASSERT_TRUE(table->remove(key));
                        rows.erase(key);
                    } else {
                        const std::string value(pick(150), static_cast<char>('a' + pick(26)));
                        ASSERT_TRUE(table->insert(key, text(value)));
                        rows[key] = value;
                    }
                }
            }
            if (pick(6) == 0) {
                continue;  // dropped: aborted
            }
            const bool durable = pick(4) != 0;
            txn.set_durable(durable);
            commit(std::move(txn));
            committed = std::move(working);
            const bool was_pinned = std::exchange(pinned, !durable);
            if (!durable) continue;  // the file does not hold it yet
            expect_allocators_match_file(*db, *disk);
            if (!reader && !was_pinned) {
                // No reader: everything listed by earlier commits is free now.
                for (std::string_view list : {DATA_FREED_TABLE, SYSTEM_FREED_TABLE}) {
                    for (const auto& [key, pages] : read_page_lists(*db->pages(), list))
                        EXPECT_EQ(key.first, id);
                }
            }

            if (reader) {
                expect_contents(*reader, reader_sees, names);
                if (pick(3) == 0) reader.reset();
            } else if (pick(3) == 0) {
                auto begun = db->begin_read();
                ASSERT_TRUE(begun);
                reader.emplace(std::move(*begun));
                reader_sees = committed;
            }
        }
        reader.reset();
        commit(write(*db));
        expect_allocators_match_file(*db, *disk);
        auto final_reader = db->begin_read();
        ASSERT_TRUE(final_reader);
        expect_contents(*final_reader, committed, names);
    }
}

TEST(Commit, AnIoFailureRefusesLaterWriteTransactions) {
    auto disk = FaultDisk::create();
    auto db = open_database(disk);
    auto txn = write(*db);
    fill(txn, "t", 0, 50, 20);
    disk->fail_nth(test::BackendOp::SyncData, 1);
    auto committed = std::move(txn).commit();
    ASSERT_FALSE(committed);
    EXPECT_TRUE(std::get<CommitError::Storage>(committed.error().value()).error.is<StorageError::Io>());

    auto refused = db->begin_write();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Previous I/O error occurred. Please close and re-open the database.");
    const auto syncs = disk->count(test::BackendOp::SyncData);
    db.reset();  // no closing commit
    EXPECT_EQ(disk->count(test::BackendOp::SyncData), syncs);
}

// A commit that fails after it freed the pages listed by an earlier
// transaction must not leave the database writable: the next commit would
// find the same lists in the file and free the pages a second time.
TEST(Commit, ACommitFailingAfterItFreedPagesRefusesFurtherCommits) {
    auto disk = FaultDisk::create();
    Tables expected;
    {
        auto db = open_database(disk);
        {
            auto txn = write(*db);
            fill(txn, "t", 0, 200, 40);
            commit(std::move(txn));
        }
        TransactionId overwriting = 0;
        {
            auto txn = write(*db);
            overwriting = txn.transaction_id();
            fill(txn, "t", 0, 200, 41);
            commit(std::move(txn));
        }
        for (std::uint64_t key = 0; key < 200; ++key) {
            expected["t"][key] = std::string(41, static_cast<char>('a' + key % 26));
        }
        ASSERT_FALSE(read_page_lists(*db->pages(), DATA_FREED_TABLE).empty());
        EXPECT_EQ(read_page_lists(*db->pages(), DATA_FREED_TABLE).begin()->first.first, overwriting);

        // A damaged system directory: "allocator_state" stored as a multimap
        // table. The commit frees the listed pages, then fails on it.
        auto txn = write(*db);
        fill(txn, "t", 500, 10, 10);
        {
            auto lock = txn.state()->system_mutex.lock();
            ASSERT_TRUE(txn.state()->system_tables->table_tree.get_or_create_table(
                ALLOCATOR_STATE_TABLE, TableType::Multimap, allocator_state_table_types()));
        }
        auto committed = std::move(txn).commit();
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().display(),
                  "DB corrupted: Unexpected TableError: allocator_state is a multimap table");

        auto refused = db->begin_write();
        ASSERT_FALSE(refused);
        EXPECT_TRUE(std::get<TransactionError::Storage>(refused.error().value())
                        .error.is<StorageError::PreviousIo>());
    }

    // Reopened, the file holds the last committed state and works again.
    auto db = open_database(disk);
    expect_allocators_match_file(*db, *disk);
    {
        auto reader = db->begin_read();
        ASSERT_TRUE(reader);
        expect_contents(*reader, expected, {"t"});
    }
    auto txn = write(*db);
    fill(txn, "t", 0, 200, 42);
    commit(std::move(txn));
    expect_allocators_match_file(*db, *disk);
}

std::vector<std::uint8_t> savepoint_record(std::uint64_t savepoint_id, std::uint64_t transaction_id,
                                           std::optional<TreeHeader> root) {
    std::vector<std::uint8_t> record(50, 0);
    record[0] = 3;
    store_u64(record.data() + 1, savepoint_id);
    store_u64(record.data() + 9, transaction_id);
    record[17] = root ? 1 : 0;
    if (root) root->store(record.data() + 18);
    return record;
}

bool system_table_exists(TransactionPages& pages, std::string_view name) {
    auto system =
        TableTreeReader::create(pages.system_root(), pages.tree_pages(), TransactionGuard::detached());
    EXPECT_TRUE(system);
    auto names = system->list_tables(TableType::Normal);
    EXPECT_TRUE(names);
    return std::find(names->begin(), names->end(), name) != names->end();
}

// The rows of a table in the data directory rooted at `root`.
Rows rows_at(TransactionPages& pages, std::optional<TreeHeader> root, std::string_view name) {
    Rows rows;
    auto directory = TableTreeReader::create(root, pages.tree_pages(), TransactionGuard::detached());
    EXPECT_TRUE(directory);
    auto definition = directory->get_table(name, TableType::Normal, table_types_of<U64, ByteStr>());
    EXPECT_TRUE(definition && *definition && (*definition)->table_root);
    if (!definition || !*definition || !(*definition)->table_root) return rows;
    auto range = RangeIter::new_full((*definition)->table_root->root, tree_layout_of<U64, ByteStr>(),
                                     pages.tree_pages(), ReadHint::MaybeDirty);
    EXPECT_TRUE(range);
    for (;;) {
        auto entry = range->next();
        EXPECT_TRUE(entry);
        if (!entry || !*entry) break;
        rows.emplace(U64::from_bytes((*entry)->key()),
                     std::string((*entry)->value().begin(), (*entry)->value().end()));
    }
    return rows;
}

TEST(Savepoints, StoredSavepointsAreRestoredAndProtectTheirState) {
    auto disk = FaultDisk::create();
    TransactionId saved_id = 0;
    {
        auto db = open_database(disk);
        // The restoring transaction is aborted: a file without savepoints
        // gets no savepoint tables.
        EXPECT_FALSE(system_table_exists(*db->pages(), SAVEPOINT_TABLE));
        EXPECT_FALSE(system_table_exists(*db->pages(), NEXT_SAVEPOINT_TABLE));
        EXPECT_TRUE(db->tracker()->valid_savepoints().empty());
        {
            auto txn = write(*db);
            saved_id = txn.transaction_id();
            fill(txn, "t", 0, 100, 30);
            commit(std::move(txn));
        }
        // Hand-made records, as a savepoint of that commit would store them.
        auto txn = write(*db);
        {
            auto lock = txn.state()->system_mutex.lock();
            auto& system = *txn.state()->system_tables;
            auto records = open_system_table<SavepointId, SerializedSavepointCodec>(system, SAVEPOINT_TABLE);
            ASSERT_TRUE(records);
            const auto record = savepoint_record(2, saved_id, db->pages()->data_root());
            ASSERT_TRUE(records->tree().insert(SavepointId::to_bytes(2), record));
            auto next = open_system_table<Unit, SavepointId>(system, NEXT_SAVEPOINT_TABLE);
            ASSERT_TRUE(next);
            ASSERT_TRUE(next->tree().insert(Bytes(), SavepointId::to_bytes(7)));
        }
        commit(std::move(txn));
    }

    auto db = open_database(disk);
    EXPECT_EQ(db->tracker()->valid_savepoints(), (std::map<SavepointNumber, TransactionId>{{2, saved_id}}));
    EXPECT_EQ(db->tracker()->live_readers(), (std::map<TransactionId, std::uint64_t>{{saved_id, 1}}));
    EXPECT_EQ(db->tracker()->next_savepoint_id(), 7u);
    const auto latest = db->pages()->latest_transaction_id();
    ASSERT_TRUE(latest);

    TransactionId first = 0;
    {
        auto txn = write(*db);
        first = txn.transaction_id();
        EXPECT_EQ(first, *latest + 3) << "the open's restoring transaction took latest + 2";
        fill(txn, "t", 0, 100, 31);
        EXPECT_TRUE(
            std::holds_alternative<PageTracker::Track>(txn.state()->tables->allocated_pages->lock().state()))
            << "a valid savepoint keeps the allocated pages recorded";
        commit(std::move(txn));
    }
    TransactionId second = 0;
    {
        auto txn = write(*db);
        second = txn.transaction_id();
        fill(txn, "t", 0, 100, 32);
        commit(std::move(txn));
    }
    // Both commits after the savepoint keep their allocated and freed lists.
    for (std::string_view list : {DATA_ALLOCATED_TABLE, DATA_FREED_TABLE}) {
        std::set<TransactionId> ids;
        for (const auto& [key, pages] : read_page_lists(*db->pages(), list)) ids.insert(key.first);
        EXPECT_TRUE(ids.contains(first) && ids.contains(second)) << list;
    }
    expect_allocators_match_file(*db, *disk);
    // The state the savepoint names is still intact.
    auto savepoint = write(*db).get_persistent_savepoint(2);
    ASSERT_TRUE(savepoint && savepoint->has_value());
    EXPECT_EQ((*savepoint)->transaction_id(), saved_id);
    EXPECT_FALSE((*savepoint)->release_on_drop());
    Rows at_savepoint;
    for (std::uint64_t key = 0; key < 100; ++key)
        at_savepoint[key] = std::string(30, static_cast<char>('a' + key % 26));
    EXPECT_EQ(rows_at(*db->pages(), (*savepoint)->data_root(), "t"), at_savepoint);
}

}  // namespace
}  // namespace tarvek::engine
