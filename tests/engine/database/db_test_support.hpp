#pragma once

// Helpers for the database tests: opening over an in-memory disk with the
// repair progress recorded, a small table model (u64 keys, byte-string
// values) to write and read back, and access to a stored file's pages.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/database/db.hpp"
#include "engine/database/table.hpp"
#include "engine/page_store/header.hpp"
#include "engine/page_store/page_manager.hpp"
#include "engine/tree_store/table_tree.hpp"
#include "support/engine/database_test_peer.hpp"
#include "support/engine/fault_backend.hpp"
#include "support/engine/memory_allocator_state_table.hpp"

namespace tarvek::engine::test {

using Rows = std::map<std::uint64_t, std::string>;
using Tables = std::map<std::string, Rows>;
using RowTable = Table<U64, ByteStr>;

inline constexpr std::uint64_t kDbPageSize = 512;

inline std::vector<std::uint8_t> to_bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Opens the database on `disk`, recording each repair progress report (and
// aborting at `abort_at`, when given).
struct Opener {
    std::vector<double> progress;
    std::optional<double> abort_at;
    std::uint64_t page_size = kDbPageSize;
    std::uint64_t cache_size = 64 * kDbPageSize;
    std::optional<std::uint64_t> region_size;

    std::expected<Database, DatabaseError> open(const std::shared_ptr<FaultDisk>& disk) {
        progress.clear();
        DatabaseBuilder builder;
        builder.set_page_size(page_size)
            .set_cache_size(cache_size)
            .set_region_size(region_size)
            .set_repair_callback([this](RepairSession& s) {
                progress.push_back(s.progress);
                if (abort_at && *abort_at == s.progress) s.aborted = true;
            });
        return builder.open(disk->backend());
    }
};

// Inserts every row of `tables` (creating the tables where missing).
inline void write_rows(WriteTransaction& txn, const Tables& tables) {
    for (const auto& [name, rows] : tables) {
        auto table = txn.open_table<U64, ByteStr>(name);
        ASSERT_TRUE(table.has_value()) << table.error().debug();
        for (const auto& [key, value] : rows) {
            const auto bytes = to_bytes(value);
            ASSERT_TRUE(table->insert(key, bytes).has_value());
        }
    }
}

// The rows of `name` as the latest commit holds them; nullopt when the
// table does not exist.
inline std::optional<Rows> read_rows(Database& db, const std::string& name) {
    auto txn = db.begin_read();
    EXPECT_TRUE(txn.has_value()) << txn.error().debug();
    if (!txn) return std::nullopt;
    auto table = txn->open_table<U64, ByteStr>(name);
    if (!table) {
        EXPECT_TRUE(table.error().is<TableError::TableDoesNotExist>()) << table.error().debug();
        return std::nullopt;
    }
    auto iter = table->iter();
    EXPECT_TRUE(iter.has_value());
    if (!iter) return std::nullopt;
    Rows rows;
    for (;;) {
        auto entry = iter->next();
        EXPECT_TRUE(entry.has_value()) << entry.error().debug();
        if (!entry || !*entry) break;
        const auto value = (*entry)->second.value();
        rows.emplace((*entry)->first.value(), std::string(value.begin(), value.end()));
    }
    return rows;
}

inline std::expected<void, CommitError> commit_rows(Database& db, const Tables& tables,
                                                    bool two_phase = false) {
    auto txn = db.begin_write();
    EXPECT_TRUE(txn.has_value()) << txn.error().debug();
    write_rows(*txn, tables);
    txn->set_two_phase_commit(two_phase);
    return std::move(*txn).commit();
}

// The allocators of the open file, as the closing commit would save them.
inline MemoryAllocatorStateTable::Entries allocator_dump(TransactionPages& pages) {
    MemoryAllocatorStateTable table;
    auto regions = pages.manager()->reserve_allocator_state(table, 0);
    EXPECT_TRUE(regions.has_value());
    if (!regions) return {};
    auto saved = pages.manager()->try_save_allocator_state(table, *regions);
    EXPECT_TRUE(saved.has_value() && *saved);
    return table.entries();
}

// The file offset of `page` in a stored image.
inline std::uint64_t page_offset(const std::vector<std::uint8_t>& image, PageNumber page) {
    auto header = DatabaseHeader::from_bytes(image);
    EXPECT_TRUE(header.has_value());
    return header->first.layout().page_run_offset(page.region, page.page_index, page.page_order);
}

// The commit slots as stored in an image: (primary, secondary).
inline std::pair<CommitSlot, CommitSlot> stored_slots(const std::vector<std::uint8_t>& image) {
    auto header = DatabaseHeader::from_bytes(image);
    EXPECT_TRUE(header.has_value());
    return {header->first.primary(), header->first.secondary()};
}

// The root page of the user table `name` in the latest commit.
inline std::optional<PageNumber> table_root_page(Database& db, std::string_view name) {
    auto directory =
        TableTreeReader::create(DatabaseTestPeer::pages(db)->data_root(),
                                DatabaseTestPeer::pages(db)->tree_pages(), TransactionGuard::detached());
    EXPECT_TRUE(directory.has_value());
    if (!directory) return std::nullopt;
    auto definition = directory->get_table_definition(name, TableType::Normal);
    EXPECT_TRUE(definition.has_value() && *definition && (*definition)->table_root);
    if (!definition || !*definition || !(*definition)->table_root) return std::nullopt;
    return (*definition)->table_root->root;
}

}  // namespace tarvek::engine::test
