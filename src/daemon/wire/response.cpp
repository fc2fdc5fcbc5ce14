/*
 * Turns a Response into the WireResponse wire message and then into bytes. to_wire visits the
 * variant and fills the matching oneof case, setting optional fields only when a value is present.
 * encode_response sizes a buffer from ByteSizeLong and serializes into it. It checks that the
 * write ended exactly at the buffer's end.
 */
#include "daemon/wire/response.hpp"

#include "base/fatal.hpp"
#include "base/overload.hpp"

namespace tarvek {

wire::WireResponse Response::to_wire() const {
    wire::WireResponse w;
    std::visit(Overload{
                   [&](const Status& r) {
                       const DaemonStatus& s = r.status;
                       // Calling the mutable accessor selects the status case even when every
                       // number is zero.
                       auto& m = *w.mutable_status();
                       m.set_protocol_version(s.protocol_version);
                       m.set_pid(s.pid);
                       m.set_uptime_secs(s.uptime_secs);
                       m.set_requests_served(s.requests_served);
                       // An absent link leaves the submessage unset, so a reader can tell it from
                       // an empty one.
                       if (s.linked_vellow) *m.mutable_linked_vellow() = tarvek::to_wire(*s.linked_vellow);
                       // cook_stats is written only when the cook figures are present.
                       if (s.cook) {
                           auto& stats = *m.mutable_cook_stats();
                           stats.set_entries(s.cook->entries);
                           stats.set_total_bytes(s.cook->total_bytes);
                           stats.set_hits(s.cook->hits);
                       }
                   },
                   [&](const Ack&) { w.mutable_ack(); },
                   [&](const Builds& r) {
                       auto& list = *w.mutable_builds()->mutable_builds();
                       // The size is cast to int for Reserve.
                       list.Reserve(static_cast<int>(r.builds.size()));
                       // Builds are added in the order the Response holds them.
                       for (const auto& build : r.builds) *list.Add() = tarvek::to_wire(build);
                   },
                   [&](const Error& r) { w.set_error(r.text); },
                   [&](const CookHit& r) {
                       auto& m = *w.mutable_cook_hit();
                       m.set_sha256(digest_to_wire(r.sha256));
                       m.set_artifact_path(r.artifact_path);
                       m.set_size_bytes(r.size_bytes);
                       // Optional strings are set only when present; present-but-empty stays
                       // distinguishable from unset.
                       if (r.origin_url_normalized) m.set_origin_url_normalized(*r.origin_url_normalized);
                       if (r.matched_recipe_hash)
                           m.set_matched_recipe_hash(digest_to_wire(*r.matched_recipe_hash));
                       m.set_exact(r.exact);
                       if (r.branch_name) m.set_branch_name(*r.branch_name);
                   },
                   [&](const CookCandidates& r) {
                       auto& list = *w.mutable_cook_candidates()->mutable_recipe_hashes();
                       list.Reserve(static_cast<int>(r.recipe_hashes.size()));
                       for (const auto& hash : r.recipe_hashes) *list.Add() = digest_to_wire(hash);
                   },
                   [&](const CookRecorded&) { w.mutable_cook_recorded(); },
               },
               value);
    // Exactly one oneof case is set, the one for the held alternative.
    return w;
}

std::vector<std::uint8_t> encode_response(const Response& response) {
    const wire::WireResponse message = response.to_wire();
    // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray relies on, so it
    // must come first on the unchanged message.
    const std::size_t size = message.ByteSizeLong();
    std::vector<std::uint8_t> out(size);
    const std::uint8_t* end = message.SerializeWithCachedSizesToArray(out.data());
    // A write that stops short of, or runs past, the sized buffer ends the process through
    // fatal_unless.
    fatal_unless(end == out.data() + out.size(), "response encoding did not fill its buffer exactly");
    return out;
}

}  // namespace tarvek
