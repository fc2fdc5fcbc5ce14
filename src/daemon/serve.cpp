#include "daemon/serve.hpp"

#include <asio/signal_set.hpp>
#include <filesystem>
#include <system_error>

#include "cache_lib/cache_paths.hpp"
#include "daemon/shutdown_notification.hpp"

namespace tarvek {

std::expected<void, DaemonError> serve(Runtime& runtime, std::uint64_t idle_timeout_secs) {
    (void)idle_timeout_secs;
    auto paths = resolve_cache_paths();
    if (!paths) return std::unexpected(DaemonError(DaemonError::Paths{paths.error()}));
    std::error_code ec;
    std::filesystem::create_directories(join_path(paths->cache_dir, "tarvek-daemon"), ec);
    if (ec) return std::unexpected(DaemonError(DaemonError::Io{IoError::from_errno(ec.value())}));

    ShutdownNotification shutdown;
    asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code& error, int) {
        if (!error) shutdown.notify();
    });
    shutdown.wait();
    runtime.shutdown();
    return {};
}

std::expected<void, DaemonError> run(std::uint64_t idle_timeout_secs) {
    auto runtime = Runtime::create();
    if (!runtime) return std::unexpected(DaemonError(DaemonError::Io{runtime.error()}));
    auto result = serve(**runtime, idle_timeout_secs);
    runtime->reset();
    return result;
}

}  // namespace tarvek
