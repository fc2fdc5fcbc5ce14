#include "daemon/serve.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <future>
#include <thread>

#include "cache_lib/cache_paths.hpp"
#include "daemon/already_running.hpp"
#include "daemon/daemon_files.hpp"
#include "broker/daemon_identity.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/pipe_server.hpp"
#include "daemon/vellow_stop.hpp"
#include "daemon/watchers.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/named_pipe.hpp"

namespace tarvek {
namespace {

// A long-lived task that the serve routine can abort: it runs on a strand of
// its own, and the abort is emitted on that strand (asio objects are not
// thread-safe). `finished` is ready once the task has ended and dropped what
// it held.
class AbortableTask {
public:
    template <class Awaitable>
    AbortableTask(asio::io_context& io, Awaitable task) : strand_(asio::make_strand(io)) {
        auto done = std::make_shared<std::promise<void>>();
        finished_ = done->get_future();
        asio::co_spawn(
            strand_, std::move(task),
            asio::bind_cancellation_slot(signal_->slot(), [done](std::exception_ptr) { done->set_value(); }));
    }

    // Ends the task at its suspension point and waits (bounded) until it has.
    void abort() {
        asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::all); });
        finished_.wait_for(std::chrono::seconds(5));
    }

private:
    asio::strand<asio::io_context::executor_type> strand_;
    std::shared_ptr<asio::cancellation_signal> signal_ = std::make_shared<asio::cancellation_signal>();
    std::future<void> finished_;
};

DaemonError io_error(IoError error) {
    return DaemonError(DaemonError::Io{std::move(error)});
}

// The first open of the state database proves it usable. Another process may
// hold the file for a moment: a daemon that is shutting down still serves the
// requests it had accepted, and any process may take the file between two
// requests. While that is the only failure the open is tried again, for a
// short bounded time; then it fails as any other open would.
DbResult<void> open_target_registry_when_free(TargetRegistry& targets) {
    const auto deadline = std::chrono::steady_clock::now() + REGISTRY_OPEN_PATIENCE;
    for (;;) {
        auto opened = targets.open_target_registry();
        if (opened) return {};
        if (!opened.error().is_database_already_open() || std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(std::move(opened.error()));
        std::this_thread::sleep_for(REGISTRY_OPEN_RETRY_PAUSE);
    }
}

}  // namespace

std::expected<void, DaemonError> serve(Runtime& runtime, std::uint64_t idle_timeout_secs,
                                       ServeOptions options) {
    // The paths and the daemon directory.
    auto resolved = resolve_cache_paths();
    if (!resolved) return std::unexpected(DaemonError(DaemonError::Paths{resolved.error()}));
    const CachePaths paths = std::move(*resolved);
    if (auto made = platform::create_dir_all(daemon_dir(paths)); !made)
        return std::unexpected(io_error(made.error()));

    // Nothing is touched while another daemon lives.
    if (const auto running = daemon_already_running(paths); running.running) {
        return std::unexpected(DaemonError(DaemonError::AlreadyRunning{running.pid}));
    }

    // The state database must open; the migrations and the link read may fail.
    const StateServices stores = options.make_stores(paths);
    if (auto opened = open_target_registry_when_free(*stores.targets); !opened) {
        return std::unexpected(DaemonError(DaemonError::Registry{std::move(opened.error())}));
    }
    stores.state->run_startup_migrations();
    std::optional<VellowDaemonLink> link = stores.state->read_vellow_link().value_or(std::nullopt);

    // The start instant, the identity, the shared state.
    const auto started_at = std::chrono::steady_clock::now();
    auto identity = broker::current_backend_identity(paths, broker::identity_idle_timeout(idle_timeout_secs));
    if (!identity) {
        return std::unexpected(io_error(IoError::custom(IoErrorKind::Other, identity.error().display())));
    }
    auto state = std::make_shared<DaemonState>(
        ServerExecutors{runtime.io().get_executor(), asio::any_io_executor(runtime.db().get_executor()),
                        asio::any_io_executor(runtime.probes().get_executor())});
    state->paths = paths;
    state->identity = std::move(*identity);
    state->started_at = started_at;
    state->linked_vellow = std::move(link);
    state->stores = stores;

    // Ctrl-C is registered before any file is written: from here on it is
    // queued for the watcher instead of killing the process.
    auto signals = std::make_unique<asio::signal_set>(runtime.io());
    for (int sig : platform::CTRL_C_SIGNALS) {
        std::error_code ignored;
        signals->add(sig, ignored);
    }

    // Announce ourselves.
    if (auto written = write_pid_file(paths); !written) {
        if (std::holds_alternative<NoExecutablePath>(written.error())) {
            return std::unexpected(
                io_error(IoError::custom(IoErrorKind::NotFound, "current_exe unavailable")));
        }
        return std::unexpected(io_error(std::get<IoError>(written.error())));
    }
    append_lifecycle_event(paths, kEventSpawn);

    // The three tasks. The notification is latched, so a shutdown that
    // comes before the wait below is not lost. While another process holds
    // the pipe's name the daemon runs on without a pipe (and without an
    // accept loop).
    auto listener = platform::create_pipe_listener(pipe_path(daemon_pipe_name(paths)));
    const bool owns_pipe = listener.has_value();
    std::optional<AbortableTask> accept_loop;
    if (owns_pipe) accept_loop.emplace(runtime.io(), run_pipe_server(std::move(*listener), state));
    AbortableTask idle(runtime.io(), idle_watcher(state, idle_timeout_secs));
    asio::co_spawn(asio::make_strand(runtime.io()), ctrl_c_watcher(state, std::move(signals)),
                   asio::detached);

    // Serve until told to stop.
    state->shutdown.wait();

    // Shutdown: stop listening, stop the compiler-cache daemon, retire. The
    // link in the shared state database belongs to the daemon that serves the
    // pipe: one that never owned it leaves the link (and the linked daemon)
    // alone.
    if (accept_loop) accept_loop->abort();
    idle.abort();
    if (owns_pipe) {
        std::promise<void> stopped;
        asio::post(runtime.blocking(), [&] {
            stop_linked_vellow_daemon(*stores.state);
            stopped.set_value();
        });
        stopped.get_future().wait();
    }
    remove_pid_file(paths, state->identity.pid);
    append_lifecycle_event(paths, state->idle_exit.load() ? kEventDiedIdle : kEventDiedShutdown);
    return {};
}

std::expected<void, DaemonError> run(std::uint64_t idle_timeout_secs) {
    auto runtime = Runtime::create();
    if (!runtime) return std::unexpected(DaemonError(DaemonError::Io{runtime.error()}));
    ServeOptions options;
    options.make_stores = open_state_services;
    auto result = serve(**runtime, idle_timeout_secs, std::move(options));
    runtime->reset();
    return result;
}

}  // namespace tarvek
