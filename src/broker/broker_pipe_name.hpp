#pragma once

// The per-user broker pipe and the switch that turns the broker off.
//
// Every process of a user derives the same broker pipe without configuration:
//
//   identity text  "windows-sid:" + lower-case hex of the user's binary SID
//   user SID hash  first 8 bytes of BLAKE3(identity text), 16 lower-case hex
//   pipe name      "zuv-v1-" + hash + "-shared"          (always 30 bytes)
//   pipe path      "\\.\pipe\" + pipe name              (always 39 bytes)
//
// PELLARD_DISABLE: unset uses the broker, exactly "1" switches it off, any
// other value (the empty one included) is a configuration error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tarvek::broker {

inline constexpr std::string_view BROKER_PIPE_PREFIX = "zuv-v1";
inline constexpr std::string_view BROKER_PIPE_SUFFIX = "-shared";
inline constexpr std::string_view PIPE_NAMESPACE = "\\\\.\\pipe\\";
inline constexpr std::string_view IDENTITY_PREFIX = "windows-sid:";
inline constexpr std::size_t USER_SID_HASH_LEN = 16;
inline constexpr std::size_t MAX_PIPE_PATH_LEN = 260;
inline constexpr std::string_view MAX_PIPE_PATH_NAME = "Windows MAX_PATH";
inline constexpr const char* DISABLE_VAR = "PELLARD_DISABLE";

// Why the user's identity could not be read. The cases mirror the steps of
// reading an access token; a Unix user's SID comes from its uid, which cannot
// fail, so none of them occurs there.
class UserIdentityError {
public:
    struct OpenProcessToken { std::uint32_t last_error; };
    struct SizeQuery { std::uint32_t ok; std::uint32_t last_error; };
    struct ZeroRequiredBytes {};
    struct RealQuery { std::uint32_t last_error; };
    struct NullSid {};
    struct InvalidSid {};
    struct ImplausibleSidLength { std::uint32_t len; };
    using Variant = std::variant<OpenProcessToken, SizeQuery, ZeroRequiredBytes, RealQuery, NullSid, InvalidSid,
                                 ImplausibleSidLength>;

    UserIdentityError(Variant v) : value_(std::move(v)) {}
    const Variant& value() const noexcept { return value_; }
    // "OpenProcessToken failed (GetLastError=5)", ...
    std::string display() const;

private:
    Variant value_;
};

class BrokerPathError {
public:
    struct InvalidName { std::string name; std::string reason; };
    struct PathTooLong { std::string limit_name; std::size_t len; std::size_t max; };
    struct UserIdentity { std::string text; };
    using Variant = std::variant<InvalidName, PathTooLong, UserIdentity>;

    BrokerPathError(Variant v) : value_(std::move(v)) {}
    const Variant& value() const noexcept { return value_; }
    // "invalid name X: reason", "derived path exceeds Windows MAX_PATH (261 > 260)",
    // "failed to read platform user identity: ...".
    std::string display() const;
    // InvalidName { name: "..", reason: ".." }, ...
    std::string debug() const;

private:
    Variant value_;
};

struct BrokerPipePath {
    std::string name;  // "zuv-v1-<hash>-shared"
    std::string path;  // "\\.\pipe\" + name
};

// "windows-sid:" and the lower-case hex of `sid`.
std::string user_identity_text(std::span<const std::uint8_t> sid);

// The first 8 bytes of BLAKE3(`identity`) as 16 lower-case hex digits.
std::string user_sid_hash(std::string_view identity);

// The user SID hash of the current process's user.
std::expected<std::string, UserIdentityError> platform_user_identity();

// Exactly 16 bytes (checked first), each 0-9 or a-f.
std::expected<void, BrokerPathError> validate_user_sid_hash(std::string_view hash);

std::expected<BrokerPipePath, BrokerPathError> broker_pipe_path(std::string_view user_sid_hash);

// The current user's broker pipe path, or the failure's display text.
std::expected<std::string, std::string> broker_endpoint();

// PELLARD_DISABLE holds a value other than "1"; `value` is the text (bytes
// that are not UTF-8 replaced).
struct InvalidDisableVar {
    std::string value;
    // PELLARD_DISABLE must be unset or 1, got "<value, debug-quoted>"
    std::string display() const;
};

// The one reader of PELLARD_DISABLE: false when it is unset, true when it is
// exactly "1", InvalidDisableVar for any other value.
std::expected<bool, InvalidDisableVar> broker_disabled();

}  // namespace tarvek::broker
