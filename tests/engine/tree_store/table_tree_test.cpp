/*
 * Tests the table directory, a tree from table names to stored definitions, through the writable
 * TableTree and the read-only TableTreeReader. The fixture opens a table file on a FaultDisk and
 * starts a writable transaction. directory() gives each TableTree a new freed list and tracker,
 * fill creates a table and stages its root, and commit_data flushes and commits. The tests cover
 * staging and flushing roots, what deleting a table does with its pages, storing freed page lists
 * in chunks, and saving and reloading allocator state, including a retry when a region is added.
 * They end with listing, visiting and verifying tables in a reader, and with the invariants whose
 * breach is fatal.
 */
#include "engine/tree_store/table_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/tree_checksums.hpp"
#include "engine/vocabulary/engine_keys.hpp"
#include "support/engine/table_file.hpp"
#include "support/expect_fatal.hpp"

namespace tarvek::engine::test {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// Small pages, so that 60 keys with 40-byte values span several pages; one test asserts more than
// three.
constexpr std::uint32_t kPageSize = 512;
constexpr TreeLayout kLayout = tree_layout_of<U64, ByteStr>();
const TableTypes kTypes = table_types_of<U64, ByteStr>();
constexpr TreeLayout kPageListLayout = tree_layout_of<TransactionIdWithPagination, PageList>();

ByteVec key_of(std::uint64_t k) {
    const auto a = U64::to_bytes(k);
    return {a.begin(), a.end()};
}

// Forty bytes of the key's low byte, so a value can be checked from its key alone.
ByteVec value_of(std::uint64_t k) {
    return ByteVec(40, static_cast<std::uint8_t>(k));
}

// Page numbers in region 3 from index 1000 on. They are never allocated and serve only as content
// for freed page lists.
std::vector<PageNumber> fake_pages(std::size_t n) {
    std::vector<PageNumber> pages;
    for (std::size_t i = 0; i < n; ++i)
        pages.push_back(PageNumber{3, static_cast<std::uint32_t>(1000 + i), 0});
    return pages;
}

class TableTreeTest : public ::testing::Test {
protected:
    // region_pages is empty by default. SmallRegionTableTreeTest sets it in its constructor, which
    // runs before SetUp, so the file opens with 64-page regions.
    void SetUp() override {
        file = open_table_file(disk, kPageSize, region_pages);
        ASSERT_TRUE(file.pages);
        ASSERT_TRUE(begin_writable(file).has_value());
    }

    // A data directory records what its trees allocate; a system one does not.
    TableTree directory(std::optional<TreeHeader> root, bool track) {
        // Replaced on every call, so the fixture's freed and tracker always belong to the latest
        // directory.
        freed = std::make_shared<FreedPageList>();
        // Track records every page the directory's trees allocate, and Ignore records none.
        tracker = track ? std::make_shared<PageTracker>(PageTracker::Track{})
                        : std::make_shared<PageTracker>(PageTracker::Ignore{});
        return TableTree(root, nullptr, file.pages, file.system, freed, tracker);
    }

    // Creates or opens `name`, inserts keys [from, from + n) and stages the
    // table's new root, as closing a writable table does.
    std::optional<TreeHeader> fill(TableTree& dir, std::string_view name, std::uint64_t from,
                                   std::uint64_t n) {
        // Gives the table's current root and length, the staged ones when the table was already
        // changed in this transaction.
        auto opened = dir.get_or_create_table(name, TableType::Normal, kTypes);
        EXPECT_TRUE(opened.has_value());
        if (!opened) return std::nullopt;
        MutableTree tree = dir.open_tree(opened->first, kLayout);
        for (std::uint64_t k = from; k < from + n; ++k) {
            EXPECT_TRUE(tree.insert(key_of(k), value_of(k)).has_value());
        }
        // A table emptied by the inserts would stage no root and a length of 0.
        dir.stage_update_table_root(name, tree.root(), tree.root() ? tree.root()->length : 0);
        return tree.root();
    }

    std::optional<TreeHeader> commit_data(TableTree& dir, std::uint64_t id) {
        // Flushing stages the table roots into the directory and closes its tracker; only the
        // directory root returned here is committed, as the data root of transaction `id`.
        auto closed = dir.flush_and_close();
        EXPECT_TRUE(closed.has_value());
        if (!closed) return std::nullopt;
        EXPECT_TRUE(commit_roots(file, closed->root, std::nullopt, id, false).has_value());
        return closed->root;
    }

    std::vector<PageNumber> table_pages(const TableTree& dir, std::string_view name) {
        auto definition = dir.get_table_untyped(name, TableType::Normal);
        EXPECT_TRUE(definition.has_value() && definition->has_value());
        std::vector<PageNumber> pages;
        // Gathers the pages of the table's tree, reading pages not yet committed as well.
        EXPECT_TRUE(collect_table_definition_pages(**definition, file.pages, ReadHint::MaybeDirty, pages));
        return pages;
    }

    // The page lists stored in `root` (a page-list table), by key.
    std::map<TransactionIdWithPagination, std::pair<std::size_t, std::vector<PageNumber>>> page_lists(
        std::optional<TreeHeader> root) {
        // Keyed by transaction id and pagination. Each entry keeps the value's byte size next to
        // its pages, so tests can check that entries of different lengths take the same space. No
        // root gives an empty map.
        std::map<TransactionIdWithPagination, std::pair<std::size_t, std::vector<PageNumber>>> out;
        if (!root) return out;
        auto range = RangeIter::new_full(root->root, kPageListLayout, file.pages, ReadHint::MaybeDirty);
        EXPECT_TRUE(range.has_value());
        while (true) {
            auto entry = range->next();
            EXPECT_TRUE(entry.has_value());
            if (!entry || !*entry) break;
            const PageList list((*entry)->value());
            std::vector<PageNumber> pages;
            for (std::size_t i = 0; i < list.size(); ++i) pages.push_back(list.at(i));
            out[TransactionIdWithPagination::from_bytes((*entry)->key())] = {(*entry)->value().size(), pages};
        }
        return out;
    }

    std::shared_ptr<FaultDisk> disk = FaultDisk::create();
    std::optional<std::uint32_t> region_pages;
    TableFile file;
    std::shared_ptr<FreedPageList> freed;
    std::shared_ptr<PageTracker> tracker;
};

TEST_F(TableTreeTest, CreateReopenAtTheStagedRootFlushAndReadBack) {
    auto dir = directory(std::nullopt, true);
    auto created = dir.get_or_create_table("t", TableType::Normal, kTypes);
    ASSERT_TRUE(created.has_value());
    // A new table starts with no root and a length of 0.
    EXPECT_EQ(*created, (std::pair<std::optional<TreeHeader>, std::uint64_t>{std::nullopt, 0}));

    const auto staged = fill(dir, "t", 0, 60);
    ASSERT_TRUE(staged);
    // Dirty because the staged root differs from the stored one, which was no root at all.
    EXPECT_TRUE(dir.pending_table_updates().at("t").root_dirty);
    // Reopened in the same transaction: the staged root, not the stored empty one.
    auto reopened = dir.get_or_create_table("t", TableType::Normal, kTypes);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->first, staged);
    EXPECT_EQ(reopened->second, 60u);
    // Other types: the stored names are reported.
    auto wrong = dir.get_or_create_table("t", TableType::Normal, table_types_of<U64, U64>());
    ASSERT_FALSE(wrong.has_value());
    // The message names the stored types, not the U64 values that were asked for.
    EXPECT_EQ(wrong.error().display(), "t is of type Table<u64, &[u8]>");

    auto closed = dir.flush_and_close();
    ASSERT_TRUE(closed.has_value());
    // Nothing was committed before, so nothing of this transaction is listed as freed; both the
    // table's root and the new directory root count as allocated.
    EXPECT_TRUE(closed->freed_pages.empty());
    EXPECT_TRUE(closed->allocated_pages.contains(staged->root));
    EXPECT_TRUE(closed->allocated_pages.contains(closed->root->root));
    // Closing moves the tracker to its Closed state, so later allocations through this directory
    // are not tracked.
    EXPECT_TRUE(std::holds_alternative<PageTracker::Closed>(tracker->lock().state()));
    ASSERT_TRUE(commit_roots(file, closed->root, std::nullopt, 1, false).has_value());

    // After the commit the pages are committed, so Clean reads are enough.
    auto reader = TableTreeReader::create(closed->root, file.pages, nullptr, ReadHint::Clean);
    ASSERT_TRUE(reader.has_value());
    auto definition = reader->get_table("t", TableType::Normal, kTypes);
    ASSERT_TRUE(definition.has_value() && definition->has_value());
    const TreeHeader root = *(*definition)->table_root;
    EXPECT_EQ(root.root, staged->root);
    EXPECT_EQ(root.length, 60u);
    EXPECT_EQ((*definition)->table_length, 60u);
    // Flushing filled in the table root's checksum, which was pending while the table was written.
    EXPECT_NE(root.checksum, CHECKSUM_PENDING);
    EXPECT_EQ(reader->verify_checksums(), true);

    auto table = TreeReader::create(root, ReadHint::Clean, nullptr, file.pages, kLayout);
    ASSERT_TRUE(table.has_value());
    auto value = table->get(key_of(37));
    ASSERT_TRUE(value.has_value() && value->has_value());
    EXPECT_EQ(ByteVec((*value)->bytes().begin(), (*value)->bytes().end()), value_of(37));
}

// A root staged unchanged on a committed table writes nothing. An emptied table gets no root, and
// a committed root staged for another table is stored as given. Every flush empties the pending
// updates.
TEST_F(TableTreeTest, FlushWritesOnlyChangedRoots) {
    auto first = directory(std::nullopt, true);
    const auto root_a = fill(first, "a", 0, 60);
    fill(first, "b", 0, 60);
    const auto committed = commit_data(first, 1);
    ASSERT_TRUE(committed);

    auto dir = directory(committed, true);
    auto a = dir.get_table_untyped("a", TableType::Normal);
    ASSERT_TRUE(a.has_value() && a->has_value());
    const TreeHeader stored_a = *(*a)->table_root;
    EXPECT_EQ(stored_a.root, root_a->root);

    // Unchanged and not dirty: nothing is written, the directory keeps its
    // committed root.
    dir.stage_update_table_root("a", stored_a, 60);
    EXPECT_FALSE(dir.pending_table_updates().at("a").root_dirty);
    ASSERT_TRUE(dir.flush_table_root_updates().has_value());
    EXPECT_TRUE(dir.pending_table_updates().empty());
    EXPECT_EQ(dir.tree().root(), committed);

    // An emptied table loses its root; a committed page staged as another
    // table's root is written as it is.
    dir.stage_update_table_root("b", std::nullopt, 0);
    ASSERT_TRUE(dir.get_or_create_table("c", TableType::Normal, kTypes).has_value());
    dir.stage_update_table_root("c", stored_a, 60);
    EXPECT_FALSE(dir.pending_table_updates().at("c").root_dirty);
    ASSERT_TRUE(dir.flush_table_root_updates().has_value());
    auto b = dir.get_table_untyped("b", TableType::Normal);
    ASSERT_TRUE(b.has_value() && b->has_value());
    EXPECT_FALSE((*b)->table_root.has_value());
    EXPECT_EQ((*b)->table_length, 0u);
    auto c = dir.get_table_untyped("c", TableType::Normal);
    ASSERT_TRUE(c.has_value() && c->has_value());
    EXPECT_EQ((*c)->table_root, stored_a);
    EXPECT_EQ((*c)->table_length, 60u);
    dir.clear_root_updates_and_close();
}

// The table's pages were allocated in this transaction, so deleting it returns them at once: none
// land on the freed list, none stay uncommitted and none count as allocated at close. A second
// delete finds nothing.
TEST_F(TableTreeTest, DeletingATableOfThisTransactionFreesItsPagesAtOnce) {
    auto dir = directory(std::nullopt, true);
    fill(dir, "t", 0, 60);
    const auto pages = table_pages(dir, "t");
    ASSERT_GT(pages.size(), 3u);

    ASSERT_EQ(dir.delete_table("t", TableType::Normal), true);
    {
        auto lock = freed->mutex.lock();
        EXPECT_TRUE(freed->pages.empty());
    }
    for (const PageNumber page : pages) {
        EXPECT_FALSE(file.pages->uncommitted(page)) << page.to_string();
    }
    EXPECT_FALSE(dir.pending_table_updates().contains("t"));
    EXPECT_EQ(dir.get_table_untyped("t", TableType::Normal), std::nullopt);
    // Deleting a missing table is not an error; it reports false.
    EXPECT_EQ(dir.delete_table("t", TableType::Normal), false);

    auto closed = dir.flush_and_close();
    ASSERT_TRUE(closed.has_value());
    for (const PageNumber page : pages) EXPECT_FALSE(closed->allocated_pages.contains(page));
}

// A committed table's pages cannot be reused within this transaction, so deleting it lists them as
// freed for the close to report.
TEST_F(TableTreeTest, DeletingACommittedTableListsItsPagesAsFreed) {
    auto first = directory(std::nullopt, true);
    fill(first, "t", 0, 60);
    const auto committed = commit_data(first, 1);

    auto dir = directory(committed, true);
    ASSERT_TRUE(dir.get_or_create_table("m", TableType::Multimap, kTypes).has_value());
    const auto pages = table_pages(dir, "t");
    // A multimap table asked for as a plain one is refused and frees nothing.
    auto refused = dir.delete_table("m", TableType::Normal);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), TableError(TableError::TableIsMultimap{"m"}));
    EXPECT_EQ(dir.delete_table("missing", TableType::Normal), false);

    // The directory pages that the commit of transaction 1 wrote were replaced when "m" was
    // created, and they are already on the list.
    const std::size_t listed_before = freed->pages.size();  // directory pages replaced by creating "m"
    ASSERT_EQ(dir.delete_table("t", TableType::Normal), true);
    auto closed = dir.flush_and_close();
    ASSERT_TRUE(closed.has_value());
    // The table's pages, then the directory pages its removal replaced.
    ASSERT_GE(closed->freed_pages.size(), listed_before + pages.size());
    // The table's pages come right after those, in the order collect_table_definition_pages gave
    // them.
    EXPECT_TRUE(std::equal(pages.begin(), pages.end(), closed->freed_pages.begin() + listed_before));
}

// The 450 pages go into three entries, taken from the list's end: 250 to 450, 50 to 250 and 0 to
// 50, keyed from pagination 5 upward, which leaves pagination at 8. Every entry has the same
// 1602-byte value, however many pages it holds.
TEST_F(TableTreeTest, StoredFreedPagesAreChunksOfTheListsEndFirst) {
    auto dir = directory(std::nullopt, false);
    const auto list = fake_pages(450);
    {
        auto lock = freed->mutex.lock();
        freed->pages = list;
    }
    std::uint64_t pagination = 5;
    // Stored on transaction 7; the list is emptied once its pages are written.
    ASSERT_TRUE(dir.store_freed_pages(DATA_FREED_TABLE, *freed, 7, pagination, nullptr).has_value());
    EXPECT_EQ(pagination, 8u);
    EXPECT_TRUE(freed->pages.empty());

    auto definition = dir.get_table(DATA_FREED_TABLE, TableType::Normal, page_list_table_types());
    ASSERT_TRUE(definition.has_value() && definition->has_value());
    ASSERT_TRUE((*definition)->table_root.has_value());
    EXPECT_EQ((*definition)->table_length, 3u);
    EXPECT_NE((*definition)->table_root->checksum, CHECKSUM_PENDING);

    const auto lists = page_lists((*definition)->table_root);
    using Chunk = std::pair<std::size_t, std::vector<PageNumber>>;
    auto slice = [&](std::size_t from, std::size_t to) {
        return std::vector<PageNumber>(list.begin() + from, list.begin() + to);
    };
    EXPECT_EQ(lists, (std::map<TransactionIdWithPagination, Chunk>{
                         {{7, 5}, {1602, slice(250, 450)}},
                         {{7, 6}, {1602, slice(50, 250)}},
                         {{7, 7}, {1602, slice(0, 50)}},
                     }));

    // An empty list writes no entry but still (re)writes the definition.
    std::uint64_t untouched = 0;
    // With the list now empty, pagination stays at 0 and the table gets a definition without a
    // root.
    ASSERT_TRUE(dir.store_freed_pages(SYSTEM_FREED_TABLE, *freed, 7, untouched, nullptr).has_value());
    EXPECT_EQ(untouched, 0u);
    auto empty = dir.get_table(SYSTEM_FREED_TABLE, TableType::Normal, page_list_table_types());
    ASSERT_TRUE(empty.has_value() && empty->has_value());
    EXPECT_FALSE((*empty)->table_root.has_value());
    dir.clear_root_updates_and_close();
}

// The first transaction commits a system freed table holding 10 pages. Storing 450 more replaces
// the committed directory and page-list pages, and those must land in entries of transaction 2 as
// well.
TEST_F(TableTreeTest, StoringFreedPagesRecordsThePagesItsOwnWritesFree) {
    auto first = directory(std::nullopt, false);
    {
        auto lock = freed->mutex.lock();
        freed->pages = fake_pages(10);
    }
    std::uint64_t pagination = 0;
    ASSERT_TRUE(first.store_freed_pages(SYSTEM_FREED_TABLE, *freed, 1, pagination, nullptr).has_value());
    auto closed = first.flush_and_close();
    ASSERT_TRUE(closed.has_value());
    ASSERT_TRUE(commit_roots(file, std::nullopt, closed->root, 1, false).has_value());

    // The committed directory and page-list pages that the writes below
    // replace land on the same list and must be recorded too.
    auto dir = directory(closed->root, false);
    const auto list = fake_pages(450);
    {
        auto lock = freed->mutex.lock();
        freed->pages = list;
    }
    pagination = 0;
    ASSERT_TRUE(dir.store_freed_pages(SYSTEM_FREED_TABLE, *freed, 2, pagination, nullptr).has_value());
    EXPECT_TRUE(freed->pages.empty());

    auto definition = dir.get_table(SYSTEM_FREED_TABLE, TableType::Normal, page_list_table_types());
    ASSERT_TRUE(definition.has_value() && definition->has_value());
    std::multiset<PageNumber> recorded;
    std::size_t entries = 0;
    for (const auto& [key, chunk] : page_lists((*definition)->table_root)) {
        // Entries of transaction 1 are the 10 pages committed first and are left out here.
        if (key.transaction_id != 2) continue;
        // The entries of transaction 2 are numbered from 0 with no gaps, so their count equals the
        // final pagination.
        EXPECT_EQ(key.pagination_id, entries++);
        EXPECT_LE(chunk.second.size(), FREED_PAGES_PER_ENTRY);
        recorded.insert(chunk.second.begin(), chunk.second.end());
    }
    EXPECT_EQ(entries, pagination);
    for (const PageNumber page : list) EXPECT_EQ(recorded.count(page), 1u) << page.to_string();
    // Whatever was recorded beyond the 450 given pages is the pages freed by the store's own
    // writes.
    const std::size_t own = recorded.size() - list.size();
    EXPECT_GT(own, 0u);
    // No page may be recorded twice, neither a given page nor one freed by the store itself.
    EXPECT_EQ(std::set<PageNumber>(recorded.begin(), recorded.end()).size(), recorded.size());
    dir.clear_root_updates_and_close();
}

// A page of a non-durable commit that no durable commit followed is moved to the `unpersisted`
// vector instead of the stored list; the other pages keep their order in the single entry.
TEST_F(TableTreeTest, UnpersistedPagesGoToTheirOwnList) {
    // A page allocated by a non-durable commit that no durable one followed.
    auto data_freed = std::make_shared<FreedPageList>();
    MutableTree data(std::nullopt, kLayout, file.pages, nullptr, data_freed, std::make_shared<PageTracker>());
    ASSERT_TRUE(data.insert(key_of(1), value_of(1)).has_value());
    auto data_root = finalize_checksums(data);
    ASSERT_TRUE(data_root.has_value());
    ASSERT_TRUE(commit_roots_non_durable(file, *data_root, std::nullopt, 1).has_value());
    const PageNumber unpersisted_page = (*data_root)->root;

    auto dir = directory(std::nullopt, false);
    const auto fakes = fake_pages(2);
    {
        auto lock = freed->mutex.lock();
        freed->pages = {fakes[0], unpersisted_page, fakes[1]};
    }
    std::vector<PageNumber> unpersisted;
    std::uint64_t pagination = 0;
    ASSERT_TRUE(dir.store_freed_pages(DATA_FREED_TABLE, *freed, 2, pagination, &unpersisted).has_value());
    EXPECT_EQ(unpersisted, std::vector<PageNumber>{unpersisted_page});
    auto definition = dir.get_table(DATA_FREED_TABLE, TableType::Normal, page_list_table_types());
    ASSERT_TRUE(definition.has_value() && definition->has_value());
    const auto lists = page_lists((*definition)->table_root);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists.begin()->second.second, fakes);
    dir.clear_root_updates_and_close();
}

// Reads the saved allocator state of the system directory rooted at `root`.
std::optional<AllocatorStateTreeReader> allocator_state_of(const TableFile& file,
                                                           std::optional<TreeHeader> root,
                                                           std::size_t* entries = nullptr) {
    // Every failure fails the test and gives back nullopt; `entries` is written only when asked
    // for.
    auto reader = TableTreeReader::create(root, file.pages, nullptr, ReadHint::Clean);
    EXPECT_TRUE(reader.has_value());
    if (!reader) return std::nullopt;
    auto definition = reader->get_allocator_state_table(ALLOCATOR_STATE_TABLE);
    EXPECT_TRUE(definition.has_value() && definition->has_value());
    if (!definition || !*definition) return std::nullopt;
    if (entries) *entries = (*definition)->table_length;
    auto tree = TreeReader::create((*definition)->table_root, ReadHint::Clean, nullptr, file.pages,
                                   tree_layout_of<AllocatorStateKeyCodec, ByteStr>());
    EXPECT_TRUE(tree.has_value());
    if (!tree) return std::nullopt;
    return AllocatorStateTreeReader(std::move(*tree));
}

// Saves the allocator state as the durable two-phase commit `id` and checks
// that a reopened file loads it without a repair.
void save_commit_and_reload(TableTree& dir, FreedPageList& system_freed, const TableFile& file,
                            const std::shared_ptr<FaultDisk>& disk, std::uint64_t id) {
    // Saved into the system directory, whose root is committed durably as transaction `id`.
    ASSERT_TRUE(dir.save_allocator_state(ALLOCATOR_STATE_TABLE, id, system_freed).has_value());
    auto closed = dir.flush_and_close();
    ASSERT_TRUE(closed.has_value());
    ASSERT_TRUE(commit_roots(file, std::nullopt, closed->root, id, true).has_value());

    std::size_t entries = 0;
    auto saved = allocator_state_of(file, closed->root, &entries);
    ASSERT_TRUE(saved);
    // The table holds one entry per region plus two.
    EXPECT_EQ(entries, region_count(file) + 2u);
    EXPECT_EQ(is_valid_allocator_state(file, *saved), true);

    // The file is reopened from a copy of the durable image, so only what reached durable storage
    // counts, and the copy needs recovery until the saved state is loaded.
    auto reopened = open_table_file(FaultDisk::create(disk->durable_image()), kPageSize, std::nullopt);
    ASSERT_TRUE(reopened.pages);
    ASSERT_TRUE(needs_recovery(reopened));
    auto loaded = allocator_state_of(reopened, system_root(reopened));
    ASSERT_TRUE(loaded);
    ASSERT_EQ(is_valid_allocator_state(reopened, *loaded), true);
    ASSERT_TRUE(load_allocator_state(reopened, *loaded).has_value());
    EXPECT_FALSE(needs_recovery(reopened));
    EXPECT_EQ(region_count(reopened), region_count(file));
}

TEST_F(TableTreeTest, SavedAllocatorStateLoadsAfterReopen) {
    auto dir = directory(std::nullopt, false);
    save_commit_and_reload(dir, *freed, file, disk, 1);
}

// The page manager's steps, with a region added right after the first
// reservation, as an allocation in the middle of a save would.
class GrowingSystemPages final : public SystemTablePages {
public:
    GrowingSystemPages(TableFile file) : file_(std::move(file)) {}

    bool unpersisted(PageNumber page) const override { return file_.system->unpersisted(page); }
    std::expected<std::uint32_t, StorageError> reserve_allocator_state(AllocatorStateWriter& table,
                                                                       std::uint64_t id) override {
        auto regions = file_.system->reserve_allocator_state(table, id);
        if (reserves++ == 0 && regions) {
            // Each allocation is a whole page, so with 64-page regions a new region appears after
            // a few dozen calls at most.
            while (region_count(file_) == *regions) {
                EXPECT_TRUE(file_.pages->allocate(file_.pages->get_page_size()).has_value());
            }
        }
        return regions;
    }
    std::expected<bool, StorageError> try_save_allocator_state(AllocatorStateWriter& table,
                                                               std::uint32_t regions) override {
        auto saved = file_.system->try_save_allocator_state(table, regions);
        if (saved) results.push_back(*saved);
        return saved;
    }

    int reserves = 0;
    std::vector<bool> results;

private:
    TableFile file_;
};

class SmallRegionTableTreeTest : public TableTreeTest {
protected:
    // Small regions, so that the allocations in GrowingSystemPages soon add a region.
    SmallRegionTableTreeTest() { region_pages = 64; }
};

TEST_F(SmallRegionTableTreeTest, SavingTheAllocatorStateRetriesWhenARegionIsAdded) {
    auto growing = std::make_shared<GrowingSystemPages>(file);
    freed = std::make_shared<FreedPageList>();
    tracker = std::make_shared<PageTracker>();
    TableTree dir(std::nullopt, nullptr, file.pages, growing, freed, tracker);
    const std::uint32_t regions_before = region_count(file);
    save_commit_and_reload(dir, *freed, file, disk, 1);
    // The first save reports false because the regions changed after its reservation; the second
    // reservation covers the new region and succeeds.
    EXPECT_EQ(growing->reserves, 2);
    EXPECT_EQ(growing->results, (std::vector<bool>{false, true}));
    EXPECT_GT(region_count(file), regions_before);
}

TEST_F(TableTreeTest, ReaderListsVisitsAndVerifiesTables) {
    auto dir = directory(std::nullopt, true);
    fill(dir, "b", 0, 60);
    fill(dir, "a", 0, 30);
    ASSERT_TRUE(dir.get_or_create_table("m", TableType::Multimap, kTypes).has_value());
    ASSERT_TRUE(dir.get_or_create_table("c", TableType::Normal, kTypes).has_value());
    auto closed = dir.flush_and_close();
    ASSERT_TRUE(closed.has_value());
    ASSERT_TRUE(commit_roots(file, closed->root, std::nullopt, 1, false).has_value());

    auto reader = TableTreeReader::create(closed->root, file.pages, nullptr, ReadHint::Clean);
    ASSERT_TRUE(reader.has_value());
    // Names are listed in sorted order for each kind, whatever the order they were created in.
    EXPECT_EQ(reader->list_tables(TableType::Normal), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(reader->list_tables(TableType::Multimap), std::vector<std::string>{"m"});
    EXPECT_EQ(reader->verify_checksums(), true);

    // Every live page of the transaction, each once.
    std::vector<PageNumber> visited;
    ASSERT_TRUE(reader->visit_all_pages([&](PageNumber page) { visited.push_back(page); }).has_value());
    // The set equals the allocated pages, and the sizes match as well, so no page is visited
    // twice.
    EXPECT_EQ(std::unordered_set<PageNumber>(visited.begin(), visited.end()), closed->allocated_pages);
    EXPECT_EQ(visited.size(), closed->allocated_pages.size());

    // Damaged definitions, planted straight into a copy of the directory.
    auto plant = [&](std::string_view name, auto edit) {
        auto definition = reader->get_table_definition(name, TableType::Normal);
        EXPECT_TRUE(definition.has_value() && definition->has_value());
        TableDefinition changed = **definition;
        edit(changed);
        MutableTree directory(closed->root, table_tree_layout(), file.pages, nullptr,
                              std::make_shared<FreedPageList>(), std::make_shared<PageTracker>());
        EXPECT_TRUE(directory.insert(Str::to_bytes(name), changed.to_bytes()).has_value());
        auto root = finalize_checksums(directory);
        EXPECT_TRUE(root.has_value());
        auto damaged = TableTreeReader::create(*root, file.pages, nullptr, ReadHint::MaybeDirty);
        EXPECT_TRUE(damaged.has_value());
        return std::move(*damaged);
    };
    // Flipping one bit of the stored root checksum is enough to fail verification.
    auto wrong_checksum = plant("a", [](TableDefinition& d) { d.table_root->checksum.low ^= 1; });
    EXPECT_EQ(wrong_checksum.verify_checksums(), false);

    auto misaligned = plant("b", [](TableDefinition& d) { d.key_alignment = 2; });
    auto visit = misaligned.visit_all_pages([](PageNumber) {});
    ASSERT_FALSE(visit.has_value());
    // During the visit the type check on the planted definition fails, and the mismatch comes back
    // as corruption with the "Internal corruption: " prefix.
    EXPECT_EQ(visit.error(),
              StorageError::corrupted("Internal corruption: Current definition of u64 does not match stored "
                                      "definition (width=Some(8), alignment=2)"));
}

// Each block ends the process with the given text: an allocator state table that already exists,
// freed pages stored while a root update is pending, a second close, and a tracked directory
// dropped with pages still allocated.
TEST_F(TableTreeTest, BrokenInvariantsAreFatal) {
    EXPECT_FATAL(
        {
            auto dir = directory(std::nullopt, false);
            ASSERT_TRUE(dir.get_or_create_table(ALLOCATOR_STATE_TABLE, TableType::Normal,
                                                allocator_state_table_types()));
            (void)dir.save_allocator_state(ALLOCATOR_STATE_TABLE, 1, *freed);
        },
        "assertion failed: self.tree.get(&name)?.is_none()");
    EXPECT_FATAL(
        {
            auto dir = directory(std::nullopt, false);
            dir.stage_update_table_root("t", std::nullopt, 0);
            std::uint64_t pagination = 0;
            (void)dir.store_freed_pages(DATA_FREED_TABLE, *freed, 1, pagination, nullptr);
        },
        "assertion failed: self.pending_table_updates.is_empty()");
    EXPECT_FATAL(
        {
            auto dir = directory(std::nullopt, false);
            ASSERT_TRUE(dir.flush_and_close().has_value());
            (void)dir.flush_and_close();
        },
        "Page tracker is closed");
    // A transaction dropped without commit or abort, its pages still tracked.
    EXPECT_FATAL(
        {
            auto dir = directory(std::nullopt, true);
            fill(dir, "t", 0, 5);
        },
        "assertion failed: self.allocated_pages.lock().unwrap().is_empty()");
}

}  // namespace
}  // namespace tarvek::engine::test
