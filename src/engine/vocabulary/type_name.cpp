/*
 * Converts a TypeName to and from its stored form and names its classification for debug text; the
 * classification byte maps 1, 2 and 3 to Internal, UserDefined and Internal2 in both directions.
 */
#include "engine/vocabulary/type_name.hpp"

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "base/text.hpp"

namespace tarvek::engine {

std::string_view type_classification_name(TypeClassification classification) noexcept {
    switch (classification) {
        case TypeClassification::Internal: return "Internal";
        case TypeClassification::UserDefined: return "UserDefined";
        case TypeClassification::Internal2: return "Internal2";
    }
    // Reached only for a value outside the three enumerators.
    return "Internal";
}

TypeName TypeName::from_bytes(std::span<const std::uint8_t> stored) {
    // Any first byte other than 1, 2 or 3 is fatal, as is invalid UTF-8; an empty name after that
    // byte is allowed.
    fatal_unless(!stored.empty(), "stored type name is empty");
    TypeClassification classification;
    switch (stored[0]) {
        case 1: classification = TypeClassification::Internal; break;
        case 2: classification = TypeClassification::UserDefined; break;
        case 3: classification = TypeClassification::Internal2; break;
        default: fatal("internal error: entered unreachable code");
    }
    const std::string_view name = as_text(stored.subspan(1));
    fatal_unless(is_valid_utf8(name), "stored type name is not valid UTF-8");
    return TypeName{classification, std::string(name)};
}

void TypeName::append_stored(std::vector<std::uint8_t>& out) const {
    // Example: Internal "u64" appends 1, 'u', '6', '4', the four bytes that stored_size gives.
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(classification) + 1));
    const auto bytes = as_bytes(name);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::string TypeName::debug() const {
    return "TypeName { classification: " + std::string(type_classification_name(classification)) +
           ", name: " + debug_quote(name) + " }";
}

}  // namespace tarvek::engine
