#pragma once

// What tests reach behind the engine's public classes: the page store and the
// transaction tracker of an open Database, the repair steps, and the shared
// state of a write transaction. The classes name this struct a friend and
// keep all of it out of their public interface.

#include <expected>
#include <memory>

#include "engine/database/db.hpp"
#include "engine/database/transactions.hpp"

namespace tarvek::engine {

struct DatabaseTestPeer {
    static const std::shared_ptr<TransactionPages>& pages(const Database& db) { return db.core_->pages(); }
    static const std::shared_ptr<TransactionTracker>& tracker(const Database& db) {
        return db.core_->tracker();
    }

    static std::expected<bool, StorageError> verify_root_checksums(TransactionPages& pages) {
        return Database::verify_root_checksums(pages);
    }
    static std::expected<void, StorageError> rebuild_allocators(TransactionPages& pages) {
        return Database::rebuild_allocators(pages);
    }

    static const std::shared_ptr<detail::WriteState>& state(const WriteTransaction& transaction) {
        return transaction.state_;
    }
};

}  // namespace tarvek::engine
