#pragma once

// Processes: this process, other processes by id, and child processes.
//
// "Still running" stands for the Windows exit code 259 (STILL_ACTIVE): a
// process that has exited but was not reaped yet does not count as running.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "platform/named_pipe.hpp"

namespace tarvek::platform {

std::uint32_t current_pid() noexcept;

// The full path of this process's executable, or nullopt when the system
// cannot tell.
std::optional<std::string> current_exe();

// Another process, opened by id for limited queries. Opening fails for ids
// that name no process (0 and ids above the system's range included).
class ProcessHandle {
public:
    static std::expected<ProcessHandle, IoError> open(std::uint32_t pid);

    std::uint32_t pid() const noexcept { return pid_; }
    // Whether the process has not exited yet.
    bool still_running() const;
    // The full path of its executable ("(deleted)" marks of a replaced file
    // removed). Fails when access is refused or the process is gone.
    std::expected<std::string, IoError> image_path() const;

private:
    ProcessHandle(std::uint32_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    std::uint32_t pid_;
    UniqueFd pidfd_;  // may be invalid where the system has no process descriptors
};

// A started child process. Destroying a child that still runs neither kills
// nor waits for it.
class Child {
public:
    struct Options {
        std::string program;            // run as given: no shell, no search path
        std::vector<std::string> args;  // arguments after the program name
        // Variables set (replacing inherited ones of the same name) on top of
        // this process's environment.
        std::map<std::string, std::string> set_env;
    };

    // Starts the child with its standard streams on the null device, in a
    // session of its own, in this process's working directory.
    static std::expected<Child, IoError> spawn(const Options& options);

    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child() = default;

    std::uint32_t pid() const noexcept { return static_cast<std::uint32_t>(pid_); }
    // Reaps the child when it has exited: its exit status, or nullopt while it
    // runs. An error means the child cannot be looked at.
    std::expected<std::optional<int>, IoError> try_wait();
    // Forcibly ends the child.
    std::expected<void, IoError> kill();
    // Waits until the child has ended and reaps it.
    std::expected<int, IoError> wait();

private:
    explicit Child(int pid) : pid_(pid) {}
    int pid_;
    std::optional<int> status_;
};

}  // namespace tarvek::platform
