#pragma once

// The record of which transactions of one open database are alive.
//
//   TransactionTracker  one writer at a time (a second waits for the slot),
//                       strictly increasing write ids, counted readers per
//                       committed id, and what commits need to decide which
//                       pages may be given back: the valid savepoints and the
//                       non-durable commits pinned until a durable one.
//   TransactionGuard    ties one transaction id to the tracker; shared by the
//                       transaction and every handle opened from it, and
//                       releases the registration when its last holder goes.
//   Savepoint           a savepoint's ids and data root; forgets itself in
//                       the tracker when dropped only if asked to.
//
// One mutex guards all state, and every operation holds it only for its own
// body. Registering a reader reads the latest committed id while holding it,
// so the lock order is: tracker, then page store.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/tree_header.hpp"

namespace tarvek::engine {

using TransactionId = std::uint64_t;
using SavepointNumber = std::uint64_t;

// "TransactionId(7)"
std::string transaction_id_debug(TransactionId id);

class Savepoint;

class TransactionTracker {
public:
    // Write transactions take ids from `last_transaction_id` + 1 on.
    explicit TransactionTracker(TransactionId last_transaction_id) noexcept
        : last_transaction_id_(last_transaction_id) {}
    TransactionTracker(const TransactionTracker&) = delete;
    TransactionTracker& operator=(const TransactionTracker&) = delete;

    // Waits for the write slot and takes the next id.
    TransactionId start_write_transaction();
    // Frees the write slot held by `id` and wakes one waiter.
    void end_write_transaction(TransactionId id);

    // Counts one reader of the latest committed id, which `latest_id` reads
    // (under the tracker lock). A poisoned tracker lock is LockPoisoned; a
    // failure of `latest_id` registers nothing.
    template <class LatestId>
    std::expected<TransactionId, StorageError> register_read_transaction(LatestId&& latest_id) {
        Lock lock(*this, true);
        if (lock.poisoned()) return std::unexpected(StorageError::lock_poisoned());
        std::expected<TransactionId, StorageError> id = latest_id();
        if (id) add_reader(*id);
        return id;
    }
    void deallocate_read_transaction(TransactionId id);

    void pin_for_non_durable_commit(TransactionId commit_id, TransactionId durable_id);
    void release_non_durable_pins();
    bool is_unprocessed_non_durable(TransactionId id);
    void mark_non_durable_processed(TransactionId id);
    std::optional<TransactionId> oldest_unprocessed_non_durable();

    std::optional<TransactionId> oldest_reader();
    // The oldest registered reader whose id is a non-durable commit.
    std::optional<TransactionId> oldest_reader_of_non_durable();

    // Sets the counter savepoint ids are drawn from; only while no savepoint
    // is valid.
    void restore_savepoint_counter(SavepointNumber next_id);
    void register_persistent_savepoint(const Savepoint& savepoint);
    void forget_savepoint(SavepointNumber savepoint_id, TransactionId transaction_id);
    void invalidate_savepoint_set(std::set<SavepointNumber> savepoint_ids);
    bool has_valid_savepoints();
    std::optional<std::pair<SavepointNumber, TransactionId>> first_valid_savepoint();

    // Set when a commit failed after it may have freed pages: the in-memory
    // allocators no longer match any committed state, so the database takes
    // no further write transaction (and no closing commit) until reopened.
    void refuse_commits() noexcept { commits_refused_.store(true, std::memory_order_release); }
    bool commits_refused() const noexcept { return commits_refused_.load(std::memory_order_acquire); }

    // Observers for tests and diagnostics.
    std::optional<TransactionId> live_writer();
    SavepointNumber next_savepoint_id();
    std::map<TransactionId, std::uint64_t> live_readers();
    std::map<SavepointNumber, TransactionId> valid_savepoints();

private:
    // The state lock. A guard that a failure unwinds through marks it
    // poisoned; taking a poisoned lock is fatal except where a caller asks
    // for the poisoned state (reader registration). Hand-rolled rather than a
    // PoisonableMutex because writers wait on a condition variable under it.
    class Lock {
    public:
        // A poisoned lock is fatal unless `poison_as_value` is set, in which
        // case poisoned() tells.
        explicit Lock(TransactionTracker& tracker, bool poison_as_value = false);
        Lock(Lock&&) = delete;
        ~Lock() {
            if (std::uncaught_exceptions() > unwinding_)
                tracker_->poisoned_.store(true, std::memory_order_release);
        }
        bool poisoned() const noexcept { return poisoned_; }
        std::unique_lock<std::mutex>& raw() noexcept { return lock_; }

    private:
        TransactionTracker* tracker_;
        std::unique_lock<std::mutex> lock_;
        int unwinding_;
        bool poisoned_ = false;
    };

    void add_reader(TransactionId id);
    void remove_reader(TransactionId id);

    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    std::atomic<bool> commits_refused_{false};
    std::condition_variable write_slot_free_;

    std::optional<TransactionId> live_writer_;
    TransactionId last_transaction_id_;
    std::map<TransactionId, std::uint64_t> live_readers_;
    SavepointNumber next_savepoint_id_ = 0;
    std::map<SavepointNumber, TransactionId> valid_savepoints_;
    std::unordered_map<TransactionId, TransactionId> non_durable_pins_;
    std::set<TransactionId> unprocessed_non_durable_;
};

// A transaction's registration. A write guard ends its write transaction and
// a read guard uncounts its reader when the last reference goes; a detached
// guard (open and repair read without registering) does nothing.
class TransactionGuard {
public:
    static std::shared_ptr<TransactionGuard> write(std::shared_ptr<TransactionTracker> tracker,
                                                   TransactionId id);
    static std::shared_ptr<TransactionGuard> read(std::shared_ptr<TransactionTracker> tracker,
                                                  TransactionId id);
    static std::shared_ptr<TransactionGuard> detached();

    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;
    ~TransactionGuard();

    const std::optional<TransactionId>& transaction_id() const noexcept { return transaction_id_; }
    bool is_write() const noexcept { return is_write_; }
    const std::shared_ptr<TransactionTracker>& tracker() const noexcept { return tracker_; }

private:
    TransactionGuard(std::shared_ptr<TransactionTracker> tracker, std::optional<TransactionId> id,
                     bool is_write)
        : tracker_(std::move(tracker)), transaction_id_(id), is_write_(is_write) {}

    std::shared_ptr<TransactionTracker> tracker_;
    std::optional<TransactionId> transaction_id_;
    bool is_write_;
};

using TransactionGuardRef = std::shared_ptr<TransactionGuard>;

// A savepoint: the committed state of `transaction_id` with its data root.
// Handles made from stored records keep the savepoint registered when they
// go; others forget it in the tracker.
class Savepoint {
public:
    Savepoint(SavepointNumber savepoint_id, TransactionId transaction_id, std::optional<TreeHeader> data_root,
              std::shared_ptr<TransactionTracker> tracker, bool release_on_drop) noexcept
        : savepoint_id_(savepoint_id),
          transaction_id_(transaction_id),
          data_root_(data_root),
          tracker_(std::move(tracker)),
          release_on_drop_(release_on_drop) {}
    Savepoint(Savepoint&& other) noexcept
        : savepoint_id_(other.savepoint_id_),
          transaction_id_(other.transaction_id_),
          data_root_(other.data_root_),
          tracker_(std::move(other.tracker_)),
          release_on_drop_(std::exchange(other.release_on_drop_, false)) {}
    Savepoint& operator=(Savepoint&&) = delete;
    ~Savepoint();

    SavepointNumber savepoint_id() const noexcept { return savepoint_id_; }
    TransactionId transaction_id() const noexcept { return transaction_id_; }
    const std::optional<TreeHeader>& data_root() const noexcept { return data_root_; }
    bool release_on_drop() const noexcept { return release_on_drop_; }

private:
    SavepointNumber savepoint_id_;
    TransactionId transaction_id_;
    std::optional<TreeHeader> data_root_;
    std::shared_ptr<TransactionTracker> tracker_;
    bool release_on_drop_;
};

}  // namespace tarvek::engine
