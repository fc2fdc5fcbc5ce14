/*
 * Converts between the plain stored records and their protobuf messages. The to_wire functions
 * copy every field and set an optional message field only when the plain value holds one, so
 * absent stays absent across a round trip. The from_wire functions take their message by value and
 * move its strings out with take, so a message passed in by move is emptied rather than copied.
 * Only the event, cook key and cook entry conversions can fail, on an unknown event kind or a
 * digest of the wrong length.
 */
#include "wire/stored_records.hpp"

#include <algorithm>

namespace tarvek {
namespace {

// Moves a string field out of a message that is about to be dropped.
std::string take(std::string* field) {
    // The field is left moved-from; each caller reads it once and then drops the message.
    return std::move(*field);
}

}  // namespace

std::expected<Sha256Digest, WireError> digest_from_wire(std::string_view bytes) {
    Sha256Digest digest;
    // Any other length fails with InvalidShaLength carrying the length found; for example, a
    // 31-byte field reports 31.
    if (bytes.size() != digest.size())
        return std::unexpected(WireError(WireError::InvalidShaLength{bytes.size()}));
    std::copy(bytes.begin(), bytes.end(), digest.begin());
    return digest;
}

std::string digest_to_wire(const Sha256Digest& digest) {
    // The digest bytes become chars one for one; the result may hold zero bytes and is not text,
    // which a bytes field allows.
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

wire::WireBuildRecord to_wire(const BuildRecord& r) {
    wire::WireBuildRecord m;
    m.set_session_id(r.session_id);
    m.set_repo_root(r.repo_root);
    m.set_started_at_ms(r.started_at_ms);
    if (r.ended_at_ms) m.set_ended_at_ms(*r.ended_at_ms);
    if (r.exit_code) m.set_exit_code(*r.exit_code);
    if (r.total_wall_ms) m.set_total_wall_ms(*r.total_wall_ms);
    // crate_count is not optional in either form; a zero is left out of the encoding and reads
    // back as 0.
    m.set_crate_count(r.crate_count);
    if (r.slowest_crate_us) m.set_slowest_crate_us(*r.slowest_crate_us);
    if (r.slowest_crate_name) m.set_slowest_crate_name(*r.slowest_crate_name);
    return m;
}

BuildRecord from_wire(wire::WireBuildRecord m) {
    BuildRecord r;
    r.session_id = m.session_id();
    r.repo_root = take(m.mutable_repo_root());
    r.started_at_ms = m.started_at_ms();
    if (m.has_ended_at_ms()) r.ended_at_ms = m.ended_at_ms();
    if (m.has_exit_code()) r.exit_code = m.exit_code();
    if (m.has_total_wall_ms()) r.total_wall_ms = m.total_wall_ms();
    r.crate_count = m.crate_count();
    if (m.has_slowest_crate_us()) r.slowest_crate_us = m.slowest_crate_us();
    if (m.has_slowest_crate_name()) r.slowest_crate_name = take(m.mutable_slowest_crate_name());
    return r;
}

wire::WireEvent to_wire(const DaemonEvent& r) {
    wire::WireEvent m;
    // A value above INT64_MAX becomes negative on the wire, and the cast back in from_wire
    // restores the same 64 bits.
    m.set_ts_ms(static_cast<std::int64_t>(r.ts_ms));
    if (r.session_id) m.set_session_id(*r.session_id);
    // The kind is stored as its number, 0 to 3.
    m.set_kind(static_cast<std::uint32_t>(r.kind));
    if (r.crate_name) m.set_crate_name(*r.crate_name);
    if (r.duration_us) m.set_duration_us(*r.duration_us);
    if (r.target_dir) m.set_target_dir(*r.target_dir);
    if (r.exit_code) m.set_exit_code(*r.exit_code);
    return m;
}

std::expected<DaemonEvent, WireError> from_wire(wire::WireEvent m) {
    // Kinds 0 to 3 map onto EventKind; any higher kind, say 7, is refused before any field is
    // read.
    if (m.kind() > static_cast<std::uint32_t>(EventKind::CompileFinished)) {
        return std::unexpected(WireError(WireError::UnknownEventKind{static_cast<std::int32_t>(m.kind())}));
    }
    DaemonEvent e;
    e.ts_ms = static_cast<std::uint64_t>(m.ts_ms());
    if (m.has_session_id()) e.session_id = m.session_id();
    e.kind = static_cast<EventKind>(m.kind());
    if (m.has_crate_name()) e.crate_name = take(m.mutable_crate_name());
    if (m.has_duration_us()) e.duration_us = m.duration_us();
    if (m.has_target_dir()) e.target_dir = take(m.mutable_target_dir());
    if (m.has_exit_code()) e.exit_code = m.exit_code();
    return e;
}

wire::WireCookKey to_wire(const CookKey& r) {
    wire::WireCookKey m;
    m.set_recipe_hash(digest_to_wire(r.recipe_hash));
    m.set_target_triple(r.target_triple);
    m.set_profile(r.profile);
    m.set_channel(r.channel);
    m.set_rustc_version(r.rustc_version);
    return m;
}

std::expected<CookKey, WireError> from_wire(wire::WireCookKey m) {
    auto recipe_hash = digest_from_wire(m.recipe_hash());
    // A bad recipe hash fails the whole key, and the string fields are then not read.
    if (!recipe_hash) return std::unexpected(std::move(recipe_hash.error()));
    return CookKey{*recipe_hash, take(m.mutable_target_triple()), take(m.mutable_profile()),
                   take(m.mutable_channel()), take(m.mutable_rustc_version())};
}

wire::WireCookEntry to_wire(const CookEntry& r) {
    wire::WireCookEntry m;
    m.set_sha256(digest_to_wire(r.sha256));
    m.set_size_bytes(r.size_bytes);
    m.set_created_unix_ms(r.created_unix_ms);
    m.set_last_used_unix_ms(r.last_used_unix_ms);
    if (r.origin_url_normalized) m.set_origin_url_normalized(*r.origin_url_normalized);
    m.set_cook_cmd_summary(r.cook_cmd_summary);
    if (r.branch_name) m.set_branch_name(*r.branch_name);
    return m;
}

std::expected<CookEntry, WireError> from_wire(wire::WireCookEntry m) {
    auto sha256 = digest_from_wire(m.sha256());
    if (!sha256) return std::unexpected(std::move(sha256.error()));
    CookEntry e;
    e.sha256 = *sha256;
    e.size_bytes = m.size_bytes();
    e.created_unix_ms = m.created_unix_ms();
    e.last_used_unix_ms = m.last_used_unix_ms();
    if (m.has_origin_url_normalized()) e.origin_url_normalized = take(m.mutable_origin_url_normalized());
    // cook_cmd_summary is not optional, so it is taken whether or not it was set.
    e.cook_cmd_summary = take(m.mutable_cook_cmd_summary());
    if (m.has_branch_name()) e.branch_name = take(m.mutable_branch_name());
    return e;
}

wire::WireVellowDaemonLink to_wire(const VellowDaemonLink& r) {
    wire::WireVellowDaemonLink m;
    m.set_binary_path(r.binary_path);
    m.set_cache_dir(r.cache_dir);
    if (r.session_id) m.set_session_id(*r.session_id);
    m.set_source(r.source);
    m.set_private_daemon(r.private_daemon);
    if (r.daemon_name) m.set_daemon_name(*r.daemon_name);
    if (r.owner_pid) m.set_owner_pid(*r.owner_pid);
    for (const auto& key : r.private_env_keys) m.add_private_env_keys(key);
    return m;
}

VellowDaemonLink from_wire(wire::WireVellowDaemonLink m) {
    VellowDaemonLink l;
    l.binary_path = take(m.mutable_binary_path());
    l.cache_dir = take(m.mutable_cache_dir());
    if (m.has_session_id()) l.session_id = take(m.mutable_session_id());
    l.source = take(m.mutable_source());
    l.private_daemon = m.private_daemon();
    if (m.has_daemon_name()) l.daemon_name = take(m.mutable_daemon_name());
    if (m.has_owner_pid()) l.owner_pid = m.owner_pid();
    // Reserves room for all the repeated keys, then moves each string out of the message in order.
    l.private_env_keys.reserve(static_cast<std::size_t>(m.private_env_keys_size()));
    for (auto& key : *m.mutable_private_env_keys()) l.private_env_keys.push_back(std::move(key));
    return l;
}

}  // namespace tarvek
