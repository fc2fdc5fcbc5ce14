/*
 * Renders every engine error variant with display() and debug() and compares both to expected
 * text. Errors that wrap a StorageError reuse its display text and wrap its debug form in
 * Storage(...). Further tests convert TableError and TransactionError back to StorageError: a
 * wrapped StorageError comes back as is, a TableTypeMismatch becomes Corrupted with a context
 * prefix, and ReadTransactionStillInUse fails as unreachable code. Another test checks that two
 * lock_poisoned errors carry the same location.
 */
#include "engine/vocabulary/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/fatal.hpp"

namespace tarvek::engine {
namespace {

// Keeps the actual and expected strings side by side, so the whole table is built first and then
// checked in one loop.
struct ErrorCase {
    std::string display;
    std::string debug;
    std::string expected_display;
    std::string expected_debug;
};

// A template, so any error type with display() and debug() can go into the table.
template <class E>
ErrorCase render(const E& e, std::string display, std::string debug) {
    return ErrorCase{e.display(), e.debug(), std::move(display), std::move(debug)};
}

TEST(EngineErrors, EveryVariantRendersItsTextAndStructuredForm) {
    // Display shows this as file:line:column; debug shows it as a Location struct.
    const SourceLocation loc{"src/engine/db.cpp", 12, 5};
    const TypeName u64 = TypeName::internal("u64");
    const TypeName str{TypeClassification::UserDefined, "&str"};
    const StorageError io = StorageError::io(IoError::from_errno(EIO));
    // The expected text assumes EIO is 5 and uses the system's message for it.
    const std::string io_display = "I/O error: Input/output error (os error 5)";
    const std::string io_debug = "Io(Os { code: 5, kind: Other, message: \"Input/output error\" })";

    // Debug forms escape inner quotes, as the Corrupted case shows. UpgradeRequired{2} displays 3
    // as the expected version next to the file's 2.
    const ErrorCase cases[] = {
        render(StorageError::corrupted("bad \"page\""), "DB corrupted: bad \"page\"",
               "Corrupted(\"bad \\\"page\\\"\")"),
        render(StorageError(StorageError::ValueTooLarge{3221225473}),
               "The value (length=3221225473) being inserted exceeds the maximum of 3GiB",
               "ValueTooLarge(3221225473)"),
        render(io, io_display, io_debug),
        render(StorageError(StorageError::PreviousIo{}),
               "Previous I/O error occurred. Please close and re-open the database.", "PreviousIo"),
        render(StorageError(StorageError::DatabaseClosed{}), "Database has been closed", "DatabaseClosed"),
        render(StorageError(StorageError::LockPoisoned{loc}), "Poisoned internal lock: src/engine/db.cpp:12:5",
               "LockPoisoned(Location { file: \"src/engine/db.cpp\", line: 12, column: 5 })"),

        render(DatabaseError(DatabaseError::DatabaseAlreadyOpen{}), "Database already open. Cannot acquire lock.",
               "DatabaseAlreadyOpen"),
        render(DatabaseError(DatabaseError::RepairAborted{}), "Database repair aborted.", "RepairAborted"),
        render(DatabaseError(DatabaseError::UpgradeRequired{2}),
               "Manual upgrade required. Expected file format version 3, but file is version 2",
               "UpgradeRequired(2)"),
        render(DatabaseError(DatabaseError::TransactionInProgress{}),
               "A transaction is still in progress. Operation cannot be performed.", "TransactionInProgress"),
        render(DatabaseError(io), io_display, "Storage(" + io_debug + ")"),

        render(TransactionError(io), io_display, "Storage(" + io_debug + ")"),
        render(TransactionError(TransactionError::ReadTransactionStillInUse{}), "Transaction still in use",
               "ReadTransactionStillInUse(ReadTransaction)"),
        render(CommitError(StorageError(StorageError::PreviousIo{})),
               "Previous I/O error occurred. Please close and re-open the database.", "Storage(PreviousIo)"),

        render(TableError(TableError::TableTypeMismatch{"t", u64, str}), "t is of type Table<u64, &str>",
               "TableTypeMismatch { table: \"t\", key: TypeName { classification: Internal, name: \"u64\" }, "
               "value: TypeName { classification: UserDefined, name: \"&str\" } }"),
        render(TableError(TableError::TableIsMultimap{"m"}), "m is a multimap table", "TableIsMultimap(\"m\")"),
        render(TableError(TableError::TableIsNotMultimap{"n"}), "n is not a multimap table",
               "TableIsNotMultimap(\"n\")"),
        render(TableError(TableError::TypeDefinitionChanged{u64, 1, std::nullopt}),
               "Current definition of u64 does not match stored definition (width=None, alignment=1)",
               "TypeDefinitionChanged { name: TypeName { classification: Internal, name: \"u64\" }, "
               "alignment: 1, width: None }"),
        render(TableError(TableError::TypeDefinitionChanged{u64, 1, 8}),
               "Current definition of u64 does not match stored definition (width=Some(8), alignment=1)",
               "TypeDefinitionChanged { name: TypeName { classification: Internal, name: \"u64\" }, "
               "alignment: 1, width: Some(8) }"),
        render(TableError(TableError::TableDoesNotExist{"daemon_builds"}), "Table 'daemon_builds' does not exist",
               "TableDoesNotExist(\"daemon_builds\")"),
        render(TableError(TableError::TableExists{"x"}), "Table 'x' already exists", "TableExists(\"x\")"),
        render(TableError(TableError::TableAlreadyOpen{"x", loc}),
               "Table 'x' already opened at: src/engine/db.cpp:12:5",
               "TableAlreadyOpen(\"x\", Location { file: \"src/engine/db.cpp\", line: 12, column: 5 })"),
        render(TableError(io), io_display, "Storage(" + io_debug + ")"),
    };
    // Each case reports its own mismatch, so one bad variant does not hide the others.
    for (const auto& c : cases) {
        EXPECT_EQ(c.display, c.expected_display);
        EXPECT_EQ(c.debug, c.expected_debug);
    }
}

TEST(EngineErrors, TableErrorIntoStorageError) {
    const StorageError inner = StorageError::corrupted("inner");
    // A TableError that wraps a StorageError gives back that same inner error unchanged.
    EXPECT_EQ(TableError(inner).into_storage_error("Unexpected TableError"), inner);

    TableError mismatch(TableError::TableTypeMismatch{"persistent_savepoints", TypeName::internal("u64"),
                                                      TypeName::internal("&str")});
    // Other variants become Corrupted whose text is the given context, then ": ", then the
    // variant's own display text.
    EXPECT_EQ(std::move(mismatch).into_storage_error("Internal error. System table is corrupted").display(),
              "DB corrupted: Internal error. System table is corrupted: persistent_savepoints is of type "
              "Table<u64, &str>");
}

TEST(EngineErrors, LockPoisonedCarriesOneFixedLocation) {
    const auto a = StorageError::lock_poisoned();
    const auto b = StorageError::lock_poisoned();
    EXPECT_EQ(a, b);
    // The location is inside error.cpp, not in this test, so it does not depend on the caller.
    EXPECT_NE(a.display().find("error.cpp:"), std::string::npos) << a.display();
}

TEST(EngineErrorsDeathTest, TransactionErrorIntoStorageErrorOfReadTransactionIsFatal) {
    // A wrapped StorageError converts back unchanged.
    EXPECT_EQ(TransactionError(StorageError(StorageError::DatabaseClosed{})).into_storage_error(),
              StorageError(StorageError::DatabaseClosed{}));
    // Here the fatal path throws FatalAssertion, so the child process catches it, prints its text
    // to stderr and exits with 101, which the exit and message matchers then check.
    EXPECT_EXIT(
        {
            try {
                (void)TransactionError(TransactionError::ReadTransactionStillInUse{}).into_storage_error();
            } catch (const FatalAssertion& f) {
                fprintf(stderr, "%s\n", f.text().c_str());
                _Exit(101);
            }
        },
        testing::ExitedWithCode(101), "internal error: entered unreachable code");
}

}  // namespace
}  // namespace tarvek::engine
