#pragma once

// The page manager as the transaction layer uses it: the latest roots and
// ids, the frees that commits run, the two kinds of commit and the failure
// flags, next to the page-store views the B-tree code and the system tables
// take. Transaction code reaches the page manager only through this class.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "engine/page_store/allocator_state_table.hpp"
#include "engine/page_store/page_manager_sizing.hpp"
#include "engine/page_store/storage_backend.hpp"
#include "engine/tree_store/page_manager_pages.hpp"
#include "engine/tree_store/system_table_pages.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/page_number.hpp"
#include "engine/vocabulary/tree_header.hpp"

namespace tarvek::engine {

class PageManager;

class TransactionPages {
public:
    explicit TransactionPages(std::shared_ptr<PageManager> manager);
    // Opens (initialising an empty file) the database behind `backend`.
    static std::expected<std::shared_ptr<TransactionPages>, DatabaseError> open(
        std::unique_ptr<StorageBackend> backend, std::uint64_t page_size,
        std::optional<std::uint64_t> region_size, std::uint64_t cache_size);

    const std::shared_ptr<PageManager>& manager() const noexcept { return manager_; }
    // The page store of the B-tree code and of the system tables.
    const std::shared_ptr<PageManagerPages>& tree_pages() const noexcept { return tree_pages_; }
    const std::shared_ptr<SystemTablePages>& system_pages() const noexcept { return system_pages_; }

    std::optional<TreeHeader> data_root() const;
    std::optional<TreeHeader> system_root() const;
    std::expected<std::uint64_t, StorageError> latest_transaction_id() const;
    std::expected<std::uint64_t, StorageError> last_durable_transaction_id() const;
    bool used_two_phase_commit() const;

    // Frees a run now, outside any tree's record of allocated pages.
    void free(PageNumber page);
    bool free_if_unpersisted(PageNumber page);
    bool unpersisted(PageNumber page) const;
    std::expected<void, StorageError> release_uncommitted_pages();

    std::expected<void, StorageError> durable_commit(std::optional<TreeHeader> data_root,
                                                     std::optional<TreeHeader> system_root,
                                                     std::uint64_t transaction_id, bool two_phase,
                                                     ShrinkPolicy shrink);
    std::expected<void, StorageError> non_durable_commit(std::optional<TreeHeader> data_root,
                                                         std::optional<TreeHeader> system_root,
                                                         std::uint64_t transaction_id);

    // Opening a database: the saved allocator state, the recovery flag.
    std::expected<bool, StorageError> is_valid_allocator_state(const AllocatorStateReader& table) const;
    std::expected<void, StorageError> load_allocator_state(const AllocatorStateReader& table);
    std::expected<void, StorageError> begin_writable();
    // Rebuilding the allocators from what the file reaches.
    std::expected<void, StorageError> reset_allocators();
    void mark_page_allocated(PageNumber page);
    std::expected<void, StorageError> clear_recovery_flag();
    std::expected<void, StorageError> close();

    // A file operation of a commit or a growth failed: no further commit.
    bool needs_recovery() const noexcept;
    // The sticky failure of the file (an I/O error, or closed).
    bool io_failed() const noexcept;
    bool closed() const noexcept;

private:
    std::shared_ptr<PageManager> manager_;
    std::shared_ptr<PageManagerPages> tree_pages_;
    std::shared_ptr<SystemTablePages> system_pages_;
};

}  // namespace tarvek::engine
