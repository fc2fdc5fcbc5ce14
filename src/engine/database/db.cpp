/*
 * Turns DatabaseBuilder settings into an open Database: create() opens or creates the file, wraps
 * it in a FileBackend and passes it to open(), which hands DatabaseCore::open a rebuild step that
 * runs the repair. The core reports any rebuild failure as one corruption error, so the repair's
 * real error is kept aside and returned in its place. The transaction entry points just forward to
 * the core.
 */
#include "engine/database/db.hpp"

#include <utility>

#include "engine/page_store/file_backend.hpp"
#include "platform/file.hpp"

namespace tarvek::engine {

// A no-op default, so the rebuild step can always call the callback.
DatabaseBuilder::DatabaseBuilder() : repair_callback_([](RepairSession&) {}) {}

DatabaseBuilder& DatabaseBuilder::set_page_size(std::uint64_t bytes) noexcept {
    page_size_ = bytes;
    return *this;
}

DatabaseBuilder& DatabaseBuilder::set_cache_size(std::uint64_t bytes) noexcept {
    cache_size_ = bytes;
    return *this;
}

DatabaseBuilder& DatabaseBuilder::set_region_size(std::optional<std::uint64_t> bytes) noexcept {
    region_size_ = bytes;
    return *this;
}

DatabaseBuilder& DatabaseBuilder::set_repair_callback(RepairCallback callback) {
    // Calling an empty std::function throws, so an empty callback is swapped for the same no-op.
    repair_callback_ = callback ? std::move(callback) : RepairCallback([](RepairSession&) {});
    return *this;
}

std::expected<Database, DatabaseError> DatabaseBuilder::create(const std::string& path) const {
    auto file = platform::File::open_or_create(path);
    if (!file) return std::unexpected(DatabaseError(StorageError::io(std::move(file.error()))));
    auto backend = FileBackend::create(std::move(*file));
    if (!backend) return std::unexpected(std::move(backend.error()));
    return open(std::make_unique<FileBackend>(std::move(*backend)));
}

std::expected<Database, DatabaseError> DatabaseBuilder::open(std::unique_ptr<StorageBackend> storage) const {
    return Database::open(std::move(storage), page_size_, region_size_, cache_size_, repair_callback_);
}

std::expected<Database, DatabaseError> Database::open(std::unique_ptr<StorageBackend> storage,
                                                      std::uint64_t page_size,
                                                      std::optional<std::uint64_t> region_size,
                                                      std::uint64_t cache_size,
                                                      const RepairCallback& repair_callback) {
    // The core reports a failed rebuild as a storage error; a repair fails
    // with any database error (an abort among them), kept here.
    std::optional<DatabaseError> repair_failure;
    auto rebuild = [&](TransactionPages& pages) -> std::expected<void, StorageError> {
        // The callback sees progress 0.0 before any repair work, so aborting here stops the open
        // before repair() runs.
        RepairSession session{0.0, false};
        repair_callback(session);
        if (session.aborted) {
            repair_failure.emplace(DatabaseError::RepairAborted{});
        } else if (auto repaired = repair(pages, repair_callback); !repaired) {
            repair_failure.emplace(std::move(repaired.error()));
        } else {
            return {};
        }
        // Both failure branches end here; the storage error only makes the core fail, while
        // repair_failure keeps the cause.
        return std::unexpected(StorageError::corrupted("Database repair failed"));
    };
    const DatabaseCore::Options options{page_size, region_size, cache_size};
    auto core = DatabaseCore::open(std::move(storage), options, rebuild);
    if (!core) {
        // A set repair_failure wins, so an abort reaches the caller as RepairAborted rather than
        // as the generic corruption error.
        if (repair_failure) return std::unexpected(std::move(*repair_failure));
        return std::unexpected(std::move(core.error()));
    }
    return Database(std::move(*core));
}

std::expected<WriteTransaction, TransactionError> Database::begin_write() {
    return core_->begin_write();
}

std::expected<ReadTransaction, TransactionError> Database::begin_read() {
    return core_->begin_read();
}

}  // namespace tarvek::engine
