#pragma once

// The asynchronous runtime: an io_context run by one worker thread per
// processor, a pool for blocking jobs and a pool for database work.
// Destroying the runtime stops the io_context, joins every worker, lets a
// database operation that has begun finish, and then destroys whatever tasks
// were still pending.

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/io_error.hpp"

namespace tarvek {

class Runtime {
public:
    // `workers` 0 means one per processor.
    static std::expected<std::unique_ptr<Runtime>, IoError> create(unsigned workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() noexcept { return io_; }
    // Jobs that block (database work, waiting on child processes) run here,
    // never on the io workers.
    asio::thread_pool& blocking() noexcept { return blocking_; }
    // State-store calls of the request server: off the io workers, so a slow
    // or locked database never delays accepts or probe answers.
    asio::thread_pool& db() noexcept { return db_; }
    // Identity probes, whose body reads wait (bounded by a deadline) for a
    // prober that is slow to send.
    asio::thread_pool& probes() noexcept { return probes_; }

    // Stops the io_context and joins its workers (idempotent).
    void shutdown();

private:
    Runtime();
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    asio::thread_pool blocking_;
    asio::thread_pool db_;
    asio::thread_pool probes_;
    std::vector<std::thread> workers_;
};

}  // namespace tarvek
