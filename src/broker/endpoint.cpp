/*
 * Checks bare pipe names for endpoints and converts endpoints to and from their wire form. create
 * is the only path that checks a name; the wire conversions copy both fields as they are.
 */
#include "broker/endpoint.hpp"

#include <string_view>

#include "base/overload.hpp"
#include "base/text.hpp"

namespace tarvek::broker {

std::string EndpointNameError::debug() const {
    return std::visit(Overload{
                          [](const Empty&) { return std::string("Empty"); },
                          [](const PrefixedPipeName& e) { return "PrefixedPipeName { got: " + debug_quote(e.got) + " }"; },
                      },
                      value_);
}

std::expected<Endpoint, EndpointNameError> Endpoint::create(std::string namespace_id, std::string name) {
    if (name.empty()) return std::unexpected(EndpointNameError(EndpointNameError::Empty{}));
    static constexpr std::string_view PIPE_PREFIX = "\\\\.\\pipe\\";
    // A name shorter than the nine-character prefix cannot carry it; "//./PIPE/x" is long enough
    // and is refused, since its head folds to the prefix.
    if (name.size() >= PIPE_PREFIX.size()) {
        // Only this copy of the head is folded, so the stored path and the error's got keep the
        // caller's spelling.
        std::string head = name.substr(0, PIPE_PREFIX.size());
        for (char& c : head) {
            c = ascii_lower(c);
            if (c == '/') c = '\\';
        }
        if (head == PIPE_PREFIX) {
            return std::unexpected(EndpointNameError(EndpointNameError::PrefixedPipeName{std::move(name)}));
        }
    }
    return Endpoint{std::move(namespace_id), std::move(name)};
}

wire::Endpoint Endpoint::to_wire() const {
    wire::Endpoint out;
    out.set_namespace_id(namespace_id);
    out.set_path(path);
    return out;
}

Endpoint Endpoint::from_wire(const wire::Endpoint& endpoint) {
    // Taken without create's checks, so an endpoint from the wire may hold an empty or prefixed
    // path.
    return Endpoint{endpoint.namespace_id(), endpoint.path()};
}

}  // namespace tarvek::broker
