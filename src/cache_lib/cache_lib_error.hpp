#pragma once

#include <string>
#include <variant>

#include "base/io_error.hpp"

namespace tarvek {

// The error of the cache-path library. The daemon only ever produces
// NoHomeDir; the other cases exist for the library's other users.
class CacheLibError {
public:
    struct UnsupportedPlatform { std::string text; };
    struct NoHomeDir {};
    struct Io { IoError error; };
    struct Network { std::string text; };
    struct ToolNotFound { std::string text; };
    struct Archive { std::string text; };
    struct Other { std::string text; };
    using Variant = std::variant<UnsupportedPlatform, NoHomeDir, Io, Network, ToolNotFound, Archive, Other>;

    CacheLibError(Variant v) : value_(std::move(v)) {}
    const Variant& value() const noexcept { return value_; }

    std::string display() const;
    // NoHomeDir, Other("abc"), Io(Os { ... }).
    std::string debug() const;

private:
    Variant value_;
};

}  // namespace tarvek
