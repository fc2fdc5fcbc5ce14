/*
 * Each error class holds a std::variant of small case structs and takes every case through an
 * implicit one-argument constructor. The stage errors also take a bare StorageError, which they
 * wrap in Storage, so a function returning any of them can simply return a StorageError. Callers
 * inspect the case with is<T>() or value() and compare errors with the defaulted ==, which matches
 * the case and then its fields. TransactionError alone has no == and offers a mutable value(),
 * through which a caller can take back the shared read transaction it carries.
 */
#pragma once

// The engine's error values. StorageError is what the page store, the B-tree
// and its mutation report; the four others belong to one stage each (opening a
// database, beginning a transaction, committing, opening a table) and wrap a
// StorageError in their case `Storage`. Each has display() (the human text)
// and debug() (the structured form). None is ever thrown.

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.hpp"
#include "engine/vocabulary/type_name.hpp"

namespace tarvek::engine {

// A place in the source: "file:line:column".
struct SourceLocation {
    // A view, not a copy: it stays valid only as long as the string it was made from, which for
    // current() is the one std::source_location supplies.
    std::string_view file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    // The default argument is evaluated where current() is called, so a call with no argument
    // records the caller's file, line and column.
    static constexpr SourceLocation current(std::source_location loc = std::source_location::current()) noexcept {
        return SourceLocation{loc.file_name(), loc.line(), loc.column()};
    }

    bool operator==(const SourceLocation&) const = default;

    std::string display() const;
    // Location { file: "src/x.cpp", line: 3, column: 7 }
    std::string debug() const;
};

class StorageError {
public:
    struct Corrupted {
        std::string message;
        bool operator==(const Corrupted&) const = default;
    };
    struct ValueTooLarge {
        std::uint64_t length;
        bool operator==(const ValueTooLarge&) const = default;
    };
    struct Io {
        IoError error;
        bool operator==(const Io&) const = default;
    };
    struct PreviousIo {
        bool operator==(const PreviousIo&) const = default;
    };
    struct DatabaseClosed {
        bool operator==(const DatabaseClosed&) const = default;
    };
    struct LockPoisoned {
        SourceLocation location;
        bool operator==(const LockPoisoned&) const = default;
    };
    using Variant = std::variant<Corrupted, ValueTooLarge, Io, PreviousIo, DatabaseClosed, LockPoisoned>;

    // These constructors are implicit, so a case struct such as Corrupted{...} converts to
    // StorageError wherever one is expected; corrupted() and io() rely on that in their return
    // statements.
    StorageError(Corrupted v) : value_(std::move(v)) {}
    StorageError(ValueTooLarge v) : value_(v) {}
    StorageError(Io v) : value_(std::move(v)) {}
    StorageError(PreviousIo v) : value_(v) {}
    StorageError(DatabaseClosed v) : value_(v) {}
    StorageError(LockPoisoned v) : value_(v) {}

    static StorageError corrupted(std::string message) { return Corrupted{std::move(message)}; }
    static StorageError io(IoError error) { return Io{std::move(error)}; }
    // The error for a poisoned engine lock. Every lock reports the location of
    // this one conversion.
    static StorageError lock_poisoned();

    const Variant& value() const noexcept { return value_; }
    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value_);
    }

    // Two errors are equal only if they hold the same case with equal fields; Io compares its
    // IoError with IoError's own ==.
    bool operator==(const StorageError&) const = default;

    std::string display() const;
    std::string debug() const;

private:
    Variant value_;
};

class DatabaseError {
public:
    struct DatabaseAlreadyOpen {
        bool operator==(const DatabaseAlreadyOpen&) const = default;
    };
    struct RepairAborted {
        bool operator==(const RepairAborted&) const = default;
    };
    struct UpgradeRequired {
        // The commit slot version found in the file; display() prints it beside
        // FILE_FORMAT_VERSION.
        std::uint8_t version;
        bool operator==(const UpgradeRequired&) const = default;
    };
    struct TransactionInProgress {
        bool operator==(const TransactionInProgress&) const = default;
    };
    struct Storage {
        StorageError error;
        bool operator==(const Storage&) const = default;
    };
    using Variant = std::variant<DatabaseAlreadyOpen, RepairAborted, UpgradeRequired, TransactionInProgress, Storage>;

    DatabaseError(DatabaseAlreadyOpen v) : value_(v) {}
    DatabaseError(RepairAborted v) : value_(v) {}
    DatabaseError(UpgradeRequired v) : value_(v) {}
    DatabaseError(TransactionInProgress v) : value_(v) {}
    DatabaseError(Storage v) : value_(std::move(v)) {}
    // Lets a StorageError convert straight to DatabaseError, wrapped in Storage.
    DatabaseError(StorageError e) : value_(Storage{std::move(e)}) {}

    const Variant& value() const noexcept { return value_; }
    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value_);
    }
    bool operator==(const DatabaseError&) const = default;

    std::string display() const;
    std::string debug() const;

private:
    Variant value_;
};

// Defined by the transaction layer; an error can hand one back to its caller.
class ReadTransaction;

class TransactionError {
public:
    struct Storage {
        // Unlike the other classes' Storage cases, this one defines no ==.
        StorageError error;
    };
    struct ReadTransactionStillInUse {
        // Shared ownership keeps the read transaction alive for as long as this error holds it, so
        // the caller can take it back.
        std::shared_ptr<ReadTransaction> transaction;
    };
    using Variant = std::variant<Storage, ReadTransactionStillInUse>;

    TransactionError(Storage v) : value_(std::move(v)) {}
    TransactionError(ReadTransactionStillInUse v) : value_(std::move(v)) {}
    TransactionError(StorageError e) : value_(Storage{std::move(e)}) {}

    const Variant& value() const noexcept { return value_; }
    // The mutable overload lets a caller move the transaction out of ReadTransactionStillInUse.
    Variant& value() noexcept { return value_; }
    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value_);
    }

    // The wrapped storage error. Only for callers that know the failure is a
    // storage error: anything else is a fatal assertion.
    StorageError into_storage_error() &&;

    std::string display() const;
    std::string debug() const;

private:
    Variant value_;
};

class CommitError {
public:
    struct Storage {
        StorageError error;
        bool operator==(const Storage&) const = default;
    };
    using Variant = std::variant<Storage>;

    CommitError(Storage v) : value_(std::move(v)) {}
    CommitError(StorageError e) : value_(Storage{std::move(e)}) {}

    const Variant& value() const noexcept { return value_; }
    bool operator==(const CommitError&) const = default;

    std::string display() const;
    std::string debug() const;

private:
    Variant value_;
};

class TableError {
public:
    struct TableTypeMismatch {
        std::string table;
        TypeName key;
        TypeName value;
        bool operator==(const TableTypeMismatch&) const = default;
    };
    struct TableIsMultimap {
        std::string table;
        bool operator==(const TableIsMultimap&) const = default;
    };
    struct TableIsNotMultimap {
        std::string table;
        bool operator==(const TableIsNotMultimap&) const = default;
    };
    // Reports a type whose alignment and width, as the code defines it, do not match the stored
    // definition; an empty width means the type has no fixed width.
    struct TypeDefinitionChanged {
        TypeName name;
        std::uint64_t alignment;
        std::optional<std::uint64_t> width;
        bool operator==(const TypeDefinitionChanged&) const = default;
    };
    struct TableDoesNotExist {
        std::string table;
        bool operator==(const TableDoesNotExist&) const = default;
    };
    struct TableExists {
        std::string table;
        bool operator==(const TableExists&) const = default;
    };
    struct TableAlreadyOpen {
        std::string table;
        // Where the table was already opened, so that the message can point at the holder.
        SourceLocation location;
        bool operator==(const TableAlreadyOpen&) const = default;
    };
    struct Storage {
        StorageError error;
        bool operator==(const Storage&) const = default;
    };
    using Variant = std::variant<TableTypeMismatch, TableIsMultimap, TableIsNotMultimap, TypeDefinitionChanged,
                                 TableDoesNotExist, TableExists, TableAlreadyOpen, Storage>;

    TableError(TableTypeMismatch v) : value_(std::move(v)) {}
    TableError(TableIsMultimap v) : value_(std::move(v)) {}
    TableError(TableIsNotMultimap v) : value_(std::move(v)) {}
    TableError(TypeDefinitionChanged v) : value_(std::move(v)) {}
    TableError(TableDoesNotExist v) : value_(std::move(v)) {}
    TableError(TableExists v) : value_(std::move(v)) {}
    TableError(TableAlreadyOpen v) : value_(std::move(v)) {}
    TableError(Storage v) : value_(std::move(v)) {}
    // Lets a StorageError convert straight to TableError, wrapped in Storage.
    TableError(StorageError e) : value_(Storage{std::move(e)}) {}

    const Variant& value() const noexcept { return value_; }
    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value_);
    }
    bool operator==(const TableError&) const = default;

    // For callers where any table error means a damaged database: `Storage`
    // gives the wrapped error itself; every other case becomes `Corrupted`
    // with "<message>: <this error's display text>".
    StorageError into_storage_error(std::string_view message) &&;

    std::string display() const;
    std::string debug() const;

private:
    Variant value_;
};

}  // namespace tarvek::engine
