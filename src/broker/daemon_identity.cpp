/*
 * Builds, converts and compares the identity record of a daemon process. DaemonIdentity::current
 * resolves the running executable, hashes it through hash_executable, then stamps the pid, the
 * boot id from HostIdentity and the wall clock. to_daemon_process and daemon_process_to_identity
 * carry the record to and from the wire message; the reading side checks the endpoint and the
 * digest length before filling anything. identity_mismatch_field holds the comparison rules, and
 * matches only asks whether it found a difference. daemon_endpoint and current_backend_identity
 * tie the record to the pipe name of a cache directory.
 */
#include "broker/daemon_identity.hpp"

#include <algorithm>
#include <vector>

#include "base/fatal.hpp"
#include "base/overload.hpp"
#include "base/text.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tarvek::broker {

std::string IdentityError::display() const {
    return std::visit(
        Overload{
            [](const MissingIpcEndpoint&) { return std::string("daemon process is missing ipc_endpoint"); },
            [](const ExeSha256Length& e) {
                return "daemon process exe_sha256 must be 32 bytes, got " + std::to_string(e.len);
            },
            [](const CurrentExe& e) { return "failed to resolve current executable: " + e.error.display(); },
            [](const HashExecutable& e) { return "failed to hash executable: " + e.error.display(); },
        },
        value_);
}

std::string boot_id_from(std::uint64_t wall_unix_ns, std::uint64_t boot_clock_ms) {
    constexpr std::uint64_t NS_PER_MS = 1'000'000, NS_PER_S = 1'000'000'000;
    // Milliseconds above UINT64_MAX / 1'000'000 would overflow the multiply, so the uptime
    // saturates instead, which then makes booted_at_ns 0.
    const std::uint64_t uptime_ns = boot_clock_ms > UINT64_MAX / NS_PER_MS ? UINT64_MAX : boot_clock_ms * NS_PER_MS;
    const std::uint64_t booted_at_ns = wall_unix_ns > uptime_ns ? wall_unix_ns - uptime_ns : 0;
    // Example: wall 100'700'000'000 ns and boot clock 30'500 ms give an uptime of 30'500'000'000
    // ns, a boot time of 70'200'000'000 ns and the id "windows-boot-70".
    return "windows-boot-" + std::to_string(booted_at_ns / NS_PER_S);
}

HostIdentity HostIdentity::current() {
    // The boot clock first: a wall clock read after it can only make the
    // difference larger by the time between the two reads.
    const std::uint64_t boot_ms = platform::boot_time_ms();
    return HostIdentity{boot_id_from(platform::unix_time_ns(), boot_ms), ""};
}

std::expected<Sha256Digest, IoError> hash_executable(const std::string& path) {
    Sha256Stream stream;
    // The digest is fed piece by piece, so the file is never held whole in memory.
    auto read =
        platform::read_file_chunks(path, [&](std::span<const std::uint8_t> piece) { stream.update(piece); });
    // A failed read drops the partial digest and passes the IoError on unchanged.
    if (!read) return std::unexpected(read.error());
    return stream.finish();
}

std::expected<DaemonIdentity, IdentityError> DaemonIdentity::current(Endpoint endpoint,
                                                                     std::optional<std::uint32_t> idle_timeout_secs) {
    const auto exe = platform::current_exe();
    if (!exe) {
        // The resolution yields no IoError of its own here, so a custom NotFound error is reported
        // in its place.
        return std::unexpected(IdentityError(
            IdentityError::CurrentExe{IoError::custom(IoErrorKind::NotFound, "current_exe unavailable")}));
    }
    auto digest = hash_executable(*exe);
    if (!digest) return std::unexpected(IdentityError(IdentityError::HashExecutable{digest.error()}));
    // Nothing is filled until the executable is resolved and hashed, so either failure returns
    // before any clock is read.
    DaemonIdentity identity;
    identity.pid = platform::current_pid();
    identity.exe_path = *exe;
    identity.exe_sha256 = *digest;
    identity.boot_id = HostIdentity::current().boot_id;
    // Read after hashing, so the start time comes after the time spent reading the executable.
    identity.started_at_unix_ms = platform::unix_time_ms();
    identity.ipc_endpoint = std::move(endpoint);
    identity.idle_timeout_secs = idle_timeout_secs;
    return identity;
}

wire::DaemonProcess DaemonIdentity::to_daemon_process() const {
    wire::DaemonProcess out;
    out.set_pid(pid);
    out.set_exe_path(utf8_lossy(exe_path));
    // The 32 digest bytes go into the bytes field raw, which is the length
    // daemon_process_to_identity demands back.
    out.set_exe_sha256(std::string(exe_sha256.begin(), exe_sha256.end()));
    *out.mutable_ipc_endpoint() = ipc_endpoint.to_wire();
    out.set_started_at_unix_ms(started_at_unix_ms);
    out.set_boot_id(boot_id);
    // Set only when present, so an absent limit stays absent on the wire and has_idle_timeout_secs
    // tells the two apart when read back.
    if (idle_timeout_secs) out.set_idle_timeout_secs(*idle_timeout_secs);
    return out;
}

std::expected<DaemonIdentity, IdentityError> daemon_process_to_identity(const wire::DaemonProcess& process) {
    if (!process.has_ipc_endpoint()) return std::unexpected(IdentityError(IdentityError::MissingIpcEndpoint{}));
    const std::string& sha = process.exe_sha256();
    // The length must be exactly 32 before the copy below, because the copy writes into the
    // fixed-size digest; a 31-byte field gives ExeSha256Length{31}.
    if (sha.size() != 32) return std::unexpected(IdentityError(IdentityError::ExeSha256Length{sha.size()}));
    DaemonIdentity identity;
    identity.pid = process.pid();
    // Kept as reported, not normalized; comparison goes through same_path.
    identity.exe_path = process.exe_path();
    std::copy(sha.begin(), sha.end(), identity.exe_sha256.begin());
    // from_wire does not go through Endpoint::create, so the reported path is taken without its
    // name checks.
    identity.ipc_endpoint = Endpoint::from_wire(process.ipc_endpoint());
    identity.started_at_unix_ms = process.started_at_unix_ms();
    identity.boot_id = process.boot_id();
    if (process.has_idle_timeout_secs()) identity.idle_timeout_secs = process.idle_timeout_secs();
    return identity;
}

namespace {

// The components of a path: "/" and "\" separate, empty and "." components
// are dropped, and a leading separator is kept as a root component of its own.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    // A leading "/" or "\" becomes the root component "/", so "\a" equals "/a" but neither equals
    // "a".
    if (!path.empty() && is_separator(path.front())) out.emplace_back("/");
    std::size_t start = 0;
    // The loop runs one past the end so the last component is flushed; "a//./b\" yields ["a",
    // "b"]. ".." is kept as a component, so "a/../b" differs from "b".
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || is_separator(path[i])) {
            const auto part = path.substr(start, i - start);
            if (!part.empty() && part != ".") out.push_back(part);
            start = i + 1;
        }
    }
    return out;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
    return path_components(a) == path_components(b);
}

std::string_view identity_mismatch_field(const DaemonIdentity& expected, const DaemonIdentity& reported) {
    if (expected.pid != reported.pid) return "pid";
    if (!same_path(expected.exe_path, reported.exe_path)) return "exe_path";
    if (expected.exe_sha256 != reported.exe_sha256) return "exe_sha256";
    if (expected.boot_id != reported.boot_id) return "boot_id";
    if (expected.ipc_endpoint != reported.ipc_endpoint) return "ipc_endpoint";
    return "unknown";
}

bool DaemonIdentity::matches(const DaemonIdentity& expected, const DaemonIdentity& reported) {
    // Depends on the exact sentinel text returned when no field differs; a change there must be
    // made here too.
    return identity_mismatch_field(expected, reported) == "unknown";
}

std::string normalize_exe_path(std::string_view path) {
    std::string out = utf8_lossy(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    // The extended-length form "\\?\C:\X.exe" becomes "//?/C:/X.exe" after the replacement, and
    // after this erase and lower-casing compares equal to "c:/x.exe".
    if (out.starts_with("//?/")) out.erase(0, 4);
    return to_ascii_lower(out);
}

std::optional<std::uint32_t> identity_idle_timeout(std::uint64_t idle_timeout_secs) {
    // Example: 4'294'967'295 is kept, 4'294'967'296 gives no limit at all.
    if (idle_timeout_secs > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(idle_timeout_secs);
}

Endpoint daemon_endpoint(const CachePaths& paths) {
    auto endpoint = Endpoint::create("", daemon_pipe_name(paths));
    if (!endpoint) {
        fatal("daemon_pipe_name returns a bare, non-empty pipe name: " + endpoint.error().debug());
    }
    return std::move(*endpoint);
}

std::expected<DaemonIdentity, IdentityError> current_backend_identity(const CachePaths& paths,
                                                                      std::optional<std::uint32_t> idle_timeout_secs) {
    return DaemonIdentity::current(daemon_endpoint(paths), idle_timeout_secs);
}

}  // namespace tarvek::broker
