#pragma once

// Requests: what a client asks of the daemon in the body of one daemon frame.
//
// The body is a wire::WireRequest whose oneof `kind` selects one of twelve
// request messages. decode_request() is the whole road from body bytes to a
// Request: decode_wire_request() decodes strictly (strict_decode.hpp), then
// Request::try_from_wire() checks and converts. Every failure is a WireError;
// no partial Request survives.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/digest.hpp"
#include "wire/stored_records.hpp"
#include "wire/wire_error.hpp"
#include "tarvek_daemon.pb.h"

namespace tarvek {

struct Request {
    struct RecordTargetTouch {
        std::string path;
        std::int64_t unix_seconds = 0;
        bool operator==(const RecordTargetTouch&) const = default;
    };
    struct Status {
        bool operator==(const Status&) const = default;
    };
    struct Shutdown {
        bool operator==(const Shutdown&) const = default;
    };
    struct BuildSessionStart {
        std::uint64_t session_id = 0;
        std::string repo_root;
        std::int64_t started_at_ms = 0;
        bool operator==(const BuildSessionStart&) const = default;
    };
    struct BuildSessionEnd {
        std::uint64_t session_id = 0;
        std::int32_t exit_code = 0;
        std::int64_t ended_at_ms = 0;
        bool operator==(const BuildSessionEnd&) const = default;
    };
    struct RecordCompile {
        std::uint64_t session_id = 0;
        std::string crate_name;
        std::string target_dir;
        std::int64_t started_at_ms = 0;
        std::optional<std::uint64_t> duration_us;  // present once the compile finished
        bool operator==(const RecordCompile&) const = default;
    };
    struct ListBuilds {
        std::uint32_t limit = 0;
        std::optional<std::int64_t> since_ms;
        bool operator==(const ListBuilds&) const = default;
    };
    struct ListSlowBuilds {
        std::uint64_t threshold_ms = 0;
        std::uint32_t limit = 0;
        bool operator==(const ListSlowBuilds&) const = default;
    };
    struct LinkVellow {
        VellowDaemonLink link;
        bool operator==(const LinkVellow&) const = default;
    };
    struct CookLookup {
        CookKey key;
        std::optional<std::string> origin_url_normalized;
        std::vector<std::string> branch_lineage;  // nearest branch first
        bool operator==(const CookLookup&) const = default;
    };
    struct CookRecord {
        CookKey key;
        Sha256Digest sha256{};
        std::uint64_t size_bytes = 0;
        std::optional<std::string> origin_url_normalized;
        std::string cook_cmd_summary;
        std::optional<std::string> branch_name;
        bool operator==(const CookRecord&) const = default;
    };
    struct CookTouch {
        Sha256Digest sha256{};
        bool operator==(const CookTouch&) const = default;
    };

    // In wire order (case numbers 1 to 12).
    using Variant =
        std::variant<RecordTargetTouch, Status, Shutdown, BuildSessionStart, BuildSessionEnd, RecordCompile,
                     ListBuilds, ListSlowBuilds, LinkVellow, CookLookup, CookRecord, CookTouch>;
    Variant value;

    // Converts a decoded request, consuming it. Fails with
    //   EmptyOneof("Request") when no case is set,
    //   MissingField("LinkVellow.link") for a link request without its link,
    //   InvalidShaLength(n) when a digest is not 32 bytes (a cook record's
    //   recipe_hash is checked before its sha256; an absent digest has length 0).
    // Nothing else is checked: empty strings and zero numbers pass unchanged.
    static std::expected<Request, WireError> try_from_wire(wire::WireRequest&& message);

    bool operator==(const Request&) const = default;
};

// Decodes a complete frame body as a WireRequest. Failure: WireError::Decode.
std::expected<wire::WireRequest, WireError> decode_wire_request(std::span<const std::uint8_t> body);

// decode_wire_request, then Request::try_from_wire.
std::expected<Request, WireError> decode_request(std::span<const std::uint8_t> body);

}  // namespace tarvek
