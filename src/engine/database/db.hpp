#pragma once

// The engine's front door.
//
//   DatabaseBuilder  the settings of an open (page size, cache budget, region
//                    size, repair callback) and create(), which opens or
//                    creates the file at a path under an exclusive lock.
//   Database         an open database: the ways into a read or a write
//                    transaction. Dropping it runs the closing commit, which
//                    saves the allocator state so that the next open need not
//                    repair, and closes the file.
//
// Opening loads the allocator state that the last commit saved for itself.
// When there is none (a crash, a commit that did not save it, a new file) the
// file is repaired: the commit slot to keep is checked tree by tree, falling
// back to the other slot when the newest one is damaged, and the allocators
// are rebuilt from every page reachable from the kept roots plus the pages the
// page-list tables still hold. The repair is committed before the open goes on.
//
// Every transaction must end before the Database that began it is dropped:
// the closing commit waits for the write slot.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/database/database_core.hpp"
#include "engine/database/transaction_pages.hpp"
#include "engine/database/transactions.hpp"
#include "engine/page_store/storage_backend.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/tree_header.hpp"

namespace tarvek::engine {

// Handed to the repair callback at each step of a repair: `progress` runs
// from 0.0 to 1.0; setting `aborted` stops the repair (the open then fails
// with RepairAborted, and the repair has written nothing).
struct RepairSession {
    double progress = 0.0;
    bool aborted = false;
};

using RepairCallback = std::function<void(RepairSession&)>;

class Database;

class DatabaseBuilder {
public:
    // The page store's default page size, cache budget and region size, and a
    // repair callback that does nothing.
    DatabaseBuilder();

    // The page size must be a power of two of at least 320 bytes, and a
    // region size a power of two (the open fails fatally otherwise).
    DatabaseBuilder& set_page_size(std::uint64_t bytes) noexcept;
    DatabaseBuilder& set_cache_size(std::uint64_t bytes) noexcept;
    DatabaseBuilder& set_region_size(std::optional<std::uint64_t> bytes) noexcept;
    DatabaseBuilder& set_repair_callback(RepairCallback callback);

    std::uint64_t page_size() const noexcept { return page_size_; }
    std::uint64_t cache_size() const noexcept { return cache_size_; }
    std::optional<std::uint64_t> region_size() const noexcept { return region_size_; }

    // Opens the database file at `path`, creating it when missing (never
    // truncating it). A lock held by any other opener, in this process or
    // another, fails with DatabaseAlreadyOpen.
    std::expected<Database, DatabaseError> create(const std::string& path) const;

    // Opens the database behind `storage` with these settings; an empty
    // store becomes a new database.
    std::expected<Database, DatabaseError> open(std::unique_ptr<StorageBackend> storage) const;

private:
    std::optional<std::uint64_t> region_size_;
    RepairCallback repair_callback_;
    std::uint64_t page_size_ = DEFAULT_PAGE_SIZE;
    std::uint64_t cache_size_ = DEFAULT_CACHE_SIZE;
};

// The roots a repair keeps.
struct RepairedRoots {
    std::optional<TreeHeader> data_root;
    std::optional<TreeHeader> system_root;
};

class Database {
public:
    static std::expected<Database, DatabaseError> open(std::unique_ptr<StorageBackend> storage,
                                                       std::uint64_t page_size,
                                                       std::optional<std::uint64_t> region_size,
                                                       std::uint64_t cache_size,
                                                       const RepairCallback& repair_callback);

    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) = delete;
    // Runs the closing commit and closes the file (see DatabaseCore).
    ~Database() = default;

    // Refused at once after an I/O failure or a close; otherwise waits while
    // another write transaction is live.
    std::expected<WriteTransaction, TransactionError> begin_write();
    std::expected<ReadTransaction, TransactionError> begin_read();

private:
    // Reaches the page store, the tracker and the repair steps.
    friend struct DatabaseTestPeer;

    explicit Database(std::unique_ptr<DatabaseCore> core) noexcept : core_(std::move(core)) {}

    // ---- repair (database/repair.cpp) ---------------------------------------

    // Keeps a commit slot whose trees verify and rebuilds the allocators from
    // it; clears the recovery flag on disk. Nothing is written before the
    // last progress report.
    static std::expected<RepairedRoots, DatabaseError> repair(TransactionPages& pages,
                                                              const RepairCallback& repair_callback);
    // Whether every page of the data and system trees of the latest commit
    // matches its recorded checksum. A page out of the file's range counts as
    // a mismatch; I/O errors are returned.
    static std::expected<bool, StorageError> verify_root_checksums(TransactionPages& pages);
    // Empties the allocators and marks every page reachable from the latest
    // roots and every page the page-list tables hold.
    static std::expected<void, StorageError> rebuild_allocators(TransactionPages& pages);
    // Marks every page listed in the page-list system table `table`.
    static std::expected<void, StorageError> mark_listed_pages_allocated(
        const std::optional<TreeHeader>& system_root, TransactionPages& pages, std::string_view table);

    std::unique_ptr<DatabaseCore> core_;
};

}  // namespace tarvek::engine
