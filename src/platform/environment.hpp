#pragma once

// Environment variables, the user-profile directory and the user name.
//
// The portable code speaks of the Windows variables USERPROFILE and USERNAME;
// on POSIX the layer falls back to HOME and USER when those are unset.

#include <optional>
#include <string>

namespace tarvek::platform {

// The variable's value as raw bytes (a platform string), or nullopt when unset.
std::optional<std::string> env_var_os(const char* name);

// The variable's value when it is set and valid UTF-8; nullopt otherwise.
std::optional<std::string> env_var_unicode(const char* name);

// The user-profile directory: USERPROFILE, else HOME, each only when set and
// valid UTF-8.
std::optional<std::string> user_profile_dir();

// The user name variable: USERNAME when set, else USER. nullopt when neither
// is set or the chosen value is not valid UTF-8.
std::optional<std::string> user_name();

}  // namespace tarvek::platform
