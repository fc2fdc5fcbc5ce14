/*
 * Works out where the cache lives and what the daemon's pipe is called. resolve_cache_paths_from
 * picks a root from the cache variable or the user profile and joins the fixed entries under it
 * with join_path. daemon_pipe_name combines the sanitized user name with the first 12 characters
 * of the hex path_hash of the cache directory. The hash runs over the bytes from path_hash_stream:
 * an optional Windows prefix record from windows_prefix, each component's text with separators
 * dropped, and a final mixed count of component lengths.
 */
#include "cache_lib/cache_paths.hpp"

#include <bit>

#include "base/bytes.hpp"
#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "platform/environment.hpp"

namespace tarvek {
namespace {

// These tests are ASCII-only, so no byte of a multi-byte UTF-8 character ever matches.
bool is_ascii_alpha(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_alnum(char c) noexcept { return is_ascii_alpha(c) || (c >= '0' && c <= '9'); }

// Index of the first byte at or after `from` that satisfies `is_sep`, or size.
template <class Pred>
std::size_t find_sep(std::string_view s, std::size_t from, Pred is_sep) {
    while (from < s.size() && !is_sep(s[from])) ++from;
    return from;
}

// Every number in the stream is written as a u64 through append_le, whatever its source type.
void append_u64(std::vector<std::uint8_t>& out, std::uint64_t v) { append_le(out, v); }
void append_text(std::vector<std::uint8_t>& out, std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
}
// The length goes before the text, so server "ab" with share "c" and server "a" with share "bc"
// write different bytes.
void append_named(std::vector<std::uint8_t>& out, std::string_view s) {
    append_u64(out, s.size());
    append_text(out, s);
}

struct Prefix {
    std::size_t length = 0;
    bool verbatim = false;
};

// Recognises a Windows path prefix, writes its record and returns its length.
Prefix windows_prefix(std::string_view p, std::vector<std::uint8_t>& out) {
    const auto back = [](char c) { return c == '\\'; };
    const auto any_sep = [](char c) { return c == '\\' || c == '/'; };
    // For the prefix comparisons only, "/" among the first 8 bytes counts as "\".
    const auto at = [&](std::size_t i) -> char {
        if (i >= p.size()) return '\0';
        return (i < 8 && p[i] == '/') ? '\\' : p[i];
    };
    const bool verbatim_start = p.size() >= 4 && p.substr(0, 4) == "\\\\?\\";
    if (verbatim_start) {
        const std::string_view rest = p.substr(4);
        if (rest.size() >= 4 && rest.substr(0, 4) == "UNC\\") {
            // Example: for \\?\UNC\srv\sh\x the server is "srv" and the share "sh". The length is
            // 8+3+3 = 14, which is where "\x" starts.
            const std::size_t server_end = find_sep(p, 8, back);
            const std::string_view server = p.substr(8, server_end - 8);
            std::string_view share;
            if (server_end < p.size()) {
                const std::size_t share_end = find_sep(p, server_end + 1, back);
                share = p.substr(server_end + 1, share_end - server_end - 1);
            }
            append_u64(out, 1);
            append_named(out, server);
            append_named(out, share);
            return {8 + server.size() + (share.empty() ? 0 : share.size() + 1), true};
        }
        if (rest.size() >= 2 && is_ascii_alpha(rest[0]) && rest[1] == ':' &&
            (rest.size() == 2 || rest[2] == '\\' || rest[2] == '/')) {
            append_u64(out, 2);
            // The drive letter is upper-cased, so c: and C: write the same record.
            out.push_back(static_cast<std::uint8_t>(ascii_upper(rest[0])));
            return {6, true};
        }
        const std::size_t name_end = find_sep(p, 4, back);
        append_u64(out, 0);
        append_named(out, p.substr(4, name_end - 4));
        return {name_end, true};
    }
    // Because of at(), //./name is a device prefix too; the name runs to the next '/' or '\'.
    if (at(0) == '\\' && at(1) == '\\' && at(2) == '.' && at(3) == '\\') {
        const std::size_t name_end = find_sep(p, 4, any_sep);
        append_u64(out, 3);
        append_named(out, p.substr(4, name_end - 4));
        return {name_end, false};
    }
    if (at(0) == '\\' && at(1) == '\\') {
        const std::size_t server_end = find_sep(p, 2, any_sep);
        const std::string_view server = p.substr(2, server_end - 2);
        // A UNC record needs both a non-empty server and a non-empty share. For \\srv\sh\a the
        // length is 2+3+1+2 = 8.
        if (!server.empty() && server_end < p.size()) {
            const std::size_t share_end = find_sep(p, server_end + 1, any_sep);
            const std::string_view share = p.substr(server_end + 1, share_end - server_end - 1);
            if (!share.empty()) {
                append_u64(out, 4);
                append_named(out, server);
                append_named(out, share);
                return {2 + server.size() + 1 + share.size(), false};
            }
        }
        // Two leading separators without a full server and share give no record and a length of 0,
        // so the whole path goes to the component loop.
        return {0, false};
    }
    // A disk prefix is just the letter and the colon; any separator after them is left to the
    // component loop.
    if (p.size() >= 2 && is_ascii_alpha(p[0]) && p[1] == ':') {
        append_u64(out, 5);
        out.push_back(static_cast<std::uint8_t>(ascii_upper(p[0])));
        return {2, false};
    }
    return {0, false};
}

}  // namespace

std::string join_path(std::string_view base, std::string_view name, PathStyle style) {
    std::string out(base);
    // A separator is added only after a non-empty base. It is left out after a trailing '/', and
    // in Windows style after a trailing '\' or a bare drive, so "C:" and "bin" give C:bin.
    bool separator = !base.empty();
    if (separator) {
        const char last = base.back();
        if (last == '/' || (style == PathStyle::Windows && last == '\\')) separator = false;
        if (style == PathStyle::Windows && base.size() == 2 && is_ascii_alpha(base[0]) && base[1] == ':') {
            separator = false;
        }
    }
    if (separator) out.push_back(style == PathStyle::Windows ? '\\' : '/');
    out.append(name);
    return out;
}

std::expected<CachePaths, CacheLibError> resolve_cache_paths_from(
    const std::optional<std::string>& cache_dir_var, const std::optional<std::string>& user_profile,
    PathStyle style) {
    std::optional<std::string> profile_root;
    // The profile root is computed even when the cache variable wins, because home_bin_dir always
    // prefers it.
    if (user_profile) profile_root = join_path(*user_profile, ".tarvek", style);
    std::string root;
    // An empty cache variable counts as unset; with neither value present the result is NoHomeDir.
    if (cache_dir_var && !cache_dir_var->empty()) {
        root = *cache_dir_var;
    } else if (profile_root) {
        root = *profile_root;
    } else {
        return std::unexpected(CacheLibError(CacheLibError::NoHomeDir{}));
    }
    CachePaths paths;
    paths.bin_dir = join_path(root, "bin", style);
    paths.home_bin_dir = join_path(profile_root ? *profile_root : root, "bin", style);
    paths.cache_dir = join_path(root, "cache", style);
    paths.config_file = join_path(root, "config.toml", style);
    paths.state_db = join_path(root, "state.qorm", style);
    paths.cook_dir = join_path(paths.cache_dir, "cook", style);
    // root is moved only after every path built from it.
    paths.root = std::move(root);
    return paths;
}

std::expected<CachePaths, CacheLibError> resolve_cache_paths() {
    // No style is passed here, so the declared default style applies.
    return resolve_cache_paths_from(platform::env_var_os("TARVEK_CACHE_DIR"), platform::user_profile_dir());
}

std::string sanitize_user_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (is_ascii_alnum(c)) {
            out.push_back(c);
            continue;
        }
        // Any other character becomes '_': "Ann-Lee" gives Ann_Lee, and "jörg", whose ö is two
        // bytes, gives j_rg.
        out.push_back('_');
        // One "_" per character: skip the continuation bytes of a multi-byte one.
        while (i + 1 < name.size() && (static_cast<std::uint8_t>(name[i + 1]) & 0xc0) == 0x80) ++i;
    }
    return out;
}

std::vector<std::uint8_t> path_hash_stream(std::string_view path, PathStyle style) {
    std::vector<std::uint8_t> out;
    out.reserve(path.size() + 32);
    Prefix prefix;
    // Posix paths get no prefix record; their stream holds only components and the count.
    if (style == PathStyle::Windows) prefix = windows_prefix(path, out);
    // Clamped so that substr never starts past the end of the path.
    const std::string_view r = path.substr(std::min(prefix.length, path.size()));
    const bool verbatim = prefix.verbatim;
    const auto is_sep = [&](char c) {
        if (c == '/') return style == PathStyle::Posix || !verbatim;
        return c == '\\' && style == PathStyle::Windows;
    };
    std::uint64_t c = 0;
    const auto component = [&](std::size_t from, std::size_t to) {
        append_text(out, r.substr(from, to - from));
        // c mixes the component lengths: each component adds its length and then rotates c right
        // by 2. For "/a/bc" the lengths are 1 then 2, c ends at 0x9000000000000000, and the stream
        // is "abc" followed by that value.
        c = std::rotr(c + (to - from), 2);
    };
    std::size_t s = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (!is_sep(r[i])) continue;
        // Empty components from repeated or leading separators are never written, so a//b/ gives
        // the same bytes as a/b.
        if (i > s) component(s, i);
        s = i + 1;
        // A "." component right after a separator is left out.
        if (!verbatim && s < r.size() && r[s] == '.' && (s + 1 == r.size() || is_sep(r[s + 1]))) {
            // A "." at the very start of r stays a component, and ".." is never skipped.
            ++s;
        }
        // The loop continues at s (the separator after a skipped "." is seen next).
        if (s > i + 1) i = s - 1;
    }
    // The text after the last separator is the final component.
    if (s < r.size()) component(s, r.size());
    append_u64(out, c);
    return out;
}

std::uint64_t path_hash(std::string_view path, PathStyle style) {
    // Paths that give the same stream, such as a/./b and a/b, hash alike.
    return siphash13_zero_key(path_hash_stream(path, style));
}

std::string endpoint_name(const std::optional<std::string>& user, std::string_view cache_dir, PathStyle style) {
    // A missing user is named tarvek before sanitizing.
    const std::string sanitized = sanitize_user_name(user ? *user : std::string("tarvek"));
    // Only the first 12 characters of the hex hash are kept.
    return "tarvek-daemon-" + sanitized + "-" + u64_to_hex(path_hash(cache_dir, style)).substr(0, 12);
}

std::string daemon_pipe_name(const CachePaths& paths) {
    // The pipe name hashes cache_dir, not root, using the default style.
    return endpoint_name(platform::user_name(), paths.cache_dir);
}

std::string pipe_path(std::string_view endpoint) { return "\\\\.\\pipe\\" + std::string(endpoint); }

}  // namespace tarvek
