/*
 * Linux process queries and child spawning. current_exe and ProcessHandle read links and stat
 * files under /proc. ProcessHandle prefers a process descriptor and falls back to a signal-0 probe
 * when the kernel has none. Child::spawn builds argv and a merged environment as owned strings,
 * rejects NUL bytes and starts the program with posix_spawn. A Child caches the raw wait status
 * once reaped; from then on try_wait and wait return that cached status, and kill does nothing.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <utility>

#include "platform/process.hpp"

// The inherited environment, copied and filtered in Child::spawn.
extern char** environ;

namespace tarvek::platform {
namespace {

// The kernel appends this text to an exe link whose file was unlinked or replaced.
constexpr std::string_view DELETED_SUFFIX = " (deleted)";

// readlink neither adds a NUL nor reports truncation, so a result that fills the buffer may be cut
// short. The buffer then doubles, 256, 512 and so on, and the call gives up with ENAMETOOLONG once
// it holds 65536 bytes.
std::expected<std::string, IoError> read_link(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::unexpected(IoError::from_errno(errno));
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (buf.size() >= 1 << 16) return std::unexpected(IoError::from_errno(ENAMETOOLONG));
        buf.resize(buf.size() * 2);
    }
}

// The state letter of /proc/PID/stat (the field after the parenthesised
// command name, which may itself contain parentheses).
std::optional<char> proc_state(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    // rfind finds the last ')', so a command name such as "a) b" cannot shift the field. close + 2
    // skips the ") " that comes before the state letter.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
    return line[close + 2];
}

int pidfd_open(std::uint32_t pid) {
#ifdef SYS_pidfd_open
    // Issued as a raw syscall; when the build has no number for it, the failure matches a kernel
    // that lacks it (ENOSYS).
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

std::uint32_t current_pid() noexcept {
    return static_cast<std::uint32_t>(::getpid());
}

std::optional<std::string> current_exe() {
    auto path = read_link("/proc/self/exe");
    if (!path) return std::nullopt;
    if (path->ends_with(DELETED_SUFFIX)) path->resize(path->size() - DELETED_SUFFIX.size());
    return *path;
}

std::expected<ProcessHandle, IoError> ProcessHandle::open(std::uint32_t pid) {
    // Ids the kernel would read as "my process group" or "every process" are
    // never handed to it.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
        return std::unexpected(IoError::from_errno(ESRCH));
    }
    // A valid descriptor means the process existed at open time and is kept as is.
    UniqueFd fd(pidfd_open(pid));
    if (fd.valid()) {
        ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
        return ProcessHandle(pid, std::move(fd));
    }
    // Only ENOSYS falls back to the probe; any other failure, such as ESRCH for a missing process,
    // is returned.
    if (errno != ENOSYS) return std::unexpected(IoError::from_errno(errno));
    // Signal 0 only checks existence. EPERM means the process exists but belongs to another user,
    // which still counts as open.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) {
        return std::unexpected(IoError::from_errno(errno));
    }
    return ProcessHandle(pid, UniqueFd());
}

bool ProcessHandle::still_running() const {
    if (pidfd_.valid()) {
        // A process descriptor turns readable when the process exits.
        pollfd p{pidfd_.get(), POLLIN, 0};
        const int rc = ::poll(&p, 1, 0);
        // A 0 timeout makes this a check, not a wait. An error (-1) is also treated as not
        // running.
        if (rc != 0) return false;
    }
    const auto state = proc_state(pid_);
    // Zombie ('Z') and dead ('X') states count as exited, so an unreaped process is not running.
    // An unreadable stat file gives false too.
    return state && *state != 'Z' && *state != 'X';
}

std::expected<std::string, IoError> ProcessHandle::image_path() const {
    auto path = read_link("/proc/" + std::to_string(pid_) + "/exe");
    if (!path) return path;
    if (path->ends_with(DELETED_SUFFIX)) path->resize(path->size() - DELETED_SUFFIX.size());
    return path;
}

std::expected<Child, IoError> Child::spawn(const Options& options) {
    if (options.program.find('\0') != std::string::npos) {
        return std::unexpected(
            IoError::custom(IoErrorKind::InvalidInput, "program path contains a NUL byte"));
    }
    // argv[0] is the program path itself.
    std::vector<std::string> argv_store{options.program};
    argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_store;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // An entry without '=' is taken whole as its name. Inherited entries whose name set_env
        // overrides are skipped, so each name appears once.
        const auto name = entry.substr(0, entry.find('='));
        if (!options.set_env.contains(std::string(name))) env_store.emplace_back(entry);
    }
    for (const auto& [name, value] : options.set_env) env_store.push_back(name + "=" + value);
    // std::string can hold a NUL that c_str would silently cut at, so such strings are refused
    // instead of passed on truncated.
    for (const auto& s : argv_store) {
        if (s.find('\0') != std::string::npos) {
            return std::unexpected(
                IoError::custom(IoErrorKind::InvalidInput, "argument contains a NUL byte"));
        }
    }
    for (const auto& s : env_store) {
        if (s.find('\0') != std::string::npos) {
            return std::unexpected(
                IoError::custom(IoErrorKind::InvalidInput, "environment contains a NUL byte"));
        }
    }
    // These pointers point into argv_store and env_store, which must not change until posix_spawn
    // returns.
    std::vector<char*> argv, envp;
    for (auto& s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The child's descriptors 0, 1 and 2 are opened on /dev/null in the child, before the program
    // starts.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A session of its own keeps a terminal's Ctrl-C away from the child; the
    // default signal dispositions undo whatever this process ignores.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // An empty mask makes the child start with no blocked signals, whatever this thread blocks.
    posix_spawnattr_setsigmask(&attr, &no_mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno. The actions and attributes
    // are destroyed on both outcomes.
    const int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(IoError::from_errno(rc));
    return Child(pid);
}

// The moved-from Child gets pid -1, so its try_wait, kill and wait report ECHILD.
Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

std::expected<std::optional<int>, IoError> Child::try_wait() {
    // A cached status is returned without calling waitpid again, since a reaped pid may already
    // belong to another process.
    if (status_) return status_;
    if (pid_ <= 0) return std::unexpected(IoError::from_errno(ECHILD));
    int status = 0;
    for (;;) {
        const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
        if (rc == pid_) {
            // Stored as the raw waitpid status word, not a decoded exit code.
            status_ = status;
            return status_;
        }
        // With WNOHANG, 0 means the child has not exited yet.
        if (rc == 0) return std::optional<int>{};
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
}

std::expected<void, IoError> Child::kill() {
    // Once reaped, the pid is never signalled: it may name another process by now. kill does not
    // reap; try_wait or wait must follow.
    if (status_) return {};
    if (pid_ <= 0) return std::unexpected(IoError::from_errno(ECHILD));
    if (::kill(pid_, SIGKILL) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
}

std::expected<int, IoError> Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return std::unexpected(IoError::from_errno(ECHILD));
    int status = 0;
    for (;;) {
        // Blocks with no timeout; EINTR restarts the wait.
        if (::waitpid(pid_, &status, 0) == pid_) {
            status_ = status;
            return status;
        }
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
}

}  // namespace tarvek::platform
