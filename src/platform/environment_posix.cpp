/*
 * Reads environment variables with getenv and applies the USERPROFILE/HOME and USERNAME/USER
 * fallbacks.
 */
#include "platform/environment.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace tarvek::platform {

std::optional<std::string> env_var_os(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied at once, because later environment changes may invalidate the pointer that getenv
    // returns.
    return std::string(value);
}

std::optional<std::string> env_var_unicode(const char* name) {
    auto value = env_var_os(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> user_profile_dir() {
    if (auto profile = env_var_unicode("USERPROFILE")) return profile;
    return env_var_unicode("HOME");
}

// Unlike user_profile_dir, a USERNAME that is set but not valid UTF-8 gives nullopt without trying
// USER.
std::optional<std::string> user_name() {
    auto value = env_var_os("USERNAME");
    if (!value) value = env_var_os("USER");
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

}  // namespace tarvek::platform
