#pragma once

// The error of every state-store and cook-index operation: one case per stage,
// each carrying its cause. Until the engine's own error types are wired in, a
// cause is held as its two renderings.

#include <string>
#include <utility>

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
    enum class Stage { Database, Transaction, Table, Storage, Commit, Io };

    DbError(Stage stage, ErasedError cause) : stage_(stage), cause_(std::move(cause)) {}
    static DbError io(const IoError& error) { return DbError(Stage::Io, ErasedError::of(error)); }

    Stage stage() const noexcept { return stage_; }
    const ErasedError& cause() const noexcept { return cause_; }

    // "qorm database error: ..." and so on.
    std::string display() const;
    // Database(...), Io(...).
    std::string debug() const;

private:
    Stage stage_;
    ErasedError cause_;
};

}  // namespace tarvek
