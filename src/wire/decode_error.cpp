/*
 * Renders a DecodeError as text in two forms; context_ is stored innermost first, so both
 * renderings walk it in reverse to print the outermost level first.
 */
#include "wire/decode_error.hpp"

#include "base/text.hpp"

namespace tarvek {

void DecodeError::add_context(std::string message, std::string field) {
    context_.push_back(Context{std::move(message), std::move(field)});
}

std::string DecodeError::display() const {
    std::string out = "failed to decode ";
    // With no context at all the place reads just "message", giving "failed to decode message:
    // ...".
    if (context_.empty()) out += "message";
    for (auto it = context_.rbegin(); it != context_.rend(); ++it) {
        if (it != context_.rbegin()) out += " > ";
        out += it->message;
        // An entry with an empty field prints its message name alone, with no trailing dot.
        if (!it->field.empty()) out += "." + it->field;
    }
    out += ": " + description_;
    return out;
}

std::string DecodeError::debug() const {
    std::string out = "DecodeError { description: " + debug_quote(description_) + ", stack: [";
    for (auto it = context_.rbegin(); it != context_.rend(); ++it) {
        if (it != context_.rbegin()) out += ", ";
        out += "(" + debug_quote(it->message) + ", " + debug_quote(it->field) + ")";
    }
    out += "] }";
    return out;
}

}  // namespace tarvek
