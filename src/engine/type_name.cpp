/*
 * Gives each type classification its display name and builds the debug text of a TypeName, quoting
 * the name with debug_quote.
 */
#include "engine/type_name.hpp"

#include "base/text.hpp"

namespace tarvek::engine {

std::string_view type_classification_name(TypeClassification classification) noexcept {
    switch (classification) {
        case TypeClassification::Internal: return "Internal";
        case TypeClassification::UserDefined: return "UserDefined";
        case TypeClassification::Internal2: return "Internal2";
    }
    // A value outside the three listed enumerators is also shown as Internal.
    return "Internal";
}

std::string TypeName::debug() const {
    return "TypeName { classification: " + std::string(type_classification_name(classification)) +
           ", name: " + debug_quote(name) + " }";
}

}  // namespace tarvek::engine
