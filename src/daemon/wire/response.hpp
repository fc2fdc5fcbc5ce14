#pragma once

// Responses: the daemon's answer to status, shutdown, the two build listings,
// cook lookup and cook record, sent as one wire::WireResponse in a daemon frame.
//
// encode_response() is the whole road from a Response to frame body bytes:
// Response::to_wire(), then one allocation of exactly the encoded size. The
// encoding writes the set oneof case even when empty (an Ack is 12 00),
// optional fields whenever present, nested messages whenever present (a
// status always carries its cook figures), and leaves plain fields out at
// their zero value.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/digest.hpp"
#include "wire/stored_records.hpp"
#include "tarvek_daemon.pb.h"

namespace tarvek {

// Cook index figures reported in the status.
struct CookStats {
    std::uint64_t entries = 0;      // readable entries in the cook index
    std::uint64_t total_bytes = 0;  // sum of their artifact sizes
    std::uint64_t hits = 0;         // lookups answered with a hit since start
    bool operator==(const CookStats&) const = default;
};

// What the status request reports.
struct DaemonStatus {
    std::optional<CookStats> cook;  // the daemon always fills it
    std::optional<VellowDaemonLink> linked_vellow;
    std::uint64_t uptime_secs = 0;
    std::uint64_t requests_served = 0;  // the status request itself included
    std::uint32_t protocol_version = 0;
    std::uint32_t pid = 0;
    bool operator==(const DaemonStatus&) const = default;
};

struct Response {
    struct Status {
        DaemonStatus status;
        bool operator==(const Status&) const = default;
    };
    struct Ack {
        bool operator==(const Ack&) const = default;
    };
    struct Builds {
        std::vector<BuildRecord> builds;  // in the order the query returned them
        bool operator==(const Builds&) const = default;
    };
    struct Error {
        std::string text;
        bool operator==(const Error&) const = default;
    };
    struct CookHit {
        Sha256Digest sha256{};
        std::string artifact_path;
        std::uint64_t size_bytes = 0;
        std::optional<std::string> origin_url_normalized;
        std::optional<Sha256Digest> matched_recipe_hash;  // sent as empty bytes when absent
        bool exact = false;                               // false for a fallback hit
        std::optional<std::string> branch_name;
        bool operator==(const CookHit&) const = default;
    };
    struct CookCandidates {
        std::vector<Sha256Digest> recipe_hashes;  // most recently used first
        bool operator==(const CookCandidates&) const = default;
    };
    struct CookRecorded {
        bool operator==(const CookRecorded&) const = default;
    };

    // In wire order (case numbers 1 to 7).
    using Variant = std::variant<Status, Ack, Builds, Error, CookHit, CookCandidates, CookRecorded>;
    Variant value;

    // The message holding the matching case; texts and bytes are copied.
    wire::WireResponse to_wire() const;

    bool operator==(const Response&) const = default;
};

// The frame body of `response`: its WireResponse encoding, in a buffer
// allocated once with exactly the encoded size.
std::vector<std::uint8_t> encode_response(const Response& response);

}  // namespace tarvek
