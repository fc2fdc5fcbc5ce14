#pragma once

// The failure of decoding one protobuf message: what went wrong, and where.
// The place is the chain of (message, field) pairs from the outermost message
// down to the one being read, for example WireRequest.kind, then
// WireCookRecord.sha256. The innermost entry may name only the message, when
// the failure was not inside one of its known fields (a malformed key, say).

#include <string>
#include <vector>

namespace tarvek {

class DecodeError {
public:
    struct Context {
        std::string message;  // "WireCookRecord"
        std::string field;    // "sha256", or empty when not inside a known field
        bool operator==(const Context&) const = default;
    };

    explicit DecodeError(std::string description) : description_(std::move(description)) {}

    // Adds an enclosing level; called while the failure travels outwards, so
    // the innermost level is added first.
    void add_context(std::string message, std::string field);

    const std::string& description() const noexcept { return description_; }
    // Outermost level first.
    std::vector<Context> context() const { return {context_.rbegin(), context_.rend()}; }

    // "failed to decode WireRequest.kind > WireCookRecord.sha256: invalid UTF-8 in a string field".
    std::string display() const;
    // DecodeError { description: "...", stack: [("WireRequest", "kind"), ("WireCookRecord", "sha256")] }
    std::string debug() const;

    bool operator==(const DecodeError&) const = default;

private:
    std::string description_;
    std::vector<Context> context_;  // innermost first
};

}  // namespace tarvek
