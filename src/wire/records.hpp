#pragma once

// The daemon's stored records as plain values: build sessions, events, cook
// index keys and entries, and the linked compiler-cache daemon. They cross the
// state store's interface; their protobuf forms are in stored_records.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.hpp"

namespace tarvek {

// What a stored event records.
enum class EventKind : std::uint32_t {
    SessionStarted = 0,
    SessionEnded = 1,
    CompileStarted = 2,
    CompileFinished = 3,
};

// One build session (table daemon_builds, and the builds response).
struct BuildRecord {
    std::uint64_t session_id = 0;
    std::string repo_root;
    std::int64_t started_at_ms = 0;  // Unix milliseconds
    std::optional<std::int64_t> ended_at_ms;
    std::optional<std::int32_t> exit_code;
    std::optional<std::uint64_t> total_wall_ms;
    std::uint32_t crate_count = 0;
    std::optional<std::uint64_t> slowest_crate_us;
    std::optional<std::string> slowest_crate_name;
    bool operator==(const BuildRecord&) const = default;
};

// One daemon event (table daemon_events).
struct DaemonEvent {
    std::uint64_t ts_ms = 0;  // Unix milliseconds; stored as the same 64 bits, signed
    std::optional<std::uint64_t> session_id;
    EventKind kind = EventKind::SessionStarted;
    std::optional<std::string> crate_name;
    std::optional<std::uint64_t> duration_us;
    std::optional<std::string> target_dir;
    std::optional<std::int32_t> exit_code;
    bool operator==(const DaemonEvent&) const = default;
};

// The key of a cook index entry (table cook_index_v2, whose keys are the bare
// encoding of the message, see encode_cook_key).
struct CookKey {
    Sha256Digest recipe_hash{};
    std::string target_triple;
    std::string profile;
    std::string channel;
    std::string rustc_version;
    bool operator==(const CookKey&) const = default;
};

// The value of a cook index entry.
struct CookEntry {
    Sha256Digest sha256{};
    std::uint64_t size_bytes = 0;
    std::uint64_t created_unix_ms = 0;
    std::uint64_t last_used_unix_ms = 0;
    std::optional<std::string> origin_url_normalized;
    std::string cook_cmd_summary;
    std::optional<std::string> branch_name;
    bool operator==(const CookEntry&) const = default;
};

// The linked compiler-cache daemon (table daemon_vellow_link, the link request
// and the status response). Owns all its texts; copies are deep.
struct VellowDaemonLink {
    std::string binary_path;
    std::string cache_dir;
    std::optional<std::string> session_id;
    std::string source;
    bool private_daemon = false;
    std::optional<std::string> daemon_name;
    std::optional<std::uint32_t> owner_pid;
    std::vector<std::string> private_env_keys;
    bool operator==(const VellowDaemonLink&) const = default;
};

}  // namespace tarvek
