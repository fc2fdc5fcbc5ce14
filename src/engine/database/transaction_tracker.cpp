/*
 * Implements the tracker, where each operation holds the state lock through Lock for its own body.
 * Lock records how many exceptions are in flight when it is taken, so a failure that unwinds
 * through it marks the tracker poisoned. Read transactions, non-durable pins and persistent
 * savepoints all add to the per-id reader counts in live_readers_, and each count must be removed
 * exactly once through remove_reader. A single write slot is handed out by start_write_transaction
 * and freed, with one waiter woken, by end_write_transaction. The TransactionGuard and Savepoint
 * destructors call back into the tracker to undo their registrations.
 */
#include "engine/database/transaction_tracker.hpp"

#include <exception>
#include <string>

#include "base/fatal.hpp"
#include "base/poisonable_mutex.hpp"

namespace tarvek::engine {

std::string transaction_id_debug(TransactionId id) {
    return "TransactionId(" + std::to_string(id) + ")";
}

TransactionTracker::Lock::Lock(TransactionTracker& tracker, bool poison_as_value)
    : tracker_(&tracker), lock_(tracker.mutex_), unwinding_(std::uncaught_exceptions()) {
    poisoned_ = tracker.poisoned_.load(std::memory_order_acquire);
    if (poisoned_ && !poison_as_value) {
        // Thrown from the constructor: the member lock is released, and the
        // destructor (which would poison again) does not run.
        fatal(POISONED_LOCK_TEXT);
    }
}

void TransactionTracker::add_reader(TransactionId id) {
    // operator[] starts a missing id at zero, so the first reader of an id leaves a count of 1.
    ++live_readers_[id];
}

void TransactionTracker::remove_reader(TransactionId id) {
    auto it = live_readers_.find(id);
    fatal_unless(it != live_readers_.end(), "assertion failed: a released reader is registered");
    // For example, two readers of id 5 give a count of 2. The first removal leaves 1, and the
    // second erases the entry, so oldest_reader no longer reports 5.
    if (--it->second == 0) live_readers_.erase(it);
}

TransactionId TransactionTracker::start_write_transaction() {
    Lock lock(*this);
    // Waiting in a loop covers spurious wake-ups and a woken thread that finds the slot taken
    // again. After every wake the poison flag is checked again, because a failure in another
    // holder may have poisoned the state.
    while (live_writer_.has_value()) {
        write_slot_free_.wait(lock.raw());
        fatal_unless(!poisoned_.load(std::memory_order_acquire), POISONED_LOCK_TEXT);
    }
    // Ids only grow. If the last id is 7, this writer gets 8 and keeps the slot until
    // end_write_transaction(8).
    last_transaction_id_ += 1;
    live_writer_ = last_transaction_id_;
    return last_transaction_id_;
}

void TransactionTracker::end_write_transaction(TransactionId id) {
    Lock lock(*this);
    fatal_unless(live_writer_.has_value(), "assertion failed: a write transaction is live");
    fatal_unless(*live_writer_ == id, "assertion failed: the ending write transaction holds the write slot");
    live_writer_.reset();
    write_slot_free_.notify_one();
}

void TransactionTracker::deallocate_read_transaction(TransactionId id) {
    Lock lock(*this);
    remove_reader(id);
}

void TransactionTracker::pin_for_non_durable_commit(TransactionId commit_id, TransactionId durable_id) {
    Lock lock(*this);
    // The durable id is counted as one more reader, so its state stays pinned. The map records
    // which durable id each commit pinned, so that release_non_durable_pins can uncount it.
    add_reader(durable_id);
    non_durable_pins_.insert_or_assign(commit_id, durable_id);
    unprocessed_non_durable_.insert(commit_id);
}

void TransactionTracker::release_non_durable_pins() {
    Lock lock(*this);
    // The map is emptied before the loop, so a later call finds nothing and uncounts no pin twice.
    auto pins = std::exchange(non_durable_pins_, {});
    for (const auto& [commit_id, durable_id] : pins) remove_reader(durable_id);
}

bool TransactionTracker::is_unprocessed_non_durable(TransactionId id) {
    Lock lock(*this);
    return unprocessed_non_durable_.contains(id);
}

void TransactionTracker::mark_non_durable_processed(TransactionId id) {
    Lock lock(*this);
    unprocessed_non_durable_.erase(id);
}

std::optional<TransactionId> TransactionTracker::oldest_unprocessed_non_durable() {
    Lock lock(*this);
    if (unprocessed_non_durable_.empty()) return std::nullopt;
    // std::set keeps ids in ascending order, so begin() gives the lowest, and oldest, unprocessed
    // commit.
    return *unprocessed_non_durable_.begin();
}

std::optional<TransactionId> TransactionTracker::oldest_reader() {
    Lock lock(*this);
    if (live_readers_.empty()) return std::nullopt;
    return live_readers_.begin()->first;
}

std::optional<TransactionId> TransactionTracker::oldest_reader_of_non_durable() {
    Lock lock(*this);
    // Scans readers from the lowest id upward and returns the first id that is also a pinned
    // non-durable commit. The cost grows with the number of live readers.
    for (const auto& [id, count] : live_readers_) {
        if (non_durable_pins_.contains(id)) return id;
    }
    return std::nullopt;
}

void TransactionTracker::restore_savepoint_counter(SavepointNumber next_id) {
    Lock lock(*this);
    // Fatal if any savepoint is still valid; the counter may only be replaced when none is.
    fatal_unless(valid_savepoints_.empty(), "assertion failed: state.valid_savepoints.is_empty()");
    next_savepoint_id_ = next_id;
}

void TransactionTracker::register_persistent_savepoint(const Savepoint& savepoint) {
    Lock lock(*this);
    // Each registered savepoint adds one reader count for its transaction id, and forget_savepoint
    // removes that count.
    add_reader(savepoint.transaction_id());
    valid_savepoints_.insert_or_assign(savepoint.savepoint_id(), savepoint.transaction_id());
}

void TransactionTracker::forget_savepoint(SavepointNumber savepoint_id, TransactionId transaction_id) {
    {
        // The savepoint is removed and the lock is released before it is taken again for the
        // reader count, so another tracker call may run in between.
        Lock lock(*this);
        valid_savepoints_.erase(savepoint_id);
    }
    Lock lock(*this);
    remove_reader(transaction_id);
}

void TransactionTracker::invalidate_savepoint_set(std::set<SavepointNumber> savepoint_ids) {
    Lock lock(*this);
    // Only the valid-savepoint entries are dropped; the reader counts these savepoints added stay
    // as they are.
    for (SavepointNumber id : savepoint_ids) valid_savepoints_.erase(id);
}

bool TransactionTracker::has_valid_savepoints() {
    Lock lock(*this);
    return !valid_savepoints_.empty();
}

std::optional<std::pair<SavepointNumber, TransactionId>> TransactionTracker::first_valid_savepoint() {
    Lock lock(*this);
    if (valid_savepoints_.empty()) return std::nullopt;
    return *valid_savepoints_.begin();
}

std::optional<TransactionId> TransactionTracker::live_writer() {
    Lock lock(*this);
    return live_writer_;
}

SavepointNumber TransactionTracker::next_savepoint_id() {
    Lock lock(*this);
    return next_savepoint_id_;
}

std::map<TransactionId, std::uint64_t> TransactionTracker::live_readers() {
    // A copy is made under the lock, so the caller sees one consistent snapshot even though the
    // state keeps changing afterwards.
    Lock lock(*this);
    return live_readers_;
}

std::map<SavepointNumber, TransactionId> TransactionTracker::valid_savepoints() {
    Lock lock(*this);
    return valid_savepoints_;
}

std::shared_ptr<TransactionGuard> TransactionGuard::write(std::shared_ptr<TransactionTracker> tracker,
                                                          TransactionId id) {
    // The constructor is private, so make_shared cannot reach it and the guard is created with
    // new.
    return std::shared_ptr<TransactionGuard>(new TransactionGuard(std::move(tracker), id, true));
}

std::shared_ptr<TransactionGuard> TransactionGuard::read(std::shared_ptr<TransactionTracker> tracker,
                                                         TransactionId id) {
    return std::shared_ptr<TransactionGuard>(new TransactionGuard(std::move(tracker), id, false));
}

std::shared_ptr<TransactionGuard> TransactionGuard::detached() {
    // With no tracker and no id, the destructor of a detached guard returns at once and touches
    // nothing.
    return std::shared_ptr<TransactionGuard>(new TransactionGuard(nullptr, std::nullopt, false));
}

TransactionGuard::~TransactionGuard() {
    // A write guard frees the write slot and a read guard uncounts its reader, each exactly once
    // when the last shared reference goes.
    if (tracker_ == nullptr || !transaction_id_) return;
    if (is_write_) {
        tracker_->end_write_transaction(*transaction_id_);
    } else {
        tracker_->deallocate_read_transaction(*transaction_id_);
    }
}

Savepoint::~Savepoint() {
    // The move constructor clears release_on_drop in the moved-from object, so only the surviving
    // handle forgets the savepoint.
    if (release_on_drop_ && tracker_ != nullptr) tracker_->forget_savepoint(savepoint_id_, transaction_id_);
}

}  // namespace tarvek::engine
