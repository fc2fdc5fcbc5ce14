#pragma once

// The error of every state-store and cook-index operation: one case per stage
// at which the operation failed, each carrying its cause. The engine's error
// types are held erased (their two renderings) so that this type does not
// depend on the engine's headers.

#include <string>
#include <utility>
#include <variant>

#include "base/io_error.hpp"

namespace tarvek {

// An error carried by value only for how it prints.
struct ErasedError {
    std::string display;  // human text
    std::string debug;    // structured form

    template <class E>
    static ErasedError of(const E& error) {
        return ErasedError{error.display(), error.debug()};
    }
};

class DbError {
public:
    struct Database {
        ErasedError cause;
        bool already_open = false;  // another open (this process or another) holds the file
    };  // opening or creating the database file
    struct Transaction {
        ErasedError cause;
    };  // beginning a read or write transaction
    struct Table {
        ErasedError cause;
    };  // opening a table
    struct Storage {
        ErasedError cause;
    };  // a lookup, insert, remove or range step
    struct Commit {
        ErasedError cause;
    };  // committing a write transaction
    struct Io {
        IoError error;
    };  // directory creation, rows that do not decode
    using Variant = std::variant<Database, Transaction, Table, Storage, Commit, Io>;

    DbError(Variant v) : value_(std::move(v)) {}
    static DbError io(IoError error) { return DbError(Io{std::move(error)}); }

    const Variant& value() const noexcept { return value_; }
    // Whether opening failed only because the file is held elsewhere: a
    // failure that passes once the holder lets go.
    bool is_database_already_open() const noexcept {
        const auto* database = std::get_if<Database>(&value_);
        return database != nullptr && database->already_open;
    }

    // "qorm database error: ..." and so on: the stage's prefix and the cause's
    // display text.
    std::string display() const;
    // Database(...), Io(Os { ... }): the case name and the cause's debug form.
    std::string debug() const;

private:
    Variant value_;
};

}  // namespace tarvek
