/*
 * Builds the two text forms of each engine error: display() gives the message a user reads, and
 * debug() gives a structured form that names the case and its fields, with strings passed through
 * debug_quote. Each method visits the error's variant through Overload with one lambda per case,
 * and every lambda takes a concrete case type, so a case added to a variant without a lambda here
 * stops this file from compiling. A stage error's Storage case hands off to StorageError's own
 * display() or debug(), so nested text reads the same at every level.
 */
#include "engine/vocabulary/error.hpp"

#include "base/fatal.hpp"
#include "base/overload.hpp"
#include "base/text.hpp"
#include "engine/vocabulary/file_format.hpp"

namespace tarvek::engine {

// Yields e.g. "src/x.cpp:3:7"; file is a string_view, so it is copied into a std::string before
// the pieces are joined.
std::string SourceLocation::display() const {
    return std::string(file) + ":" + std::to_string(line) + ":" + std::to_string(column);
}

std::string SourceLocation::debug() const {
    return "Location { file: " + debug_quote(file) + ", line: " + std::to_string(line) +
           ", column: " + std::to_string(column) + " }";
}

// current()'s default argument is evaluated at this call, so the location recorded is this line of
// this file, whichever lock or caller asked for the error.
StorageError StorageError::lock_poisoned() { return LockPoisoned{SourceLocation::current()}; }

std::string StorageError::display() const {
    return std::visit(
        Overload{
            [](const Corrupted& v) { return "DB corrupted: " + v.message; },
            [](const ValueTooLarge& v) {
                // The shift by 30 turns bytes into GiB, so MAX_VALUE_LENGTH 0xC0000000 prints as
                // "3GiB"; the shift truncates, so a maximum that is not a whole number of GiB
                // would print rounded down.
                return "The value (length=" + std::to_string(v.length) +
                       ") being inserted exceeds the maximum of " + std::to_string(MAX_VALUE_LENGTH >> 30) +
                       "GiB";
            },
            [](const Io& v) { return "I/O error: " + v.error.display(); },
            [](const PreviousIo&) {
                return std::string("Previous I/O error occurred. Please close and re-open the database.");
            },
            [](const DatabaseClosed&) { return std::string("Database has been closed"); },
            [](const LockPoisoned& v) { return "Poisoned internal lock: " + v.location.display(); },
        },
        value_);
}

std::string StorageError::debug() const {
    return std::visit(Overload{
                          [](const Corrupted& v) { return "Corrupted(" + debug_quote(v.message) + ")"; },
                          [](const ValueTooLarge& v) { return "ValueTooLarge(" + std::to_string(v.length) + ")"; },
                          [](const Io& v) { return "Io(" + v.error.debug() + ")"; },
                          [](const PreviousIo&) { return std::string("PreviousIo"); },
                          [](const DatabaseClosed&) { return std::string("DatabaseClosed"); },
                          [](const LockPoisoned& v) { return "LockPoisoned(" + v.location.debug() + ")"; },
                      },
                      value_);
}

std::string DatabaseError::display() const {
    return std::visit(Overload{
                          [](const DatabaseAlreadyOpen&) {
                              return std::string("Database already open. Cannot acquire lock.");
                          },
                          [](const RepairAborted&) { return std::string("Database repair aborted."); },
                          [](const UpgradeRequired& v) {
                              // The version is a u8, which std::to_string prints as a number; a
                              // file of version 2 reads "Expected file format version 3, but file
                              // is version 2".
                              return "Manual upgrade required. Expected file format version " +
                                     std::to_string(FILE_FORMAT_VERSION) + ", but file is version " +
                                     std::to_string(v.version);
                          },
                          [](const TransactionInProgress&) {
                              return std::string(
                                  "A transaction is still in progress. Operation cannot be performed.");
                          },
                          [](const Storage& v) { return v.error.display(); },
                      },
                      value_);
}

std::string DatabaseError::debug() const {
    return std::visit(Overload{
                          [](const DatabaseAlreadyOpen&) { return std::string("DatabaseAlreadyOpen"); },
                          [](const RepairAborted&) { return std::string("RepairAborted"); },
                          [](const UpgradeRequired& v) {
                              return "UpgradeRequired(" + std::to_string(v.version) + ")";
                          },
                          [](const TransactionInProgress&) { return std::string("TransactionInProgress"); },
                          [](const Storage& v) { return "Storage(" + v.error.debug() + ")"; },
                      },
                      value_);
}

// Rvalue-qualified so the wrapped StorageError is moved out rather than copied; callers write
// std::move(err).into_storage_error().
StorageError TransactionError::into_storage_error() && {
    if (auto* storage = std::get_if<Storage>(&value_)) {
        return std::move(storage->error);
    }
    // ReadTransactionStillInUse carries no storage error to return, so this case goes to fatal
    // instead of returning.
    fatal("internal error: entered unreachable code");
}

std::string TransactionError::display() const {
    return std::visit(Overload{
                          [](const Storage& v) { return v.error.display(); },
                          [](const ReadTransactionStillInUse&) { return std::string("Transaction still in use"); },
                      },
                      value_);
}

std::string TransactionError::debug() const {
    return std::visit(Overload{
                          [](const Storage& v) { return "Storage(" + v.error.debug() + ")"; },
                          [](const ReadTransactionStillInUse&) {
                              // The held transaction is not printed; the debug form names only its
                              // type.
                              return std::string("ReadTransactionStillInUse(ReadTransaction)");
                          },
                      },
                      value_);
}

// std::get<Storage> cannot fail here, because Storage is the only alternative of CommitError's
// variant.
std::string CommitError::display() const { return std::get<Storage>(value_).error.display(); }

std::string CommitError::debug() const { return "Storage(" + std::get<Storage>(value_).error.debug() + ")"; }

// For example, the message "open system table" on TableDoesNotExist{"x"} gives Corrupted with
// "open system table: Table 'x' does not exist".
StorageError TableError::into_storage_error(std::string_view message) && {
    if (auto* storage = std::get_if<Storage>(&value_)) {
        return std::move(storage->error);
    }
    // display() reads value_, which this path has not moved from, so the text still describes the
    // original error.
    return StorageError::corrupted(std::string(message) + ": " + display());
}

std::string TableError::display() const {
    return std::visit(
        Overload{
            [](const TableTypeMismatch& v) {
                // Each type name comes from TypeName::display(), so the text reads "t is of type
                // Table<K, V>" with K and V filled in from the stored definition.
                return v.table + " is of type Table<" + v.key.display() + ", " + v.value.display() + ">";
            },
            [](const TableIsMultimap& v) { return v.table + " is a multimap table"; },
            [](const TableIsNotMultimap& v) { return v.table + " is not a multimap table"; },
            [](const TypeDefinitionChanged& v) {
                // An absent width prints "None" and a width of 8 prints "Some(8)"; display() lists
                // width before alignment.
                const std::string width = v.width ? "Some(" + std::to_string(*v.width) + ")" : "None";
                return "Current definition of " + v.name.display() + " does not match stored definition (width=" +
                       width + ", alignment=" + std::to_string(v.alignment) + ")";
            },
            [](const TableDoesNotExist& v) { return "Table '" + v.table + "' does not exist"; },
            [](const TableExists& v) { return "Table '" + v.table + "' already exists"; },
            [](const TableAlreadyOpen& v) {
                // The location is where the table was already opened, in "file:line:column" form.
                return "Table '" + v.table + "' already opened at: " + v.location.display();
            },
            [](const Storage& v) { return v.error.display(); },
        },
        value_);
}

std::string TableError::debug() const {
    return std::visit(
        Overload{
            [](const TableTypeMismatch& v) {
                // The type names use TypeName::debug() here, not display(), so they appear in
                // their structured form.
                return "TableTypeMismatch { table: " + debug_quote(v.table) + ", key: " + v.key.debug() +
                       ", value: " + v.value.debug() + " }";
            },
            [](const TableIsMultimap& v) { return "TableIsMultimap(" + debug_quote(v.table) + ")"; },
            [](const TableIsNotMultimap& v) { return "TableIsNotMultimap(" + debug_quote(v.table) + ")"; },
            [](const TypeDefinitionChanged& v) {
                const std::string width = v.width ? "Some(" + std::to_string(*v.width) + ")" : "None";
                // The debug form lists alignment before width, the reverse of the order that
                // display() uses.
                return "TypeDefinitionChanged { name: " + v.name.debug() +
                       ", alignment: " + std::to_string(v.alignment) + ", width: " + width + " }";
            },
            [](const TableDoesNotExist& v) { return "TableDoesNotExist(" + debug_quote(v.table) + ")"; },
            [](const TableExists& v) { return "TableExists(" + debug_quote(v.table) + ")"; },
            [](const TableAlreadyOpen& v) {
                return "TableAlreadyOpen(" + debug_quote(v.table) + ", " + v.location.debug() + ")";
            },
            [](const Storage& v) { return "Storage(" + v.error.debug() + ")"; },
        },
        value_);
}

}  // namespace tarvek::engine
