/*
 * Renders a WireError as text by dispatching on its variant with an Overload holding one lambda
 * per case. display builds a readable sentence, and debug builds a constructor-like form. source
 * gives access to the nested DecodeError of the Decode case only, so a caller can reach the
 * underlying cause.
 */
#include "wire/wire_error.hpp"

#include "base/overload.hpp"
#include "base/text.hpp"

namespace tarvek {

// Returns a pointer into value_, which stays valid only while this WireError lives and keeps its
// value. Every case other than Decode yields nullptr.
const DecodeError* WireError::source() const noexcept {
    const auto* decode = std::get_if<Decode>(&value_);
    return decode != nullptr ? &decode->error : nullptr;
}

std::string WireError::display() const {
    return std::visit(
        Overload{
            [](const Decode& e) { return "protobuf decode error: " + e.error.display(); },
            [](const InvalidShaLength& e) {
                return "invalid SHA-256 length on the wire: expected 32 bytes, got " +
                       std::to_string(e.length);
            },
            [](const EmptyOneof& e) {
                return "empty " + std::string(e.name) + " oneof \xe2\x80\x94 payload missing a discriminant";
            },
            [](const MissingField& e) { return "missing required field: " + std::string(e.name); },
            [](const UnknownEventKind& e) {
                return "unknown event kind discriminant: " + std::to_string(e.value);
            },
        },
        value_);
}

std::string WireError::debug() const {
    return std::visit(
        Overload{
            [](const Decode& e) { return "Decode(" + e.error.debug() + ")"; },
            [](const InvalidShaLength& e) { return "InvalidShaLength(" + std::to_string(e.length) + ")"; },
            [](const EmptyOneof& e) { return "EmptyOneof(" + debug_quote(e.name) + ")"; },
            [](const MissingField& e) { return "MissingField(" + debug_quote(e.name) + ")"; },
            [](const UnknownEventKind& e) { return "UnknownEventKind(" + std::to_string(e.value) + ")"; },
        },
        value_);
}

}  // namespace tarvek
