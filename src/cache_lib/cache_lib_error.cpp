/*
 * Renders a CacheLibError as text in two forms. display gives a message prefixed by the error's
 * kind. debug gives the case name with its payload: text payloads go through debug_quote, and the
 * Io case uses IoError's own debug form.
 */
#include "cache_lib/cache_lib_error.hpp"

#include "base/overload.hpp"
#include "base/text.hpp"

namespace tarvek {
// Other shows its text with no prefix, and NoHomeDir, having no payload, always gives the same
// message.
std::string CacheLibError::display() const {
    return std::visit(
        Overload{
            [](const UnsupportedPlatform& e) { return "unsupported platform: " + e.text; },
            [](const NoHomeDir&) { return std::string("could not determine the home directory"); },
            [](const Io& e) { return "I/O error: " + e.error.display(); },
            [](const Network& e) { return "network error: " + e.text; },
            [](const ToolNotFound& e) { return "tool not found: " + e.text; },
            [](const Archive& e) { return "archive error: " + e.text; },
            [](const Other& e) { return e.text; },
        },
        value_);
}

std::string CacheLibError::debug() const {
    return std::visit(
        Overload{
            [](const UnsupportedPlatform& e) { return "UnsupportedPlatform(" + debug_quote(e.text) + ")"; },
            [](const NoHomeDir&) { return std::string("NoHomeDir"); },
            [](const Io& e) { return "Io(" + e.error.debug() + ")"; },
            [](const Network& e) { return "Network(" + debug_quote(e.text) + ")"; },
            [](const ToolNotFound& e) { return "ToolNotFound(" + debug_quote(e.text) + ")"; },
            [](const Archive& e) { return "Archive(" + debug_quote(e.text) + ")"; },
            [](const Other& e) { return "Other(" + debug_quote(e.text) + ")"; },
        },
        value_);
}

}  // namespace tarvek
