// Repair: choosing the commit slot to keep and rebuilding the allocators from
// what the kept roots reach.

#include <string>

#include "base/bytes.hpp"
#include "engine/db.hpp"
#include "engine/engine_keys.hpp"
#include "engine/tree_store/btree_iters.hpp"
#include "engine/tree_store/page_store/page_manager.hpp"
#include "engine/tree_store/page_store/page_number.hpp"
#include "engine/tree_store/table_tree.hpp"
#include "engine/tree_store/tree_layout.hpp"

namespace tarvek::engine {

namespace {

// Calls the callback with `progress`; an abort ends the repair.
std::expected<void, DatabaseError> report_progress(const RepairCallback& callback, double progress) {
    RepairSession session{progress, false};
    callback(session);
    if (session.aborted) return std::unexpected(DatabaseError(DatabaseError::RepairAborted{}));
    return {};
}

std::expected<bool, StorageError> verify_directory(const std::optional<TreeHeader>& root,
                                                   TransactionPages& pages) {
    auto directory = TableTreeReader::create(root, pages.tree_pages(), TransactionGuard::detached());
    if (!directory) return std::unexpected(std::move(directory.error()));
    return directory->verify_checksums();
}

std::expected<void, StorageError> mark_directory_pages(const std::optional<TreeHeader>& root,
                                                       TransactionPages& pages) {
    auto directory = TableTreeReader::create(root, pages.tree_pages(), TransactionGuard::detached());
    if (!directory) return std::unexpected(std::move(directory.error()));
    return directory->visit_all_pages([&pages](PageNumber page) { pages.mark_page_allocated(page); });
}

// Whether `page` lies inside the layout the header records. Page numbers
// read from a page list are checked before they reach the allocators.
bool in_layout(const DatabaseHeader& header, PageNumber page) {
    std::uint64_t region_pages = 0;
    if (page.region < header.num_full_regions) {
        region_pages = header.region_max_data_pages;
    } else if (page.region == header.num_full_regions) {
        region_pages = header.trailing_region_data_pages;
    }
    return page.page_order <= MAX_PAGE_ORDER &&
           ((std::uint64_t{page.page_index} + 1) << page.page_order) <= region_pages;
}

}  // namespace

std::expected<bool, StorageError> Database::verify_root_checksums(TransactionPages& pages) {
    // Damage that the walk reports as corruption (a page number outside the
    // file, a malformed node) is treated like a checksum mismatch: the slot
    // is not usable, and the other one may be. Returning the error instead
    // would end every open of a file whose latest commit was torn, although
    // the other slot still holds an intact older commit.
    auto as_mismatch = [](std::expected<bool, StorageError> verified) -> std::expected<bool, StorageError> {
        if (!verified && verified.error().is<StorageError::Corrupted>()) return false;
        return verified;
    };
    auto data = as_mismatch(verify_directory(pages.data_root(), pages));
    if (!data || !*data) return data;
    return as_mismatch(verify_directory(pages.system_root(), pages));
}

std::expected<void, StorageError> Database::mark_listed_pages_allocated(
    const std::optional<TreeHeader>& system_root, TransactionPages& pages, std::string_view table) {
    auto directory = TableTreeReader::create(system_root, pages.tree_pages(), TransactionGuard::detached());
    if (!directory) return std::unexpected(std::move(directory.error()));
    // A definition of another kind (a multimap among the system tables) is
    // damage like any other mismatch: reported as Corrupted, so a damaged
    // system directory ends the open with an error instead of the process.
    auto definition = directory->get_page_list_table(table);
    if (!definition) {
        if (definition.error().is<TableError::TableDoesNotExist>()) return {};
        if (definition.error().is<TableError::Storage>()) {
            return std::unexpected(std::move(definition.error()).into_storage_error(""));
        }
        return std::unexpected(StorageError::corrupted("Unable to open " + std::string(table)));
    }
    if (!*definition || !(*definition)->table_root) return {};

    const DatabaseHeader header = pages.manager()->header_snapshot();
    auto entries = RangeIter::new_full((*definition)->table_root->root,
                                       tree_layout_of<TransactionIdWithPagination, PageList>(),
                                       pages.tree_pages(), ReadHint::MaybeDirty);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (;;) {
        auto entry = entries->next();
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (!*entry) return {};
        const Bytes value = (*entry)->value();
        if (value.size() < PageList::kHeaderSize ||
            value.size() < PageList::value_size(load_u16(value.data()))) {
            return std::unexpected(
                StorageError::corrupted("Page list in " + std::string(table) + " is truncated"));
        }
        const PageList list(value);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const PageNumber page = list.at(i);
            if (!in_layout(header, page)) {
                return std::unexpected(StorageError::corrupted("Page " + page.to_string() + " listed in " +
                                                               std::string(table) + " is out of range"));
            }
            pages.mark_page_allocated(page);
        }
    }
}

std::expected<void, StorageError> Database::rebuild_allocators(TransactionPages& pages) {
    if (auto reset = pages.reset_allocators(); !reset) return reset;
    if (auto data = mark_directory_pages(pages.data_root(), pages); !data) return data;
    const std::optional<TreeHeader> system_root = pages.system_root();
    if (auto system = mark_directory_pages(system_root, pages); !system) return system;
    if (auto listed = mark_listed_pages_allocated(system_root, pages, DATA_FREED_TABLE); !listed)
        return listed;
    return mark_listed_pages_allocated(system_root, pages, SYSTEM_FREED_TABLE);
}

std::expected<RepairedRoots, DatabaseError> Database::repair(TransactionPages& pages,
                                                             const RepairCallback& repair_callback) {
    auto verified = verify_root_checksums(pages);
    if (!verified) return std::unexpected(DatabaseError(std::move(verified.error())));
    if (!*verified) {
        // A two-phase commit made its pages durable before its slot: a
        // damaged primary is not a torn commit, and the other slot is older
        // than what was acknowledged.
        if (pages.used_two_phase_commit()) {
            return std::unexpected(
                DatabaseError(StorageError::corrupted("Primary is corrupted despite 2-phase commit")));
        }
        if (auto r = report_progress(repair_callback, 0.3); !r) return std::unexpected(std::move(r.error()));
        pages.manager()->swap_primary_slot();
        // Nothing read from the abandoned slot's trees may serve the kept one.
        pages.manager()->clear_read_cache();
        auto again = verify_root_checksums(pages);
        if (!again) return std::unexpected(DatabaseError(std::move(again.error())));
        if (!*again) {
            return std::unexpected(
                DatabaseError(StorageError::corrupted("Failed to repair database. All roots are corrupted")));
        }
    }

    if (auto r = report_progress(repair_callback, 0.6); !r) return std::unexpected(std::move(r.error()));
    if (auto reset = pages.reset_allocators(); !reset)
        return std::unexpected(DatabaseError(std::move(reset.error())));
    const RepairedRoots roots{pages.data_root(), pages.system_root()};
    if (auto data = mark_directory_pages(roots.data_root, pages); !data) {
        return std::unexpected(DatabaseError(std::move(data.error())));
    }
    if (auto r = report_progress(repair_callback, 0.9); !r) return std::unexpected(std::move(r.error()));
    if (auto system = mark_directory_pages(roots.system_root, pages); !system) {
        return std::unexpected(DatabaseError(std::move(system.error())));
    }
    // Pages that earlier commits released but that readers or the other slot
    // may still use: handing them out again would overwrite them.
    for (std::string_view table : {DATA_FREED_TABLE, SYSTEM_FREED_TABLE}) {
        if (auto listed = mark_listed_pages_allocated(roots.system_root, pages, table); !listed) {
            return std::unexpected(DatabaseError(std::move(listed.error())));
        }
    }
    if (auto cleared = pages.clear_recovery_flag(); !cleared) {
        return std::unexpected(DatabaseError(std::move(cleared.error())));
    }
    pages.manager()->clear_read_cache();
    return roots;
}

}  // namespace tarvek::engine
