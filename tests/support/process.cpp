/*
 * Starts and supervises processes for end-to-end tests. ChildProcess spawns a program with exactly
 * the given environment, stdin from /dev/null and stdout and stderr in temporary files; running
 * and wait reap it into status_, and the destructor kills and reaps a child still alive.
 * ExternalFileLock forks a helper that holds a flock and talks to the parent over two pipes.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarvek::test {

Environment current_environment() {
    Environment env;
    // Splits at the first '=', so "A=b=c" maps A to "b=c"; entries without '=' are skipped and a
    // repeated name keeps its last value.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvek-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

ExternalFileLock::ExternalFileLock(const std::string& path) {
    int ready[2];
    int hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Only async-signal-safe calls in the child of a threaded process.
        close(ready[0]);
        close(hold[1]);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // LOCK_NB makes a lock already held elsewhere yield 'n' at once instead of blocking the
        // helper.
        const char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        char byte;
        (void)!read(hold[0], &byte, 1);  // returns at end of file: the parent let go
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    release_fd_ = hold[1];
    char ok = 'n';
    // Because the parent closed its write end, a helper that dies before writing makes this read
    // return 0 rather than hang.
    const bool reported = read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    if (!reported || ok != 'y') {
        // The destructor does not run after a constructor throws, so the helper is let go and
        // reaped here.
        release();
        throw std::runtime_error("the helper could not lock " + path);
    }
}

ExternalFileLock::~ExternalFileLock() { release(); }

void ExternalFileLock::release() {
    // Setting pid_ to -1 below makes any later call, such as the destructor's, do nothing.
    if (pid_ < 0) return;
    close(release_fd_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, const Environment& env) {
    char out_tmpl[] = "/tmp/tarvek-child-out-XXXXXX";
    char err_tmpl[] = "/tmp/tarvek-child-err-XXXXXX";
    const int out_fd = mkstemp(out_tmpl);
    const int err_fd = mkstemp(err_tmpl);
    out_path_ = out_tmpl;
    err_path_ = err_tmpl;

    std::vector<std::string> argv_store{program};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    // posix_spawn does not search PATH, so program must be a path, and envp replaces the whole
    // environment; the pointers point into argv_store and env_store, which are not changed after
    // the pointers are taken.
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_fd);
    close(err_fd);
    if (rc != 0) throw std::runtime_error("posix_spawn failed for " + program);
}

ChildProcess::~ChildProcess() {
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    std::remove(out_path_.c_str());
    std::remove(err_path_.c_str());
}

void ChildProcess::send_signal(int sig) {
    if (!status_) kill(pid_, sig);
}

bool ChildProcess::running() {
    if (status_) return false;
    int status;
    // When the child has ended this reaps it and keeps its status, so later calls and wait use
    // status_ without calling waitpid again.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

std::string ChildProcess::read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        // On timeout the child is killed and reaped with a blocking wait, so status_ is set on
        // each way out of the loop; a child killed here reports signal 9, exit_code -1 and
        // timed_out true.
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
            status_ = status;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(*status_)) result.exit_code = WEXITSTATUS(*status_);
    if (WIFSIGNALED(*status_)) result.signal = WTERMSIG(*status_);
    result.out = read_file(out_path_);
    result.err = read_file(err_path_);
    return result;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds pause) {
    // With a timeout of zero or less done is never called and the result is false; done is not
    // checked again after the final pause.
    for (const auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
        if (done()) return true;
        pause.count() > 0 ? std::this_thread::sleep_for(pause) : std::this_thread::yield();
    }
    return false;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                          std::chrono::milliseconds timeout) {
    ChildProcess child(program, args, env);
    return child.wait(timeout);
}

}  // namespace tarvek::test
