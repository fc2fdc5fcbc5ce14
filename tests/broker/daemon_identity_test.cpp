/*
 * Tests the daemon identity record: deriving the boot id from two clocks, bounding the idle
 * timeout to 32 bits, building the running process's identity and hashing its executable,
 * converting to and from the wire message, comparing identities field by field, normalizing
 * executable paths and validating pipe-name endpoints. sample_identity supplies one fixed record.
 * The round-trip, conversion and matching tests copy that record and alter a single field or
 * message part, so each case isolates the effect of one change.
 */
#include "broker/daemon_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/bytes.hpp"
#include "broker/frame.hpp"
#include "broker/messages.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/process.hpp"

namespace tarvek::broker {
namespace {

DaemonIdentity sample_identity() {
    DaemonIdentity id;
    id.pid = 4242;
    id.exe_path = "/opt/tarvek/bin/tarvek-daemon";
    // Fills the digest with the bytes 1, 2, 3 and so on. Every position is non-zero and distinct,
    // so flipping one bit of the last byte in the matching test is a detectable change.
    for (std::size_t i = 0; i < id.exe_sha256.size(); ++i) id.exe_sha256[i] = static_cast<std::uint8_t>(i + 1);
    // The namespace is left empty and the path is a bare pipe name, which is the shape
    // daemon_endpoint produces.
    id.ipc_endpoint = Endpoint{"", "tarvek-daemon-tester-0123456789ab"};
    id.started_at_unix_ms = 1'700'000'000'123;
    id.boot_id = "windows-boot-1699999989";
    id.idle_timeout_secs = 1800;
    return id;
}

// The boot id is the wall clock minus the time since boot, in whole seconds, with the subtraction
// done before truncating. Example: 1'700'000'000.2 s minus 10.5 s is 1'699'999'989.7 s, which
// gives 1699999989; 1'700'000'000.6 s minus 10.5 s gives 1699999990.
TEST(BootId, WholeSecondsOfWallClockMinusBootClock) {
    struct Case {
        std::uint64_t wall_ns;
        std::uint64_t boot_ms;
        const char* expected;
    };
    const Case cases[] = {
        {1'700'000'000'200'000'000, 10'500, "windows-boot-1699999989"},
        {1'700'000'000'600'000'000, 10'500, "windows-boot-1699999990"},
        {1'700'000'000'500'000'000, 10'500, "windows-boot-1699999990"},  // exactly on the second
        {1'700'000'000'499'999'999, 10'500, "windows-boot-1699999989"},  // full precision, then truncated
        {1'000'000'000, 5'000, "windows-boot-0"},                        // uptime beyond the wall clock
        {0, 0, "windows-boot-0"},                                        // clock before the epoch reads 0
        {UINT64_MAX, UINT64_MAX, "windows-boot-0"},
    };
    for (const auto& c : cases) EXPECT_EQ(boot_id_from(c.wall_ns, c.boot_ms), c.expected) << c.wall_ns;
    // The live host identity must carry the same prefix and an empty namespace, which matches the
    // endpoints built elsewhere in these tests.
    EXPECT_TRUE(HostIdentity::current().boot_id.starts_with("windows-boot-"));
    EXPECT_EQ(HostIdentity::current().namespace_id, "");
}

// Timeouts up to 4294967295 (the 32-bit maximum) are kept unchanged. One more, or any larger
// 64-bit value, is dropped to nullopt rather than truncated.
TEST(IdleTimeout, PresentWhenItFits32Bits) {
    EXPECT_EQ(identity_idle_timeout(0), 0u);
    EXPECT_EQ(identity_idle_timeout(1800), 1800u);
    EXPECT_EQ(identity_idle_timeout(4294967295ull), 4294967295u);
    EXPECT_EQ(identity_idle_timeout(4294967296ull), std::nullopt);
    EXPECT_EQ(identity_idle_timeout(9223372036854775807ull), std::nullopt);
}

TEST(DaemonIdentity, CurrentProcessHashesItsExecutable) {
    test::TempDir dir;
    // The cache paths come from a fresh temporary directory, so the pipe name derived from them is
    // unique to this run.
    const auto paths = resolve_cache_paths_from(dir.path(), std::nullopt).value();
    const auto identity = current_backend_identity(paths, 60);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->pid, platform::current_pid());
    EXPECT_EQ(identity->exe_path, *platform::current_exe());
    // The file read is capped at 1u << 30 bytes (1 GiB), which is ample for the test binary. The
    // digest must equal a one-shot SHA-256 of the whole file.
    const auto bytes = platform::read_file(identity->exe_path, 1u << 30).value();
    EXPECT_EQ(identity->exe_sha256, sha256(as_bytes(bytes)));
    EXPECT_EQ(identity->ipc_endpoint, (Endpoint{"", daemon_pipe_name(paths)}));
    EXPECT_EQ(identity->idle_timeout_secs, 60u);
    EXPECT_TRUE(identity->boot_id.starts_with("windows-boot-"));
    // Only a plausibility floor on the Unix-millisecond start time, since the exact value depends
    // on when the test runs.
    EXPECT_GT(identity->started_at_unix_ms, 1'600'000'000'000u);
}

TEST(HashExecutable, HashesRegularFilesOnlyAndInPieces) {
    test::TempDir dir;
    const std::string file = dir.path() + "/exe";
    // 300'000 bytes, each (i * 7) truncated to a char. The content is long enough to need several
    // reads and varies byte to byte, so a chunked hash that dropped or repeated a piece would not
    // match the one-shot digest.
    std::string content(300'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(platform::write_file(file, content));
    EXPECT_EQ(hash_executable(file).value(), sha256(as_bytes(content)));

    // A FIFO, a device and a directory are refused without being read (a
    // FIFO would block a plain open, /dev/zero never ends).
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The missing path shares the same failure channel as the refused kinds. It is reused below to
    // check the error's display text.
    for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path(), dir.path() + "/missing"}) {
        EXPECT_FALSE(hash_executable(path)) << path;
    }
    // Wrapping the hashing error in IdentityError prefixes the OS message and code to form the
    // user-facing text.
    const auto error = IdentityError(IdentityError::HashExecutable{hash_executable(dir.path() + "/missing").error()});
    EXPECT_EQ(error.display(), "failed to hash executable: No such file or directory (os error 2)");
}

TEST(DaemonIdentity, WireFormRoundTripsAndKeepsPresence) {
    const DaemonIdentity id = sample_identity();
    // The wire form must report the endpoint as present and carry the 1800 s limit. Decoding the
    // encoded bytes and converting back must give an equal identity.
    const auto process = id.to_daemon_process();
    EXPECT_TRUE(process.has_ipc_endpoint());
    EXPECT_EQ(process.idle_timeout_secs(), 1800u);
    const auto decoded = decode_daemon_process(encode_to_vec(process));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(daemon_process_to_identity(*decoded).value(), id);

    // Absent timeout and default endpoint: the timeout disappears from the encoding, while the
    // endpoint stays encoded as a present but empty field.
    DaemonIdentity no_limit = id;
    no_limit.idle_timeout_secs.reset();
    no_limit.ipc_endpoint = Endpoint{};
    const auto bytes = encode_to_vec(no_limit.to_daemon_process());
    // Field 6 (the boot id) ends the encoding: no field 7 follows.
    EXPECT_TRUE(as_text(bytes).ends_with("\x32\x17windows-boot-1699999989"));
    // Searching for this pair shows that clearing the endpoint still leaves the endpoint field in
    // the bytes, so presence survives the round trip below.
    const std::vector<std::uint8_t> empty_endpoint{0x22, 0x00};
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), empty_endpoint.begin(), empty_endpoint.end()), bytes.end());
    EXPECT_EQ(daemon_process_to_identity(decode_daemon_process(bytes).value()).value(), no_limit);

    // A path that is not UTF-8 travels with replacement characters.
    DaemonIdentity odd = id;
    // 0xFF alone is not valid UTF-8. The wire path replaces it with U+FFFD, encoded as EF BF BD.
    odd.exe_path = "/opt/\xff/daemon";
    EXPECT_EQ(odd.to_daemon_process().exe_path(), "/opt/\xEF\xBF\xBD/daemon");
}

// Conversion reports a missing endpoint ahead of a bad digest length. Both digest lengths 31 and
// 33 are hidden once the endpoint is cleared.
TEST(DaemonIdentity, ConversionChecksEndpointBeforeDigestLength) {
    auto process = sample_identity().to_daemon_process();
    // A 31-byte digest with the endpoint still present yields the length error, and the error
    // carries the actual length.
    process.set_exe_sha256(std::string(31, 'x'));
    const auto short_digest = daemon_process_to_identity(process);
    ASSERT_FALSE(short_digest);
    EXPECT_EQ(short_digest.error(), IdentityError(IdentityError::ExeSha256Length{31}));
    EXPECT_EQ(short_digest.error().display(), "daemon process exe_sha256 must be 32 bytes, got 31");

    process.clear_ipc_endpoint();
    EXPECT_EQ(daemon_process_to_identity(process).error().display(), "daemon process is missing ipc_endpoint");
    process.set_exe_sha256(std::string(33, 'x'));
    EXPECT_EQ(daemon_process_to_identity(process).error(), IdentityError(IdentityError::MissingIpcEndpoint{}));
}

// Each case alters one copy of the sample record. The first differing field is named in a fixed
// order, and "unknown" means the copies match.
TEST(DaemonIdentity, MatchAndFirstMismatchingField) {
    struct Case {
        const char* name;
        void (*change)(DaemonIdentity&);
        const char* field;  // "unknown": they match
    };
    // Start time and idle limit are ignored, and so are doubled separators, dot segments and
    // backslashes in the path. A change of letter case, a relative path, or a change to the
    // endpoint namespace or path is a mismatch. When both pid and boot id differ, pid is reported
    // first.
    const Case cases[] = {
        {"identical", [](DaemonIdentity&) {}, "unknown"},
        {"start time", [](DaemonIdentity& r) { r.started_at_unix_ms = 1; }, "unknown"},
        {"idle limit", [](DaemonIdentity& r) { r.idle_timeout_secs.reset(); }, "unknown"},
        {"path with doubled separators and dots",
         [](DaemonIdentity& r) { r.exe_path = "/opt//tarvek/./bin/tarvek-daemon"; }, "unknown"},
        {"path with backslashes", [](DaemonIdentity& r) { r.exe_path = "\\opt\\tarvek\\bin\\tarvek-daemon"; },
         "unknown"},
        {"path letters differ", [](DaemonIdentity& r) { r.exe_path = "/opt/tarvek/bin/Tarvek-daemon"; },
         "exe_path"},
        {"relative path", [](DaemonIdentity& r) { r.exe_path = "opt/tarvek/bin/tarvek-daemon"; }, "exe_path"},
        {"pid", [](DaemonIdentity& r) { r.pid = 1; }, "pid"},
        {"pid and boot id", [](DaemonIdentity& r) { r.pid = 1; r.boot_id = "windows-boot-1"; }, "pid"},
        {"digest", [](DaemonIdentity& r) { r.exe_sha256[31] ^= 1; }, "exe_sha256"},
        {"boot id", [](DaemonIdentity& r) { r.boot_id = "windows-boot-1699999990"; }, "boot_id"},
        {"endpoint namespace", [](DaemonIdentity& r) { r.ipc_endpoint.namespace_id = "n"; }, "ipc_endpoint"},
        {"endpoint path case", [](DaemonIdentity& r) { r.ipc_endpoint.path = "Tarvek-daemon-tester-0123456789ab"; },
         "ipc_endpoint"},
    };
    const DaemonIdentity expected = sample_identity();
    for (const auto& c : cases) {
        DaemonIdentity reported = expected;
        c.change(reported);
        EXPECT_EQ(identity_mismatch_field(expected, reported), c.field) << c.name;
        // matches is true exactly when the mismatch query finds no field, so the two functions
        // cannot disagree.
        EXPECT_EQ(DaemonIdentity::matches(expected, reported), std::string_view(c.field) == "unknown") << c.name;
    }
}

TEST(NormalizeExePath, ComparisonForm) {
    // Both extended-length prefix spellings are stripped, backslashes become slashes and only
    // ASCII letters are lowercased. Multi-byte UTF-8 stays as is, invalid bytes become U+FFFD and
    // an empty path stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"\\\\?\\C:\\Tools\\Daemon.EXE", "c:/tools/daemon.exe"},
        {"//?/C:/x", "c:/x"},
        {"/usr/Bin/tarvek-daemon", "/usr/bin/tarvek-daemon"},
        {"/a/\xC3\x84/B", "/a/\xC3\x84/b"},  // only ASCII letters change
        {"/a/\xff", "/a/\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_exe_path(in), out) << in;
}

TEST(Endpoint, CreateRefusesEmptyAndPrefixedNames) {
    struct Case {
        const char* name;
        std::optional<EndpointNameError> error;
    };
    // The pipe-namespace prefix is refused in either slash style and any letter case, even with
    // nothing after it. It counts only at the very start of the name.
    const Case cases[] = {
        {"tarvek-daemon-Tester-0123", std::nullopt},
        {"", EndpointNameError::Empty{}},
        {"\\\\.\\pipe\\x", EndpointNameError::PrefixedPipeName{"\\\\.\\pipe\\x"}},
        {"\\\\.\\PIPE\\x", EndpointNameError::PrefixedPipeName{"\\\\.\\PIPE\\x"}},
        {"//./pipe/x", EndpointNameError::PrefixedPipeName{"//./pipe/x"}},
        {"\\\\.\\pipe\\", EndpointNameError::PrefixedPipeName{"\\\\.\\pipe\\"}},
        {"\\\\.\\pipe", std::nullopt},  // eight characters: never a prefix
        {"x\\\\.\\pipe\\", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = Endpoint::create("", c.name);
        if (c.error) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(got->path, c.name);
            EXPECT_EQ(got->namespace_id, "");
        }
    }
    // The debug form of a refused name quotes it with every backslash doubled.
    EXPECT_EQ(EndpointNameError(EndpointNameError::Empty{}).debug(), "Empty");
    EXPECT_EQ(EndpointNameError(EndpointNameError::PrefixedPipeName{"\\\\.\\pipe\\x"}).debug(),
              "PrefixedPipeName { got: \"\\\\\\\\.\\\\pipe\\\\x\" }");
}

// The daemon's endpoint is just the pipe name derived from the cache paths, with no namespace.
TEST(Endpoint, DaemonEndpointIsTheBarePipeName) {
    test::TempDir dir;
    const auto paths = resolve_cache_paths_from(dir.path(), std::nullopt).value();
    const Endpoint endpoint = daemon_endpoint(paths);
    EXPECT_EQ(endpoint.namespace_id, "");
    EXPECT_EQ(endpoint.path, daemon_pipe_name(paths));
}

}  // namespace
}  // namespace tarvek::broker
