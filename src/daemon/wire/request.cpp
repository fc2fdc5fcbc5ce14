/*
 * Converts request frame bodies into Request values. decode_wire_request parses the bytes
 * strictly, then try_from_wire switches on the oneof case and builds the matching Request
 * alternative. Strings are moved out of the message rather than copied. Each digest is checked
 * with digest_from_wire, and the first failure is returned as the WireError. The two cook cases
 * are long enough to live in their own helpers.
 */
#include "daemon/wire/request.hpp"

#include "base/fatal.hpp"
#include "wire/strict_decode.hpp"

namespace tarvek {
namespace {

// Moves a protobuf string field out, leaving it moved-from; the source message is discarded
// afterwards.
std::string take(std::string* field) {
    return std::move(*field);
}

using Result = std::expected<Request, WireError>;

// The digest is checked before any field is moved, so a failure leaves the fields in place.
Result cook_lookup(wire::WireCookLookup& m) {
    auto recipe_hash = digest_from_wire(m.recipe_hash());
    if (!recipe_hash) return std::unexpected(std::move(recipe_hash.error()));
    Request::CookLookup r;
    r.key = CookKey{*recipe_hash, take(m.mutable_target_triple()), take(m.mutable_profile()),
                    take(m.mutable_channel()), take(m.mutable_rustc_version())};
    // origin stays nullopt unless the field is present, so an empty present string is kept
    // distinct from absence.
    if (m.has_origin_url_normalized()) r.origin_url_normalized = take(m.mutable_origin_url_normalized());
    r.branch_lineage.reserve(static_cast<std::size_t>(m.branch_lineage_size()));
    // The lineage keeps its wire order.
    for (auto& branch : *m.mutable_branch_lineage()) r.branch_lineage.push_back(std::move(branch));
    return Request{std::move(r)};
}

// recipe_hash is checked before sha256, so a message where both are bad reports only recipe_hash's
// length.
Result cook_record(wire::WireCookRecord& m) {
    auto recipe_hash = digest_from_wire(m.recipe_hash());
    if (!recipe_hash) return std::unexpected(std::move(recipe_hash.error()));
    auto sha256 = digest_from_wire(m.sha256());
    if (!sha256) return std::unexpected(std::move(sha256.error()));
    Request::CookRecord r;
    r.key = CookKey{*recipe_hash, take(m.mutable_target_triple()), take(m.mutable_profile()),
                    take(m.mutable_channel()), take(m.mutable_rustc_version())};
    r.sha256 = *sha256;
    // size_bytes passes unchecked, including 0.
    r.size_bytes = m.size_bytes();
    if (m.has_origin_url_normalized()) r.origin_url_normalized = take(m.mutable_origin_url_normalized());
    r.cook_cmd_summary = take(m.mutable_cook_cmd_summary());
    if (m.has_branch_name()) r.branch_name = take(m.mutable_branch_name());
    return Request{std::move(r)};
}

}  // namespace

// The switch covers all twelve cases; every return consumes w whatever the outcome.
Result Request::try_from_wire(wire::WireRequest&& message) {
    // Take the request out so that it is consumed whatever the outcome.
    wire::WireRequest w = std::move(message);
    // Clearing leaves the caller's message empty on every path, even when it could only be copied.
    message.Clear();
    using K = wire::WireRequest::KindCase;
    switch (w.kind_case()) {
        case K::KIND_NOT_SET:
            return std::unexpected(WireError(WireError::EmptyOneof{"Request"}));
        case K::kRecordTargetTouch: {
            auto& m = *w.mutable_record_target_touch();
            // Neither the path nor unix_seconds is checked, so an empty path or a negative time
            // passes.
            return Request{RecordTargetTouch{take(m.mutable_path()), m.unix_seconds()}};
        }
        case K::kStatus:
            return Request{Status{}};
        case K::kShutdown:
            return Request{Shutdown{}};
        case K::kBuildSessionStart: {
            auto& m = *w.mutable_build_session_start();
            return Request{BuildSessionStart{m.session_id(), take(m.mutable_repo_root()), m.started_at_ms()}};
        }
        case K::kBuildSessionEnd: {
            // Only numbers are read here, so the const accessor is enough.
            const auto& m = w.build_session_end();
            return Request{BuildSessionEnd{m.session_id(), m.exit_code(), m.ended_at_ms()}};
        }
        case K::kRecordCompile: {
            auto& m = *w.mutable_record_compile();
            RecordCompile r{m.session_id(), take(m.mutable_crate_name()), take(m.mutable_target_dir()),
                            m.started_at_ms(), std::nullopt};
            // An absent duration leaves nullopt, as opposed to a stored 0.
            if (m.has_duration_us()) r.duration_us = m.duration_us();
            return Request{std::move(r)};
        }
        case K::kListBuilds: {
            const auto& m = w.list_builds();
            ListBuilds r{m.limit(), std::nullopt};
            // since_ms stays nullopt when absent; a present 0 is kept as 0.
            if (m.has_since_ms()) r.since_ms = m.since_ms();
            return Request{r};
        }
        case K::kListSlowBuilds: {
            const auto& m = w.list_slow_builds();
            return Request{ListSlowBuilds{m.threshold_ms(), m.limit()}};
        }
        case K::kLinkVellow: {
            auto& m = *w.mutable_link_vellow();
            // A link request without its link is the only case that fails for a missing field.
            if (!m.has_link()) return std::unexpected(WireError(WireError::MissingField{"LinkVellow.link"}));
            return Request{LinkVellow{from_wire(std::move(*m.mutable_link()))}};
        }
        case K::kCookLookup:
            return cook_lookup(*w.mutable_cook_lookup());
        case K::kCookRecord:
            return cook_record(*w.mutable_cook_record());
        case K::kCookTouch: {
            // An absent sha256 reads as an empty digest, so it fails with length 0.
            auto sha256 = digest_from_wire(w.cook_touch().sha256());
            if (!sha256) return std::unexpected(std::move(sha256.error()));
            return Request{CookTouch{*sha256}};
        }
    }
    // Reached only for a kind value that none of the cases above matches.
    fatal("request oneof holds a case the conversion does not know");
}

std::expected<wire::WireRequest, WireError> decode_wire_request(std::span<const std::uint8_t> body) {
    auto decoded = decode_message<wire::WireRequest>(body);
    // Decode failures are wrapped as a WireError.
    if (!decoded) return std::unexpected(WireError(std::move(decoded.error())));
    return std::move(*decoded);
}

std::expected<Request, WireError> decode_request(std::span<const std::uint8_t> body) {
    auto wire_request = decode_wire_request(body);
    if (!wire_request) return std::unexpected(std::move(wire_request.error()));
    return Request::try_from_wire(std::move(*wire_request));
}

}  // namespace tarvek
