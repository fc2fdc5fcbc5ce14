#pragma once

// The identity record of a daemon process: what a daemon reports about itself
// to identity probes, and what a starting daemon expects of a live one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "base/digest.hpp"
#include "base/io_error.hpp"
#include "cache_lib/cache_paths.hpp"

namespace tarvek {

// The pipe a daemon serves: the bare pipe name and the namespace (always
// empty on this platform).
struct IpcEndpoint {
    std::string namespace_id;
    std::string path;
    bool operator==(const IpcEndpoint&) const = default;
};

struct DaemonIdentity {
    std::uint32_t pid = 0;
    std::string exe_path;
    Sha256Digest exe_sha256{};
    IpcEndpoint ipc_endpoint;
    std::uint64_t started_at_unix_ms = 0;
    std::string boot_id;
    std::optional<std::uint32_t> idle_timeout_secs;
};

class IdentityError {
public:
    struct CurrentExe {
        IoError error;
    };
    struct HashExecutable {
        IoError error;
    };
    using Variant = std::variant<CurrentExe, HashExecutable>;

    IdentityError(Variant v) : value_(std::move(v)) {}
    const Variant& value() const noexcept { return value_; }
    // "failed to resolve current executable: ..." / "failed to hash executable: ...".
    std::string display() const;

private:
    Variant value_;
};

// "windows-boot-" and the whole seconds of (wall clock − time since boot),
// both in milliseconds; 0 when the uptime exceeds the wall-clock time.
std::string boot_id_from(std::uint64_t unix_ms, std::uint64_t uptime_ms);
// The boot id of this host now.
std::string current_boot_id();

// SHA-256 of the whole executable file, read in pieces.
std::expected<Sha256Digest, IoError> hash_executable(const std::string& path);

// The idle timeout as it appears in an identity: present when it fits 32 bits.
std::optional<std::uint32_t> identity_idle_timeout(std::uint64_t idle_timeout_secs);

// The identity of the current process serving the daemon pipe of `paths`.
std::expected<DaemonIdentity, IdentityError> current_backend_identity(
    const CachePaths& paths, std::optional<std::uint32_t> idle_timeout_secs);

}  // namespace tarvek
