/*
 * Names, writes, reads and removes the pid file and appends to the lifecycle log, all under the
 * cache directory's tarvek-daemon folder. The pid file holds a pid line and an executable path
 * line that parse_pid_file reads back, and removal re-reads and parses it before deleting
 * anything.
 */
#include "daemon/daemon_files.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode_space.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tarvek {

std::string daemon_dir(const CachePaths& paths) {
    return join_path(paths.cache_dir, "tarvek-daemon");
}
std::string pid_file_path(const CachePaths& paths) {
    return join_path(daemon_dir(paths), "daemon.pid");
}
std::string lifecycle_log_path(const CachePaths& paths) {
    return join_path(daemon_dir(paths), "lifecycle.jsonl");
}

std::expected<void, PidFileWriteError> write_pid_file(const CachePaths& paths) {
    // The executable is resolved before the directory is created, so that failure leaves nothing
    // on disk.
    const auto exe = platform::current_exe();
    if (!exe) return std::unexpected(PidFileWriteError(NoExecutablePath{}));
    if (auto made = platform::create_dir_all(daemon_dir(paths)); !made) {
        return std::unexpected(PidFileWriteError(made.error()));
    }
    // The path goes through utf8_lossy, so the written file passes the UTF-8 check in
    // read_pid_file.
    const std::string text = std::to_string(platform::current_pid()) + "\n" + utf8_lossy(*exe) + "\n";
    if (auto written = platform::write_file(pid_file_path(paths), text); !written) {
        return std::unexpected(PidFileWriteError(written.error()));
    }
    return {};
}

std::optional<PidFileRecord> parse_pid_file(std::string_view text) {
    const auto first_end = text.find('\n');
    if (first_end == std::string_view::npos) return std::nullopt;
    std::string_view pid_text = trim_unicode_white_space(text.substr(0, first_end));
    if (pid_text.starts_with('+')) pid_text.remove_prefix(1);
    if (pid_text.empty()) return std::nullopt;
    // Checking digits first rejects a sign, inner spaces or other text; from_chars then rejects
    // values above 4294967295 as out of range. Example: " +42 \n/bin/d\n" gives pid 42 and path
    // "/bin/d".
    for (char c : pid_text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (ec != std::errc() || end != pid_text.data() + pid_text.size()) return std::nullopt;

    std::string_view rest = text.substr(first_end + 1);
    const auto second_end = rest.find('\n');
    // A last line without its line feed still counts as a line; an empty rest
    // after the first line feed is no line at all.
    if (rest.empty()) return std::nullopt;
    // With no second line feed, npos takes the rest to its end; "42\n\n" leaves an empty path and
    // fails.
    const std::string_view exe = trim_unicode_white_space(rest.substr(0, second_end));
    if (exe.empty()) return std::nullopt;
    return PidFileRecord{pid, std::string(exe)};
}

std::optional<PidFileRecord> read_pid_file(const CachePaths& paths) {
    const auto text = platform::read_file(pid_file_path(paths));
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return parse_pid_file(*text);
}

void remove_pid_file(const CachePaths& paths, std::uint32_t own_pid) {
    const auto record = read_pid_file(paths);
    if (!record || record->pid != own_pid) return;
    (void)platform::remove_file(pid_file_path(paths));
}

std::string lifecycle_line(std::uint64_t ts_ms, std::uint32_t pid, std::string_view event) {
    // ordered_json keeps insertion order, so lifecycle_line(1000, 7, "spawn") gives
    // {"ts_ms":1000,"pid":7,"event":"spawn"} on one line.
    nlohmann::ordered_json record;
    record["ts_ms"] = ts_ms;
    record["pid"] = pid;
    record["event"] = std::string(event);
    return record.dump() + "\n";
}

void append_lifecycle_event(const CachePaths& paths, std::string_view event) {
    const std::string line = lifecycle_line(platform::unix_time_ms(), platform::current_pid(), event);
    (void)platform::create_dir_all(daemon_dir(paths));
    (void)platform::append_file(lifecycle_log_path(paths), line);
}

}  // namespace tarvek
