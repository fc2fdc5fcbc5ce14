/*
 * Builds the identity a daemon reports about itself: its pid, executable path and SHA-256, pipe
 * endpoint, boot id, start time and idle timeout. The executable is hashed by streaming its file
 * through a SHA-256 state, and the boot id comes from wall-clock time minus uptime.
 */
#include "daemon/daemon_identity.hpp"

#include "base/overload.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tarvek {

std::string IdentityError::display() const {
    return std::visit(
        Overload{
            [](const CurrentExe& e) { return "failed to resolve current executable: " + e.error.display(); },
            [](const HashExecutable& e) { return "failed to hash executable: " + e.error.display(); },
        },
        value_);
}

std::string boot_id_from(std::uint64_t unix_ms, std::uint64_t uptime_ms) {
    // Example: unix_ms 5000500 and uptime_ms 2000000 give boot_ms 3000500 and "windows-boot-3000";
    // an uptime at or above the clock gives 0.
    const std::uint64_t boot_ms = unix_ms > uptime_ms ? unix_ms - uptime_ms : 0;
    return "windows-boot-" + std::to_string(boot_ms / 1000);
}

std::string current_boot_id() {
    const auto uptime = platform::boot_time_ms();
    return boot_id_from(platform::unix_time_ms(), uptime);
}

std::expected<Sha256Digest, IoError> hash_executable(const std::string& path) {
    Sha256Stream stream;
    // Each piece goes straight into the hash, so the file is never held whole in memory.
    auto read =
        platform::read_file_chunks(path, [&](std::span<const std::uint8_t> piece) { stream.update(piece); });
    if (!read) return std::unexpected(read.error());
    return stream.finish();
}

std::optional<std::uint32_t> identity_idle_timeout(std::uint64_t idle_timeout_secs) {
    // The disabled timeout 9223372036854775807 does not fit and becomes nullopt; 1800 stays 1800.
    if (idle_timeout_secs > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(idle_timeout_secs);
}

std::expected<DaemonIdentity, IdentityError> current_backend_identity(
    const CachePaths& paths, std::optional<std::uint32_t> idle_timeout_secs) {
    const auto exe = platform::current_exe();
    if (!exe) {
        return std::unexpected(IdentityError(
            IdentityError::CurrentExe{IoError::custom(IoErrorKind::NotFound, "current_exe unavailable")}));
    }
    auto digest = hash_executable(*exe);
    if (!digest) return std::unexpected(IdentityError(IdentityError::HashExecutable{digest.error()}));
    DaemonIdentity identity;
    identity.pid = platform::current_pid();
    identity.exe_path = *exe;
    identity.exe_sha256 = *digest;
    // The namespace stays empty; the path is the bare pipe name for these paths.
    identity.ipc_endpoint = IpcEndpoint{"", daemon_pipe_name(paths)};
    identity.boot_id = current_boot_id();
    identity.started_at_unix_ms = platform::unix_time_ms();
    identity.idle_timeout_secs = idle_timeout_secs;
    return identity;
}

}  // namespace tarvek
