/*
 * Derives the current user's broker pipe path and reads the switch that turns the broker off. The
 * SID becomes identity text, is hashed to 16 hex digits, checked, and framed into a pipe name and
 * path; broker_endpoint runs that chain and flattens each failure into its display text. The error
 * types render in two forms: display for people and debug, where every string goes through
 * debug_quote.
 */
#include "broker/broker_pipe_name.hpp"

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/overload.hpp"
#include "base/text.hpp"
#include "platform/environment.hpp"
#include "platform/user_identity.hpp"

namespace tarvek::broker {

std::string UserIdentityError::display() const {
    // Every lambda must return std::string for std::visit, which is why those with a plain literal
    // wrap it in std::string.
    return std::visit(
        Overload{
            [](const OpenProcessToken& e) {
                return "OpenProcessToken failed (GetLastError=" + std::to_string(e.last_error) + ")";
            },
            [](const SizeQuery& e) {
                return "GetTokenInformation size query failed (ok=" + std::to_string(e.ok) +
                       ", GetLastError=" + std::to_string(e.last_error) + ")";
            },
            [](const ZeroRequiredBytes&) {
                return std::string("GetTokenInformation reported 0 required bytes");
            },
            [](const RealQuery& e) {
                return "GetTokenInformation real query failed (GetLastError=" + std::to_string(e.last_error) + ")";
            },
            [](const NullSid&) { return std::string("TOKEN_USER returned a null SID pointer"); },
            [](const InvalidSid&) { return std::string("IsValidSid returned false"); },
            [](const ImplausibleSidLength& e) {
                return "GetLengthSid returned implausible length " + std::to_string(e.len);
            },
        },
        value_);
}

std::string BrokerPathError::display() const {
    return std::visit(
        Overload{
            [](const InvalidName& e) { return "invalid name " + e.name + ": " + e.reason; },
            [](const PathTooLong& e) {
                return "derived path exceeds " + e.limit_name + " (" + std::to_string(e.len) + " > " +
                       std::to_string(e.max) + ")";
            },
            [](const UserIdentity& e) { return "failed to read platform user identity: " + e.text; },
        },
        value_);
}

// Strings pass through debug_quote, so quotes or control characters inside a name or reason cannot
// break the structured form.
std::string BrokerPathError::debug() const {
    return std::visit(
        Overload{
            [](const InvalidName& e) {
                return "InvalidName { name: " + debug_quote(e.name) + ", reason: " + debug_quote(e.reason) + " }";
            },
            [](const PathTooLong& e) {
                return "PathTooLong { limit_name: " + debug_quote(e.limit_name) + ", len: " + std::to_string(e.len) +
                       ", max: " + std::to_string(e.max) + " }";
            },
            [](const UserIdentity& e) { return "UserIdentity(" + debug_quote(e.text) + ")"; },
        },
        value_);
}

std::string user_identity_text(std::span<const std::uint8_t> sid) {
    return std::string(IDENTITY_PREFIX) + to_hex(sid);
}

std::string user_sid_hash(std::string_view identity) {
    const auto digest =
        blake3({reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size()});
    // USER_SID_HASH_LEN / 2 = 8 digest bytes, two hex digits each, gives the 16 characters
    // validate_user_sid_hash demands.
    return to_hex(std::span(digest).first(USER_SID_HASH_LEN / 2));
}

std::expected<std::string, UserIdentityError> platform_user_identity() {
    return user_sid_hash(user_identity_text(platform::current_user_sid()));
}

std::expected<void, BrokerPathError> validate_user_sid_hash(std::string_view hash) {
    // Length is checked first, so a wrong-length hash is reported as such even if it also holds
    // non-hex bytes; upper-case digits such as 'A' fail the second check.
    if (hash.size() != USER_SID_HASH_LEN) {
        return std::unexpected(BrokerPathError(BrokerPathError::InvalidName{
            std::string(hash), "user_sid_hash must be exactly 16 hex characters"}));
    }
    for (const char c : hash) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return std::unexpected(
                BrokerPathError(BrokerPathError::InvalidName{std::string(hash), "user_sid_hash must be lowercase hex"}));
        }
    }
    return {};
}

std::expected<BrokerPipePath, BrokerPathError> broker_pipe_path(std::string_view user_sid_hash) {
    if (auto valid = validate_user_sid_hash(user_sid_hash); !valid) return std::unexpected(valid.error());
    BrokerPipePath out;
    // With a validated hash the name is 6 + 1 + 16 + 7 = 30 bytes and the 9-byte namespace makes
    // the path 39, so with these constants the limit test below does not trip.
    out.name = std::string(BROKER_PIPE_PREFIX) + "-" + std::string(user_sid_hash) + std::string(BROKER_PIPE_SUFFIX);
    out.path = std::string(PIPE_NAMESPACE) + out.name;
    if (out.path.size() > MAX_PIPE_PATH_LEN) {
        return std::unexpected(BrokerPathError(
            BrokerPathError::PathTooLong{std::string(MAX_PIPE_PATH_NAME), out.path.size(), MAX_PIPE_PATH_LEN}));
    }
    return out;
}

std::expected<std::string, std::string> broker_endpoint() {
    const auto hash = platform_user_identity();
    // The identity error is reduced to its display text and wrapped, giving e.g. "failed to read
    // platform user identity: OpenProcessToken failed (GetLastError=5)".
    if (!hash) return std::unexpected(BrokerPathError(BrokerPathError::UserIdentity{hash.error().display()}).display());
    auto path = broker_pipe_path(*hash);
    if (!path) return std::unexpected(path.error().display());
    return std::move(path->path);
}

std::string InvalidDisableVar::display() const {
    return "PELLARD_DISABLE must be unset or 1, got " + debug_quote(value);
}

std::expected<bool, InvalidDisableVar> broker_disabled() {
    const auto raw = platform::env_var_os(DISABLE_VAR);
    if (!raw) return false;
    // The raw value is converted lossily before the comparison so the error always carries text; "
    // 1", "true" or the empty string are not exactly "1" and come back as InvalidDisableVar.
    auto value = utf8_lossy(*raw);
    if (value == "1") return true;
    return std::unexpected(InvalidDisableVar{std::move(value)});
}

}  // namespace tarvek::broker
