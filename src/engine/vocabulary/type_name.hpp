#pragma once

// The stored name of a key or value type: how a table's definition records the
// types it was created with, and how type mismatches are reported.

#include <cstdint>
#include <span>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

namespace tarvek::engine {

enum class TypeClassification : std::uint8_t {
    Internal,
    UserDefined,
    Internal2,
};

// "Internal", "UserDefined" or "Internal2".
std::string_view type_classification_name(TypeClassification classification) noexcept;

struct TypeName {
    TypeClassification classification = TypeClassification::Internal;
    std::string name;

    static TypeName internal(std::string name) { return TypeName{TypeClassification::Internal, std::move(name)}; }

    bool operator==(const TypeName&) const = default;

    // Stored form: one byte, the classification's position + 1, then the
    // name's UTF-8 bytes without terminator or length.
    static TypeName from_bytes(std::span<const std::uint8_t> stored);
    std::size_t stored_size() const noexcept { return 1 + name.size(); }
    void append_stored(std::vector<std::uint8_t>& out) const;

    // The name alone, as error texts print it: "u64".
    const std::string& display() const noexcept { return name; }
    // TypeName { classification: Internal, name: "u64" }
    std::string debug() const;
};

}  // namespace tarvek::engine
