#pragma once

// The identity record of a daemon process: what a daemon reports about itself
// in every identity-probe answer, and what a prober expects of a live daemon.
// Its wire form is the DaemonProcess message.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/digest.hpp"
#include "base/io_error.hpp"
#include "broker.pb.h"
#include "broker/endpoint.hpp"
#include "cache_lib/cache_paths.hpp"

namespace tarvek::broker {

class IdentityError {
public:
    struct MissingIpcEndpoint {
        bool operator==(const MissingIpcEndpoint&) const = default;
    };
    struct ExeSha256Length {
        std::size_t len;
        bool operator==(const ExeSha256Length&) const = default;
    };
    struct CurrentExe {
        IoError error;
        bool operator==(const CurrentExe&) const = default;
    };
    struct HashExecutable {
        IoError error;
        bool operator==(const HashExecutable&) const = default;
    };
    using Variant = std::variant<MissingIpcEndpoint, ExeSha256Length, CurrentExe, HashExecutable>;

    IdentityError(Variant v) : value_(std::move(v)) {}
    const Variant& value() const noexcept { return value_; }
    // "daemon process is missing ipc_endpoint",
    // "daemon process exe_sha256 must be 32 bytes, got 31",
    // "failed to resolve current executable: ...", "failed to hash executable: ...".
    std::string display() const;
    bool operator==(const IdentityError&) const = default;

private:
    Variant value_;
};

// The part of the host's identity that identity records carry.
struct HostIdentity {
    std::string boot_id;
    std::string namespace_id;  // always empty on this platform

    static HostIdentity current();
};

// "windows-boot-" and the whole seconds of (wall clock since the epoch −
// time since boot), computed at full precision and truncated; 0 when the
// uptime exceeds the wall clock. The prefix is kept on every platform: boot
// ids are compared only between processes of this system. Two computations
// moments apart differ by one when the difference sits on a second boundary.
std::string boot_id_from(std::uint64_t wall_unix_ns, std::uint64_t boot_clock_ms);

// SHA-256 of the whole regular file at `path`, read in pieces; a FIFO or a
// device there is refused, never read.
std::expected<Sha256Digest, IoError> hash_executable(const std::string& path);

struct DaemonIdentity {
    std::uint32_t pid = 0;
    std::string exe_path;
    Sha256Digest exe_sha256{};
    Endpoint ipc_endpoint;
    std::uint64_t started_at_unix_ms = 0;
    std::string boot_id;
    std::optional<std::uint32_t> idle_timeout_secs;  // absent: no limit that fits 32 bits

    // The identity of the current process serving `endpoint`: its executable
    // (resolved, then hashed), pid, the boot id and the wall clock now.
    static std::expected<DaemonIdentity, IdentityError> current(Endpoint endpoint,
                                                                std::optional<std::uint32_t> idle_timeout_secs);

    // The wire form: ipc_endpoint always present, idle_timeout_secs exactly
    // when the identity has one, exe_path with invalid UTF-8 replaced.
    wire::DaemonProcess to_daemon_process() const;

    // Whether `reported` is the daemon `expected` describes: pid, exe_path (as
    // paths), exe_sha256, boot_id and both endpoint texts agree. The start
    // time and the idle limit are not compared.
    static bool matches(const DaemonIdentity& expected, const DaemonIdentity& reported);

    bool operator==(const DaemonIdentity&) const = default;
};

// The identity a DaemonProcess describes. A missing ipc_endpoint is reported
// before a bad digest length.
std::expected<DaemonIdentity, IdentityError> daemon_process_to_identity(const wire::DaemonProcess& process);

// The first member in which the two identities differ under the rules of
// matches, in the order pid, exe_path, exe_sha256, boot_id, ipc_endpoint;
// "unknown" when none does.
std::string_view identity_mismatch_field(const DaemonIdentity& expected, const DaemonIdentity& reported);

// Whether two paths are equal component by component: "/" and "\" both
// separate, and repeated separators and "." components do not count.
// The identity comparison's rule, letters compared exactly. The local process
// check folds ASCII case (normalize_exe_path) on purpose: keep the two apart.
bool same_path(std::string_view a, std::string_view b);

// The comparison form of an executable path: invalid UTF-8 replaced, every
// "\" made "/", a leading "//?/" removed, ASCII letters lower-cased.
// The local process check's rule (verify_daemon_process). The identity
// comparison keeps letters exact (same_path) on purpose: keep the two apart.
std::string normalize_exe_path(std::string_view path);

// The idle limit as an identity carries it: present when it fits 32 bits.
std::optional<std::uint32_t> identity_idle_timeout(std::uint64_t idle_timeout_secs);

// The endpoint of the daemon serving `paths`: an empty namespace and the
// daemon's bare pipe name. A pipe name that Endpoint::create refuses is a
// fatal assertion.
Endpoint daemon_endpoint(const CachePaths& paths);

// The daemon's own identity at start-up: daemon_endpoint, then
// DaemonIdentity::current.
std::expected<DaemonIdentity, IdentityError> current_backend_identity(const CachePaths& paths,
                                                                      std::optional<std::uint32_t> idle_timeout_secs);

}  // namespace tarvek::broker
