#pragma once

// A client of the daemon pipe for tests: frames, raw exchanges and a running
// daemon binary with its own cache directory.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "tarvek_daemon.pb.h"

namespace tarvek::test {

using Bytes = std::vector<std::uint8_t>;

// The daemon frame of a request message.
Bytes request_frame(const wire::WireRequest& request);
// A daemon frame with any header values and body.
Bytes raw_frame(std::uint32_t len, std::uint32_t version, const Bytes& body = {});

Bytes status_frame();
Bytes shutdown_frame();

// Connects to `pipe_path`, sends `data` and returns everything received until
// the daemon closes the connection (nullopt when it cannot connect or the
// exchange times out).
std::optional<Bytes> talk(const std::string& pipe_path, const Bytes& data,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The body of a response frame, decoded; nullopt unless `frame` is exactly one
// well-formed frame.
std::optional<wire::WireResponse> decode_response_frame(const Bytes& frame);

// Status over the pipe.
std::optional<wire::WireStatus> query_status(const std::string& pipe_path);

// Waits until `pipe_path` accepts a connection.
bool wait_for_pipe(const std::string& pipe_path, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The real daemon binary, run with TARVEK_CACHE_DIR = a fresh directory,
// PELLARD_DISABLE=1 and a fixed user name.
class DaemonUnderTest {
public:
    explicit DaemonUnderTest(std::vector<std::string> args = {}, Environment extra_env = {});
    // Starts another daemon process on the same cache directory.
    std::unique_ptr<ChildProcess> start_again(std::vector<std::string> args = {}) const;

    const std::string& cache_root() const { return dir_.path(); }
    std::string daemon_dir() const { return dir_.path() + "/cache/tarvek-daemon"; }
    std::string pid_file() const { return daemon_dir() + "/daemon.pid"; }
    std::string lifecycle_log() const { return daemon_dir() + "/lifecycle.jsonl"; }
    const std::string& pipe_path() const { return pipe_path_; }
    ChildProcess& process() { return *process_; }
    const Environment& env() const { return env_; }

    // Waits until the pipe answers a connection attempt.
    bool wait_for_pipe(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the pid file exists.
    bool wait_for_pid_file(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    TempDir dir_;
    Environment env_;
    std::string pipe_path_;
    std::unique_ptr<ChildProcess> process_;
};

std::string read_text_file(const std::string& path);
// The lines of the lifecycle log.
std::vector<std::string> read_lines(const std::string& path);

}  // namespace tarvek::test
