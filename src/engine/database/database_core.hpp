#pragma once

// The smallest open database the transactions need: the page manager (behind
// TransactionPages) and the transaction tracker, the ways into a read or a
// write transaction, and the closing commit.
//
// Opening loads the allocator state the last commit saved for itself; when
// there is none, the caller's `rebuild` derives the allocators from what the
// file reaches (a new file has nothing to rebuild), and the result is
// committed. The stored savepoints are then registered with the tracker.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "engine/database/transaction_pages.hpp"
#include "engine/database/transaction_tracker.hpp"
#include "engine/database/transactions.hpp"
#include "engine/page_store/page_manager_sizing.hpp"
#include "engine/page_store/storage_backend.hpp"
#include "engine/vocabulary/error.hpp"

namespace tarvek::engine {

class DatabaseCore {
public:
    // Rebuilds the allocators of a file whose saved state cannot be used;
    // leaves the recovery flag clear on disk.
    using Rebuild = std::function<std::expected<void, StorageError>(TransactionPages& pages)>;

    struct Options {
        std::uint64_t page_size = DEFAULT_PAGE_SIZE;
        std::optional<std::uint64_t> region_size;
        std::uint64_t cache_size = DEFAULT_CACHE_SIZE;
    };

    static std::expected<std::unique_ptr<DatabaseCore>, DatabaseError> open(
        std::unique_ptr<StorageBackend> backend, const Options& options, const Rebuild& rebuild = {});
    DatabaseCore(const DatabaseCore&) = delete;
    DatabaseCore& operator=(const DatabaseCore&) = delete;
    // Runs shutdown(); a fatal assertion in it ends the shutdown quietly.
    ~DatabaseCore();

    // Waits for the write slot; refused at once after an I/O failure, after
    // close, and after a commit that failed.
    std::expected<WriteTransaction, TransactionError> begin_write();
    std::expected<ReadTransaction, TransactionError> begin_read();

    // The closing commit (it saves the allocator state, so the next open need
    // not rebuild), then the close. Skipped while a failure unwinds and after
    // any failure that leaves the file to be repaired. Runs once.
    void shutdown();

    const std::shared_ptr<TransactionPages>& pages() const noexcept { return pages_; }
    const std::shared_ptr<TransactionTracker>& tracker() const noexcept { return tracker_; }

private:
    DatabaseCore(std::shared_ptr<TransactionPages> pages, std::shared_ptr<TransactionTracker> tracker)
        : pages_(std::move(pages)), tracker_(std::move(tracker)) {}

    std::expected<void, StorageError> restore_savepoints();

    std::shared_ptr<TransactionPages> pages_;
    std::shared_ptr<TransactionTracker> tracker_;
    bool shut_down_ = false;
};

}  // namespace tarvek::engine
