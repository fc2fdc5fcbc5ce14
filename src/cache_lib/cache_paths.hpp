#pragma once

// The cache root and the paths derived from it, and the daemon's endpoint
// name. The tool's client computes the same name from the same inputs, so the
// path hash must come out bit for bit the same.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cache_lib/cache_lib_error.hpp"

namespace tarvek {

// Which path rules apply: Windows (drive and UNC prefixes, "\" and "/" as
// separators) or POSIX ("/" only, no prefixes). The daemon uses the native
// style; the other is kept so that names can be computed for either platform.
enum class PathStyle { Windows, Posix };

#if defined(_WIN32)
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

struct CachePaths {
    std::string root;
    std::string bin_dir;
    std::string home_bin_dir;
    std::string cache_dir;
    std::string config_file;
    std::string state_db;  // root/state.qorm: the daemon's state database
    std::string cook_dir;  // cache_dir/cook: cooked artifacts, named by their SHA-256
};

// Joins a relative name onto a path: one separator between them, none when the
// path is empty or already ends in a separator (or, in the Windows style, is a
// bare drive such as "C:").
std::string join_path(std::string_view base, std::string_view name, PathStyle style = kNativePathStyle);

// Resolves the cache paths from the environment (TARVEK_CACHE_DIR, then the
// user-profile directory joined with ".tarvek"). Touches no file.
std::expected<CachePaths, CacheLibError> resolve_cache_paths();

// Same, from explicit inputs: the cache-dir variable (raw) and the user-profile
// root directory (already checked as Unicode).
std::expected<CachePaths, CacheLibError> resolve_cache_paths_from(
    const std::optional<std::string>& cache_dir_var, const std::optional<std::string>& user_profile,
    PathStyle style = kNativePathStyle);

// Every character other than an ASCII letter or digit becomes one "_".
std::string sanitize_user_name(std::string_view name);

// The byte stream that the endpoint hash is computed over: the path's prefix
// record, its component bytes, and the word folded from component lengths.
std::vector<std::uint8_t> path_hash_stream(std::string_view path, PathStyle style);

// SipHash-1-3 (zero key) of path_hash_stream(path, style).
std::uint64_t path_hash(std::string_view path, PathStyle style);

// "tarvek-daemon-<user>-<12 hex digits>" for a given user text (nullopt means
// unset or not Unicode) and cache directory.
std::string endpoint_name(const std::optional<std::string>& user, std::string_view cache_dir,
                          PathStyle style = kNativePathStyle);

// The daemon's endpoint name, with the user from the environment.
std::string daemon_pipe_name(const CachePaths& paths);

// "\\.\pipe\" followed by the endpoint name.
std::string pipe_path(std::string_view endpoint);

}  // namespace tarvek
