/*
 * Exercises TransactionTracker: it gives out write ids one writer at a time, counts readers per
 * transaction id, pins states for non-durable commits and records which of those commits are
 * unprocessed, keeps persistent savepoints, and treats broken invariants as fatal. Read and write
 * guards release their registration when the last shared reference to them goes. Death tests check
 * the fatal messages, and that after a fatal assertion thrown under the lock, reader registration
 * returns a LockPoisoned error while other calls are fatal.
 */
#include "engine/database/transaction_tracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/expect_fatal.hpp"

namespace tarvek::engine {
namespace {

using Readers = std::map<TransactionId, std::uint64_t>;

// Builds the successful result a register_read_transaction callback returns as the latest
// transaction id.
std::expected<TransactionId, StorageError> latest(TransactionId id) {
    return id;
}

// A tracker built with 10 hands the first writer 11 and the next writer 12.
TEST(TransactionTracker, SecondWriterWaitsForTheSlotAndTakesTheNextId) {
    auto tracker = std::make_shared<TransactionTracker>(10);
    auto first = TransactionGuard::write(tracker, tracker->start_write_transaction());
    EXPECT_EQ(first->transaction_id(), 11u);

    std::atomic<bool> started{false};
    std::atomic<TransactionId> second_id{0};
    std::thread second([&] {
        started = true;
        // Blocks until the first writer's slot is freed.
        second_id = tracker->start_write_transaction();
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(second_id.load(), 0u) << "the second writer must wait for the slot";

    first.reset();  // the last reference ends the write transaction
    second.join();
    EXPECT_EQ(second_id.load(), 12u);
    EXPECT_EQ(tracker->live_writer(), 12u);
    // An id from start_write_transaction without a guard must be ended by hand.
    tracker->end_write_transaction(12);
    EXPECT_EQ(tracker->live_writer(), std::nullopt);
}

TEST(TransactionTracker, ReadersOfOneStateShareAnEntry) {
    auto tracker = std::make_shared<TransactionTracker>(1);
    // Readers of the same id share one entry whose count rises with each registration.
    auto a = TransactionGuard::read(tracker, *tracker->register_read_transaction([] { return latest(4); }));
    auto b = TransactionGuard::read(tracker, *tracker->register_read_transaction([] { return latest(4); }));
    auto c = TransactionGuard::read(tracker, *tracker->register_read_transaction([] { return latest(6); }));
    // A copy shares the guard, so it adds no count: id 4 stays at two.
    auto copy = a;  // a handle opened from the transaction
    EXPECT_EQ(tracker->live_readers(), (Readers{{4, 2}, {6, 1}}));

    a.reset();
    EXPECT_EQ(tracker->live_readers(), (Readers{{4, 2}, {6, 1}})) << "a table still holds the guard";
    copy.reset();
    b.reset();
    // Once both guards on id 4 are gone, its entry is removed, not left at zero.
    EXPECT_EQ(tracker->live_readers(), (Readers{{6, 1}}));
    // The oldest reader is the smallest live id.
    EXPECT_EQ(tracker->oldest_reader(), 6u);
    c.reset();
    EXPECT_EQ(tracker->oldest_reader(), std::nullopt);

    // A failing read of the latest id registers nothing.
    auto failed = tracker->register_read_transaction([]() -> std::expected<TransactionId, StorageError> {
        return std::unexpected(StorageError::PreviousIo{});
    });
    // The callback's error is passed through unchanged.
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<StorageError::PreviousIo>());
    EXPECT_TRUE(tracker->live_readers().empty());

    // Detached guards register nothing and release nothing.
    TransactionGuard::detached().reset();
}

TEST(TransactionTracker, NonDurablePins) {
    TransactionTracker tracker(1);
    auto reader = tracker.register_read_transaction([] { return latest(3); });
    ASSERT_TRUE(reader);
    // Each pin counts one reader on the second id and records the first as an unprocessed
    // non-durable commit; both calls pin 5, giving it a count of two.
    tracker.pin_for_non_durable_commit(7, 5);
    tracker.pin_for_non_durable_commit(8, 5);
    EXPECT_EQ(tracker.live_readers(), (Readers{{3, 1}, {5, 2}}));
    // Reader 3 is a durable state; none reads a non-durable commit.
    EXPECT_EQ(tracker.oldest_reader_of_non_durable(), std::nullopt);
    EXPECT_EQ(tracker.oldest_reader(), 3u);

    auto of_seven = tracker.register_read_transaction([] { return latest(7); });
    auto of_eight = tracker.register_read_transaction([] { return latest(8); });
    // Readers registered on 7 and 8 read non-durable commits; the smallest is reported.
    EXPECT_EQ(tracker.oldest_reader_of_non_durable(), 7u);
    tracker.deallocate_read_transaction(7);
    EXPECT_EQ(tracker.oldest_reader_of_non_durable(), 8u);
    tracker.deallocate_read_transaction(8);

    EXPECT_EQ(tracker.oldest_unprocessed_non_durable(), 7u);
    EXPECT_TRUE(tracker.is_unprocessed_non_durable(8));
    // Marking 7 processed leaves 8 as the oldest unprocessed commit.
    tracker.mark_non_durable_processed(7);
    EXPECT_EQ(tracker.oldest_unprocessed_non_durable(), 8u);

    tracker.release_non_durable_pins();  // two pins on 5 lower it by two
    EXPECT_EQ(tracker.live_readers(), (Readers{{3, 1}}));
    EXPECT_TRUE(tracker.is_unprocessed_non_durable(8)) << "releasing pins leaves the unprocessed set alone";
}

TEST(TransactionTracker, Savepoints) {
    auto tracker = std::make_shared<TransactionTracker>(1);
    // Restoring the counter is allowed only while no savepoint is registered, as the death test
    // below shows.
    tracker->restore_savepoint_counter(7);
    EXPECT_EQ(tracker->next_savepoint_id(), 7u);

    {
        // With the last argument false, destroying the handle leaves the savepoint registered.
        Savepoint stored(5, 12, std::nullopt, tracker, false);
        tracker->register_persistent_savepoint(stored);
        Savepoint other(2, 10, std::nullopt, tracker, false);
        tracker->register_persistent_savepoint(other);
    }  // stored handles leave their savepoints registered
    // Savepoints are keyed by number, and each counts one reader on its transaction id.
    EXPECT_EQ(tracker->valid_savepoints(), (std::map<SavepointNumber, TransactionId>{{2, 10}, {5, 12}}));
    EXPECT_EQ(tracker->live_readers(), (Readers{{10, 1}, {12, 1}}));
    // The first valid savepoint is the one with the lowest number.
    EXPECT_EQ(tracker->first_valid_savepoint(), (std::pair<SavepointNumber, TransactionId>{2, 10}));
    EXPECT_TRUE(tracker->has_valid_savepoints());

    // Invalidation keeps the reader counts; forgetting an id that is no
    // longer valid still releases its reader.
    tracker->invalidate_savepoint_set({2});
    EXPECT_EQ(tracker->first_valid_savepoint(), (std::pair<SavepointNumber, TransactionId>{5, 12}));
    EXPECT_EQ(tracker->live_readers(), (Readers{{10, 1}, {12, 1}}));
    // Forgetting savepoint 2 drops the reader on id 10 though the savepoint was already invalid.
    tracker->forget_savepoint(2, 10);
    EXPECT_EQ(tracker->live_readers(), (Readers{{12, 1}}));

    {
        // With the last argument true, destroying the handle unregisters the savepoint and its
        // reader.
        Savepoint releasing(9, 13, std::nullopt, tracker, true);
        tracker->register_persistent_savepoint(releasing);
        Savepoint moved(std::move(releasing));  // only one of the two releases
    }
    // Savepoint 9 and the reader on 13 are gone, released once despite the move.
    EXPECT_EQ(tracker->valid_savepoints(), (std::map<SavepointNumber, TransactionId>{{5, 12}}));
    EXPECT_EQ(tracker->live_readers(), (Readers{{12, 1}}));
}

TEST(TransactionTrackerDeathTest, BrokenInvariantsAreFatal) {
    // Ending a write when none is live is fatal.
    EXPECT_FATAL(TransactionTracker(1).end_write_transaction(2),
                 "assertion failed: a write transaction is live");
    // The writer holds id 2, so ending id 3 is fatal.
    EXPECT_FATAL(
        {
            TransactionTracker tracker(1);
            tracker.start_write_transaction();
            tracker.end_write_transaction(3);
        },
        "holds the write slot");
    // Releasing an id with no registered reader is fatal.
    EXPECT_FATAL(TransactionTracker(1).deallocate_read_transaction(4), "a released reader is registered");
    // The savepoint handle here leaves its savepoint registered, so restoring the counter is
    // fatal.
    EXPECT_FATAL(
        {
            auto tracker = std::make_shared<TransactionTracker>(1);
            tracker->register_persistent_savepoint(Savepoint(1, 1, std::nullopt, tracker, false));
            tracker->restore_savepoint_counter(3);
        },
        "assertion failed: state.valid_savepoints.is_empty()");
}

// The fatal assertion thrown while the lock is held poisons it; register_read_transaction then
// returns LockPoisoned, and oldest_reader must die with "lock poisoned". Any other registration
// result exits with code 3, so the expected message never appears and the test fails.
TEST(TransactionTrackerDeathTest, PoisonedLockFailsReadersAndIsFatalElsewhere) {
    EXPECT_FATAL(
        {
            TransactionTracker tracker(1);
            try {
                tracker.end_write_transaction(1);  // fatal while holding the lock
            } catch (const FatalAssertion&) {
            }
            auto reader = tracker.register_read_transaction([] { return latest(1); });
            if (reader || !reader.error().is<StorageError::LockPoisoned>()) std::_Exit(3);
            std::fprintf(stderr, "%s\n", reader.error().display().c_str());
            tracker.oldest_reader();
        },
        "lock poisoned");
    // Exits cleanly after printing the error's text, so the registration is shown to return rather
    // than die, and its message is checked.
    EXPECT_EXIT(
        {
            TransactionTracker tracker(1);
            try {
                tracker.end_write_transaction(1);
            } catch (const FatalAssertion&) {
            }
            auto reader = tracker.register_read_transaction([] { return latest(1); });
            std::fprintf(stderr, "%s\n", reader.error().display().c_str());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::HasSubstr("Poisoned internal lock: "));
}

// The debug text wraps the number in "TransactionId(...)".
TEST(TransactionId, DebugForm) {
    EXPECT_EQ(transaction_id_debug(7), "TransactionId(7)");
}

}  // namespace
}  // namespace tarvek::engine
