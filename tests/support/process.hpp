#pragma once

// Runs programs for end-to-end tests: the real daemon binary with its own
// environment, its standard output and error captured.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvek::test {

using Environment = std::map<std::string, std::string>;

// The current environment as a map (to modify and pass on).
Environment current_environment();

struct ProcessResult {
    int exit_code = -1;    // exit status, or -1 when killed by a signal
    int signal = 0;        // the signal that ended it, or 0
    bool timed_out = false;
    std::string out;
    std::string err;
};

// A running child whose standard output and error go to temporary files.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const Environment& env);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void send_signal(int sig);
    // Waits for the child to end; on timeout kills it and reports timed_out.
    ProcessResult wait(std::chrono::milliseconds timeout);
    // True while the child has not ended (does not reap it).
    bool running();

private:
    std::string read_file(const std::string& path);
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string out_path_, err_path_;
};

// Polls `done` until it holds or `timeout` has passed, `pause` apart (0: as
// fast as the scheduler allows); whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::milliseconds pause = std::chrono::milliseconds(5));

// Runs a program to its end (or the timeout).
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Another process holding an exclusive flock on a file (created when
// missing) for as long as the object lives: a forked helper that takes the
// lock, reports it and waits for the end of its pipe.
class ExternalFileLock {
public:
    explicit ExternalFileLock(const std::string& path);
    ~ExternalFileLock();
    ExternalFileLock(const ExternalFileLock&) = delete;
    ExternalFileLock& operator=(const ExternalFileLock&) = delete;

    // Ends the helper, releasing the lock.
    void release();

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
};

// The built daemon binary.
inline const char* daemon_binary() { return TARVEK_DAEMON_BINARY; }

// A fresh temporary directory, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace tarvek::test
