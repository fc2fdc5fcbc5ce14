/*
 * Tests path hashing and the names and directories derived from paths, in both Windows and POSIX
 * styles. path_hash_stream turns a path into the bytes that are hashed: the components without
 * separators, a prefix record for Windows drive and UNC forms, and an 8-byte trailing record.
 * path_hash is the 64-bit hash of that stream, and endpoint_name joins a sanitised user name with
 * the first twelve hex digits of the hash. The resolve tests fix how the cache root, config file
 * and bin directory are chosen from the cache-dir variable and the home profile.
 */
#include "cache_lib/cache_paths.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"

namespace tarvek {
namespace {

// Joins string views into raw bytes. Views built with an explicit length keep their embedded zero
// bytes, where a plain literal would stop at the first zero.
std::vector<std::uint8_t> bytes_of(std::initializer_list<std::string_view> parts) {
    std::vector<std::uint8_t> out;
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(PathHash, WindowsWorkedExample) {
    const std::string path = "C:\\Users\\builder\\.tarvek\\cache";
    const auto stream = path_hash_stream(path, PathStyle::Windows);
    // Components are written with no separators or lengths between them, the drive letter C
    // counting as one, after an 8-byte record.
    const auto expected = bytes_of({std::string_view("\x05\0\0\0\0\0\0\0", 8), "C", "Users", "builder", ".tarvek",
                                    "cache", std::string_view("\x01\0\0\0\0\0\0\xd1", 8)});
    EXPECT_EQ(to_hex(stream), to_hex(expected));
    // endpoint_name below uses the first 12 hex digits of this value, 4d58b021ff3f.
    EXPECT_EQ(path_hash(path, PathStyle::Windows), 0x4d58b021ff3f6140ULL);
    EXPECT_EQ(endpoint_name(std::string("builder"), path, PathStyle::Windows), "tarvek-daemon-builder-4d58b021ff3f");
}

TEST(PathHash, WindowsEquivalencesAndDifferences) {
    const std::uint64_t base = path_hash("C:\\Users\\builder\\.tarvek\\cache", PathStyle::Windows);
    // Forward slashes, a lower-case drive letter, a '.' component and a trailing separator each
    // hash the same as the base path.
    for (const char* same : {"c:/Users/builder/.tarvek/cache", "C:\\Users\\builder\\.\\.tarvek\\cache",
                             "C:\\Users\\builder\\.tarvek\\cache\\"}) {
        EXPECT_EQ(path_hash(same, PathStyle::Windows), base) << same;
    }
    // Case still matters outside the drive letter, so a lower-case "users" gives a different hash.
    EXPECT_EQ(path_hash("C:\\users\\builder\\.tarvek\\cache", PathStyle::Windows), 0xb72635bd6f6a3910ULL);
    // '..' is hashed as a component, not resolved, so x\.. changes the hash.
    EXPECT_EQ(path_hash("C:\\Users\\builder\\x\\..\\.tarvek\\cache", PathStyle::Windows), 0x26958867793ba057ULL);
}

TEST(PathHash, WindowsPrefixForms) {
    struct Case {
        const char* path;
        std::uint64_t hash;
    };
    const Case cases[] = {
        {"\\\\server\\share\\cache", 0xe19187eea3b85dbeULL},
        {"\\\\?\\C:\\Users\\builder\\.tarvek\\cache", 0xd835e20ffe659ee0ULL},
        {"\\\\?\\UNC\\server\\share\\cache", 0x63c83509718009afULL},
        {"relative\\cache", 0x12ebb6f5825e1fbeULL},
    };
    for (const auto& c : cases) {
        // Comparing hex strings makes a mismatch print readable digits.
        EXPECT_EQ(u64_to_hex(path_hash(c.path, PathStyle::Windows)), u64_to_hex(c.hash)) << c.path;
    }
    // The UNC record: kind 4, then the server and share, each with its length.
    const auto unc = path_hash_stream("\\\\server\\share\\cache", PathStyle::Windows);
    const auto expected = bytes_of({std::string_view("\x04\0\0\0\0\0\0\0\x06\0\0\0\0\0\0\0", 16), "server",
                                    std::string_view("\x05\0\0\0\0\0\0\0", 8), "share", "cache",
                                    std::string_view("\x01\0\0\0\0\0\0\x40", 8)});
    EXPECT_EQ(to_hex(unc), to_hex(expected));
}

TEST(PathHash, PosixStream) {
    const std::string path = "/home/builder/.tarvek/cache";
    const auto stream = path_hash_stream(path, PathStyle::Posix);
    // POSIX paths have no prefix record, only the components and the trailing 8-byte record.
    const auto expected = bytes_of(
        {"home", "builder", ".tarvek", "cache", std::string_view("\x01\0\0\0\0\0\0\xd0", 8)});
    EXPECT_EQ(to_hex(stream), to_hex(expected));
    EXPECT_EQ(endpoint_name(std::string("builder"), path, PathStyle::Posix), "tarvek-daemon-builder-fe5ebc87de34");
    // "." after a separator and a trailing separator are not hashed; ".." is.
    EXPECT_EQ(path_hash("/home/./builder/.tarvek/cache/", PathStyle::Posix), path_hash(path, PathStyle::Posix));
    EXPECT_NE(path_hash("/home/x/../builder/.tarvek/cache", PathStyle::Posix), path_hash(path, PathStyle::Posix));
    // A backslash is an ordinary byte on POSIX.
    EXPECT_EQ(to_hex(path_hash_stream("a\\b", PathStyle::Posix)),
              to_hex(bytes_of({"a\\b", std::string_view("\0\0\0\0\0\0\0\xc0", 8)})));
}

TEST(UserName, Sanitising) {
    // Each character outside the kept set becomes one underscore, whatever its byte length. Here
    // the two-byte UTF-8 character, the space and '#' each give one, and the four-byte character
    // in the third case also gives one.
    EXPECT_EQ(sanitize_user_name("B\xc3\xbcro PC#2"), "B_ro_PC_2");
    EXPECT_EQ(sanitize_user_name("builder"), "builder");
    EXPECT_EQ(sanitize_user_name("\xf0\x9f\x98\x80x"), "_x");
    const std::string cache = "/c";
    const std::string digits = u64_to_hex(path_hash(cache, PathStyle::Posix)).substr(0, 12);
    // With no user name, "tarvek" is used. An empty name is kept empty, which leaves a double
    // dash.
    EXPECT_EQ(endpoint_name(std::nullopt, cache, PathStyle::Posix), "tarvek-daemon-tarvek-" + digits);
    EXPECT_EQ(endpoint_name(std::string(), cache, PathStyle::Posix), "tarvek-daemon--" + digits);
}

TEST(CachePathsResolve, Rules) {
    // With neither the variable nor a profile directory there is no root; the error's debug form
    // is NoHomeDir.
    const auto none = resolve_cache_paths_from(std::nullopt, std::nullopt, PathStyle::Windows);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().debug(), "NoHomeDir");
    // An empty cache-dir variable counts as unset.
    EXPECT_FALSE(resolve_cache_paths_from(std::string(), std::nullopt, PathStyle::Windows).has_value());

    // With only a profile, every path lies under <profile>\.tarvek.
    auto profile = resolve_cache_paths_from(std::nullopt, std::string("C:\\Users\\builder"), PathStyle::Windows);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->root, "C:\\Users\\builder\\.tarvek");
    EXPECT_EQ(profile->cache_dir, "C:\\Users\\builder\\.tarvek\\cache");
    EXPECT_EQ(profile->config_file, "C:\\Users\\builder\\.tarvek\\config.toml");

    // With only the variable, the root is the variable itself, and the bin directory goes under
    // it.
    auto only_var = resolve_cache_paths_from(std::string("D:\\c"), std::nullopt, PathStyle::Windows);
    ASSERT_TRUE(only_var.has_value());
    EXPECT_EQ(only_var->home_bin_dir, "D:\\c\\bin");

    // With both, the root follows the variable but home_bin_dir still comes from the profile.
    auto both = resolve_cache_paths_from(std::string("D:\\c"), std::string("C:\\Users\\b"), PathStyle::Windows);
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->root, "D:\\c");
    EXPECT_EQ(both->home_bin_dir, "C:\\Users\\b\\.tarvek\\bin");

    // Joining: a bare drive and a trailing separator take no extra separator;
    // an empty profile gives a relative root.
    EXPECT_EQ(join_path("C:", "cache", PathStyle::Windows), "C:cache");
    EXPECT_EQ(join_path("C:\\x\\", "cache", PathStyle::Windows), "C:\\x\\cache");
    auto empty_profile = resolve_cache_paths_from(std::nullopt, std::string(), PathStyle::Posix);
    ASSERT_TRUE(empty_profile.has_value());
    // An empty profile gives the bare relative ".tarvek", with no leading separator.
    EXPECT_EQ(empty_profile->root, ".tarvek");
    // A separator is added only when the base does not already end with one.
    EXPECT_EQ(join_path("/home/b/", "x", PathStyle::Posix), "/home/b/x");
    EXPECT_EQ(join_path("/home/b", "x", PathStyle::Posix), "/home/b/x");
}

}  // namespace
}  // namespace tarvek
