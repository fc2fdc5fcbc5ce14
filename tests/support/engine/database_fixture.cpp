/*
 * Rebuilds a database's allocators from scratch by marking every page its latest commit reaches,
 * so they can be compared against the allocator state an open database holds. rebuild_allocators
 * is also the repair step that open_database hands to DatabaseCore::open. Both snapshot functions
 * serialise allocator state into an in-memory table and keep it as a byte-keyed map, so two
 * snapshots compare directly with ==. for_each_listed is the shared walk over a page-list table.
 * It is used both to mark freed pages and to read page lists out for tests.
 */
#include "support/engine/database_fixture.hpp"

#include <gtest/gtest.h>

#include "engine/page_store/page_manager.hpp"
#include "support/engine/memory_allocator_state_table.hpp"

namespace tarvek::engine::test {

namespace {

// Calls `each` with every page listed in the page-list table `name` of the
// system directory `system`.
template <class Each>
std::expected<void, StorageError> for_each_listed(TransactionPages& pages, const TableTreeReader& system,
                                                  std::string_view name, Each&& each) {
    auto definition = system.get_page_list_table(name);
    if (!definition) return std::unexpected(std::move(definition.error()).into_storage_error("test"));
    // A missing table, or one without a root, counts as an empty list rather than an error.
    if (!*definition || !(*definition)->table_root) return {};
    const auto layout = tree_layout_of<TransactionIdWithPagination, PageList>();
    auto range = RangeIter::new_full((*definition)->table_root->root, layout, pages.tree_pages(),
                                     ReadHint::MaybeDirty);
    if (!range) return std::unexpected(std::move(range.error()));
    // Walks every entry of the table until next() reports the end. Each page of an entry's
    // PageList goes to `each` along with the entry's key, so a list of 3 pages gives 3 calls.
    for (;;) {
        auto entry = range->next();
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (!*entry) return {};
        const auto key = TransactionIdWithPagination::from_bytes((*entry)->key());
        const PageList list((*entry)->value());
        for (std::size_t i = 0; i < list.size(); ++i) each(key, list.at(i));
    }
}

}  // namespace

std::expected<void, StorageError> rebuild_allocators(TransactionPages& pages) {
    // Resetting first means that only pages marked below count as allocated; anything the commit
    // no longer reaches ends up free.
    if (auto r = pages.reset_allocators(); !r) return r;
    const auto mark = [&](PageNumber page) { pages.mark_page_allocated(page); };
    // Both directories, data and system, are walked, and every page visit_all_pages reports is
    // marked.
    for (const auto& root : {pages.data_root(), pages.system_root()}) {
        auto directory = TableTreeReader::create(root, pages.tree_pages(), TransactionGuard::detached());
        if (!directory) return std::unexpected(std::move(directory.error()));
        if (auto r = directory->visit_all_pages(mark); !r) return r;
    }
    auto system =
        TableTreeReader::create(pages.system_root(), pages.tree_pages(), TransactionGuard::detached());
    if (!system) return std::unexpected(std::move(system.error()));
    // Pages listed in the freed tables are still held until their later release. They must stay
    // allocated too, or the rebuilt allocators would hand them out again.
    for (std::string_view name : {DATA_FREED_TABLE, SYSTEM_FREED_TABLE}) {
        if (auto r = for_each_listed(pages, *system, name, [&](auto, PageNumber page) { mark(page); }); !r)
            return r;
    }
    // This is reached only when every step succeeded; an error above returns early without
    // clearing the recovery flag.
    return pages.clear_recovery_flag();
}

std::unique_ptr<DatabaseCore> open_database(const std::shared_ptr<FaultDisk>& disk) {
    // rebuild_allocators is passed as the repair step that DatabaseCore::open may run when the
    // saved state is unusable.
    auto opened = DatabaseCore::open(
        disk->backend(), DatabaseCore::Options{kTestPageSize, std::nullopt, 1 << 22}, rebuild_allocators);
    // EXPECT rather than ASSERT: the failure is recorded, and the caller gets nullptr to check.
    EXPECT_TRUE(opened.has_value()) << opened.error().debug();
    return opened ? std::move(*opened) : nullptr;
}

AllocatorSnapshot allocator_snapshot(TransactionPages& pages) {
    MemoryAllocatorStateTable table;
    // Reserves regions in a throwaway in-memory table, then saves into it with the reserved count,
    // or 0 if the reservation failed. A save that returns false also fails the test.
    auto regions = pages.manager()->reserve_allocator_state(table, 0);
    EXPECT_TRUE(regions.has_value());
    auto saved = pages.manager()->try_save_allocator_state(table, regions ? *regions : 0);
    EXPECT_TRUE(saved.has_value() && *saved);
    AllocatorSnapshot snapshot;
    for (const auto& [key, value] : table.entries()) {
        // Entries keyed by a transaction id are left out, so snapshots of a live database and a
        // rebuilt one can match whatever that entry holds.
        if (key.kind == AllocatorStateKey::Kind::TransactionId) continue;
        const auto bytes = key.to_bytes();
        snapshot.emplace(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), value);
    }
    return snapshot;
}

AllocatorSnapshot rebuilt_allocator_snapshot(const FaultDisk& disk) {
    // Works on a copy of the image, so the original disk's calls, counters and change log stay as
    // they were. The copy starts with no pending changes, as if everything had been synced.
    auto copy = FaultDisk::create(disk.image());
    auto pages = TransactionPages::open(copy->backend(), kTestPageSize, std::nullopt, 1 << 22);
    EXPECT_TRUE(pages.has_value()) << pages.error().debug();
    if (!pages) return {};
    // A failed rebuild still goes on to be snapshotted; the test is already marked failed.
    auto rebuilt = rebuild_allocators(**pages);
    EXPECT_TRUE(rebuilt.has_value()) << rebuilt.error().debug();
    return allocator_snapshot(**pages);
}

PageLists read_page_lists(TransactionPages& pages, std::string_view table) {
    PageLists lists;
    auto system =
        TableTreeReader::create(pages.system_root(), pages.tree_pages(), TransactionGuard::detached());
    EXPECT_TRUE(system.has_value());
    if (!system) return lists;
    auto read =
        for_each_listed(pages, *system, table, [&](const TransactionIdWithPagination& key, PageNumber page) {
            // Pages under the same (transaction id, pagination) key are appended in the order the
            // walk yields them.
            lists[{key.transaction_id, key.pagination_id}].push_back(page);
        });
    EXPECT_TRUE(read.has_value());
    return lists;
}

}  // namespace tarvek::engine::test
