#pragma once

// The I/O error that every layer carries when the operating system (or a
// check standing in for it) fails: a kind, the OS error code where there is
// one, and a message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvek {

enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
};

std::string_view io_error_kind_name(IoErrorKind kind) noexcept;

class IoError {
public:
    // An error reported by the operating system as `errno` value `code`.
    static IoError from_errno(int code);
    // An error made by this program with its own message.
    static IoError custom(IoErrorKind kind, std::string message);

    IoErrorKind kind() const noexcept { return kind_; }
    std::optional<int> os_code() const noexcept { return os_code_; }
    const std::string& message() const noexcept { return message_; }

    // "Permission denied (os error 13)" or the custom message.
    std::string display() const;
    // Os { code: 13, kind: PermissionDenied, message: "Permission denied" }
    // or Custom { kind: Other, error: "text" }.
    std::string debug() const;

    bool operator==(const IoError&) const = default;

private:
    IoError(IoErrorKind kind, std::optional<int> code, std::string message)
        : kind_(kind), os_code_(code), message_(std::move(message)) {}

    IoErrorKind kind_;
    std::optional<int> os_code_;
    std::string message_;
};

// The kind an errno value maps to.
IoErrorKind io_error_kind_from_errno(int code) noexcept;

}  // namespace tarvek
