#pragma once

// An IPC endpoint: the pipe a daemon serves, named by its bare pipe name
// (never with the "\\.\pipe\" prefix) and a namespace, always empty on this
// platform.

#include <expected>
#include <string>
#include <type_traits>
#include <variant>

#include "broker.pb.h"

namespace tarvek::broker {

// Why a pipe name is refused as an endpoint path.
class EndpointNameError {
public:
    struct Empty {
        bool operator==(const Empty&) const = default;
    };
    // The name already carries the pipe namespace prefix; `got` holds it unchanged.
    struct PrefixedPipeName {
        std::string got;
        bool operator==(const PrefixedPipeName&) const = default;
    };
    using Variant = std::variant<Empty, PrefixedPipeName>;

    EndpointNameError(Variant v) : value_(std::move(v)) {}
    template <class Case>
        requires std::is_constructible_v<Variant, Case>
    EndpointNameError(Case c) : value_(std::move(c)) {}
    const Variant& value() const noexcept { return value_; }
    // Empty, or PrefixedPipeName { got: "\\\\.\\pipe\\x" }.
    std::string debug() const;
    bool operator==(const EndpointNameError&) const = default;

private:
    Variant value_;
};

struct Endpoint {
    std::string namespace_id;
    std::string path;

    // An endpoint for the bare pipe name `name`, kept exactly as passed.
    // Refuses an empty name, and a name that begins with "\\.\pipe\" once
    // ASCII letters are lower-cased and "/" is read as "\".
    static std::expected<Endpoint, EndpointNameError> create(std::string namespace_id, std::string name);

    wire::Endpoint to_wire() const;
    static Endpoint from_wire(const wire::Endpoint& endpoint);

    bool operator==(const Endpoint&) const = default;
};

}  // namespace tarvek::broker
