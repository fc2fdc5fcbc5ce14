#pragma once

// The failure of the daemon's start-up or serving, as it leaves the serve
// routine and reaches the process entry.

#include <cstdint>
#include <string>
#include <variant>

#include "base/io_error.hpp"
#include "cache_lib/cache_lib_error.hpp"
#include "state/db_error.hpp"

namespace tarvek {

class DaemonError {
public:
    struct AlreadyRunning { std::uint32_t pid; };
    struct Io { IoError error; };
    struct Registry { DbError error; };
    struct Paths { CacheLibError error; };
    using Variant = std::variant<AlreadyRunning, Io, Registry, Paths>;

    DaemonError(Variant v) : value_(std::move(v)) {}
    const Variant& value() const noexcept { return value_; }

    // AlreadyRunning(1234), Io(Os { ... }), Registry(Database(...)), Paths(NoHomeDir).
    std::string debug() const;

private:
    Variant value_;
};

}  // namespace tarvek
