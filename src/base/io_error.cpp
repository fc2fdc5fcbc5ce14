/*
 * Names error kinds, maps errno values onto them, and builds and formats IoError values.
 * from_errno keeps the numeric code and takes its message from strerror, while custom carries no
 * code. display and debug each pick their form by whether a code is present, so the constructor
 * used decides how an error prints.
 */
#include "base/io_error.hpp"

#include <cerrno>
#include <cstring>

#include "base/text.hpp"

namespace tarvek {

std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
    switch (kind) {
        case IoErrorKind::NotFound: return "NotFound";
        case IoErrorKind::PermissionDenied: return "PermissionDenied";
        case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
        case IoErrorKind::ConnectionReset: return "ConnectionReset";
        case IoErrorKind::BrokenPipe: return "BrokenPipe";
        case IoErrorKind::AlreadyExists: return "AlreadyExists";
        case IoErrorKind::WouldBlock: return "WouldBlock";
        case IoErrorKind::InvalidInput: return "InvalidInput";
        case IoErrorKind::InvalidData: return "InvalidData";
        case IoErrorKind::TimedOut: return "TimedOut";
        case IoErrorKind::WriteZero: return "WriteZero";
        case IoErrorKind::Interrupted: return "Interrupted";
        case IoErrorKind::Unsupported: return "Unsupported";
        case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
        case IoErrorKind::OutOfMemory: return "OutOfMemory";
        case IoErrorKind::Other: return "Other";
    }
    // Reached only for a value outside the enumerators, such as one cast from a raw byte.
    return "Other";
}

IoErrorKind io_error_kind_from_errno(int code) noexcept {
    switch (code) {
        case ENOENT: return IoErrorKind::NotFound;
        // Several errno values can share one kind; any value not listed here, such as EIO, falls
        // to Other.
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EAGAIN: return IoErrorKind::WouldBlock;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EINTR: return IoErrorKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP: return IoErrorKind::Unsupported;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        default: return IoErrorKind::Other;
    }
}

IoError IoError::from_errno(int code) {
    // For example, from_errno(EACCES) has kind PermissionDenied, keeps the code as given, and
    // takes strerror's text as its message.
    return IoError(io_error_kind_from_errno(code), code, std::strerror(code));
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
    return IoError(kind, std::nullopt, std::move(message));
}

std::string IoError::display() const {
    if (os_code_) {
        return message_ + " (os error " + std::to_string(*os_code_) + ")";
    }
    return message_;
}

std::string IoError::debug() const {
    if (os_code_) {
        // Here the message passes through debug_quote, while display uses it unchanged.
        return "Os { code: " + std::to_string(*os_code_) + ", kind: " +
               std::string(io_error_kind_name(kind_)) + ", message: " + debug_quote(message_) + " }";
    }
    // Custom errors put the message under error rather than message and show no code.
    return "Custom { kind: " + std::string(io_error_kind_name(kind_)) +
           ", error: " + debug_quote(message_) + " }";
}

}  // namespace tarvek
