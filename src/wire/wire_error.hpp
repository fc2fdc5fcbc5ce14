#pragma once

// The error of the wire module: decoding requests and stored rows, and the
// checks that turn decoded messages into in-memory values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "wire/decode_error.hpp"

namespace tarvek {

class WireError {
public:
    // The body or row is not a valid encoding of its message.
    struct Decode {
        DecodeError error;
        bool operator==(const Decode&) const = default;
    };
    // A digest field does not hold exactly 32 bytes; `length` is what it held.
    struct InvalidShaLength {
        std::size_t length;
        bool operator==(const InvalidShaLength&) const = default;
    };
    // No case of the named message's oneof is set.
    struct EmptyOneof {
        std::string_view name;  // "Request"
        bool operator==(const EmptyOneof&) const = default;
    };
    // A required nested message is absent; `name` is "Message.field".
    struct MissingField {
        std::string_view name;  // "LinkVellow.link"
        bool operator==(const MissingField&) const = default;
    };
    // A stored event kind outside 0..3.
    struct UnknownEventKind {
        std::int32_t value;
        bool operator==(const UnknownEventKind&) const = default;
    };
    using Variant = std::variant<Decode, InvalidShaLength, EmptyOneof, MissingField, UnknownEventKind>;

    // From the variant or any one of its cases.
    template <class Case>
    requires std::is_constructible_v<Variant, Case> WireError(Case c) : value_(std::move(c)) {}
    WireError(DecodeError e) : value_(Decode{std::move(e)}) {}

    const Variant& value() const noexcept { return value_; }

    // The underlying cause: the decode error of a Decode, nothing otherwise.
    const DecodeError* source() const noexcept;

    // "invalid SHA-256 length on the wire: expected 32 bytes, got 31" and so on.
    std::string display() const;
    // InvalidShaLength(31), EmptyOneof("Request"), Decode(DecodeError { ... }).
    std::string debug() const;

    bool operator==(const WireError&) const = default;

private:
    Variant value_;
};

}  // namespace tarvek
