#pragma once

// The readers of the tagged rows stored in the state database, internal to
// the state layer.
//
// A value of daemon_builds, daemon_events, daemon_vellow_link and
// cook_index_v2 is ROW_TAG_BYTE (0x01) followed by the protobuf encoding of
// its message (wire/row_encoding.hpp writes them). Each reader checks the tag
// byte, decodes the message strictly and checks what the plain value needs;
// every failure is DbError::Io with an I/O error of kind InvalidData:
//
//   missing tag, daemon tables  "qorm row missing protobuf tag byte (post-#603
//                               daemon expects every value to start with 0x01)"
//   missing tag, cook_index_v2  "cook_index_v2 row missing protobuf tag byte"
//   bad message                 the decoder's own text
//   event kind outside 0..3     "unknown event kind discriminant: {}" (signed)
//   digest not 32 bytes         "invalid SHA-256 length on the wire: expected
//                               32 bytes, got {}"
//
// Who does what with a bad row: lookups, build listings and the compile
// summary fail with the reader's error; the cook index's scans skip the row;
// the start-up migration removes untagged rows and never decodes.

#include <cstdint>
#include <span>

#include "state/state_store.hpp"
#include "wire/records.hpp"

namespace tarvek {

// The one word naming the row encoding in the missing-tag texts.
inline constexpr const char* ROW_ENCODING_WORD = "protobuf";

// Whether a stored value is a row of the current format (begins with
// ROW_TAG_BYTE); the migration removes the others.
bool is_tagged_row(std::span<const std::uint8_t> value) noexcept;

DbResult<BuildRecord> decode_build_row(std::span<const std::uint8_t> value);
DbResult<DaemonEvent> decode_event_row(std::span<const std::uint8_t> value);
DbResult<VellowDaemonLink> decode_vellow_link_row(std::span<const std::uint8_t> value);
DbResult<CookEntry> decode_cook_entry_row(std::span<const std::uint8_t> value);

}  // namespace tarvek
