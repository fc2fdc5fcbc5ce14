#pragma once

// How stored records become table bytes.
//
// A value of daemon_builds, daemon_events, daemon_vellow_link and cook_index_v2
// is a tagged row: ROW_TAG_BYTE followed by the message's encoding and nothing
// else. A value that is empty or begins with another byte is not a row of the
// current format and is rejected by untag_row. The keys of cook_index_v2 are
// the bare encoding of a WireCookKey.
//
// Encodings are canonical: fields in number order, implicit fields left out at
// their zero value, optional fields written whenever present. So equal values
// give equal bytes, which the cook index relies on when it compares keys.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvek_daemon.pb.h"

namespace tarvek {

inline constexpr std::uint8_t ROW_TAG_BYTE = 0x01;

// ROW_TAG_BYTE followed by the message, in one allocation of exactly that size.
std::vector<std::uint8_t> encode_tagged_row_build_record(const wire::WireBuildRecord& record);
std::vector<std::uint8_t> encode_tagged_row_event(const wire::WireEvent& event);
std::vector<std::uint8_t> encode_tagged_row_vellow_link(const wire::WireVellowDaemonLink& link);
std::vector<std::uint8_t> encode_tagged_row_cook_entry(const wire::WireCookEntry& entry);

// The message bytes of a tagged row; nullopt when `value` is empty or does not
// begin with ROW_TAG_BYTE.
std::optional<std::span<const std::uint8_t>> untag_row(std::span<const std::uint8_t> value) noexcept;

// encode_cook_key found less room in the buffer than the key needs.
struct EncodeError {
    std::size_t required;
    std::size_t remaining;

    // "insufficient buffer space: 40 bytes required, 12 remaining"
    std::string display() const;
    // EncodeError { required: 40, remaining: 12 }
    std::string debug() const;
    bool operator==(const EncodeError&) const = default;
};

// Appends the bare encoding of `key` to `out`. Fails, writing nothing, when
// the buffer cannot grow by the encoded length (its max_size() minus its size).
std::expected<void, EncodeError> encode_cook_key(const wire::WireCookKey& key,
                                                 std::vector<std::uint8_t>& out);

}  // namespace tarvek
