/*
 * Turns stored values back into records. decode_tagged strips the tag byte with untag_row,
 * strictly decodes the protobuf message, and then from_wire converts it. Builds and links convert
 * directly. Events and cook entries, whose conversion can fail, pass through checked. Every
 * failure ends as an InvalidData I/O error.
 */
#include "state/rows.hpp"

#include <string>

#include "wire/row_encoding.hpp"
#include "wire/stored_records.hpp"
#include "wire/strict_decode.hpp"

namespace tarvek {
namespace {

// The one error shape of this file: DbError::Io with an I/O error of kind InvalidData carrying the
// given text.
DbError invalid_data(std::string text) { return DbError::io(IoError::custom(IoErrorKind::InvalidData, std::move(text))); }

// Built once from ROW_ENCODING_WORD. The three daemon tables share this text, and cook_index_v2
// has its own.
const std::string DAEMON_MISSING_TAG = std::string("qorm row missing ") + ROW_ENCODING_WORD +
                                       " tag byte (post-#603 daemon expects every value to start with 0x01)";
const std::string COOK_MISSING_TAG = std::string("cook_index_v2 row missing ") + ROW_ENCODING_WORD + " tag byte";

// The message after the tag byte, decoded; `missing_tag` when untagged.
template <class M>
DbResult<M> decode_tagged(std::span<const std::uint8_t> value, const std::string& missing_tag) {
    // An untagged value fails here without being decoded.
    const auto body = untag_row(value);
    if (!body) return std::unexpected(invalid_data(missing_tag));
    auto message = decode_message<M>(*body);
    // The decoder's own message text becomes the error text.
    if (!message) return std::unexpected(invalid_data(message.error().display()));
    return std::move(*message);
}

// The plain value of a message whose conversion may fail.
template <class T>
DbResult<T> checked(std::expected<T, WireError>&& converted) {
    if (!converted) return std::unexpected(invalid_data(converted.error().display()));
    return std::move(*converted);
}

}  // namespace

// Uses the same untag_row as the decoders, so the migration keeps exactly the rows they accept as
// tagged.
bool is_tagged_row(std::span<const std::uint8_t> value) noexcept { return untag_row(value).has_value(); }

DbResult<BuildRecord> decode_build_row(std::span<const std::uint8_t> value) {
    auto message = decode_tagged<wire::WireBuildRecord>(value, DAEMON_MISSING_TAG);
    if (!message) return std::unexpected(std::move(message.error()));
    return from_wire(std::move(*message));
}

DbResult<DaemonEvent> decode_event_row(std::span<const std::uint8_t> value) {
    auto message = decode_tagged<wire::WireEvent>(value, DAEMON_MISSING_TAG);
    if (!message) return std::unexpected(std::move(message.error()));
    return checked(from_wire(std::move(*message)));
}

DbResult<VellowDaemonLink> decode_vellow_link_row(std::span<const std::uint8_t> value) {
    auto message = decode_tagged<wire::WireVellowDaemonLink>(value, DAEMON_MISSING_TAG);
    if (!message) return std::unexpected(std::move(message.error()));
    return from_wire(std::move(*message));
}

DbResult<CookEntry> decode_cook_entry_row(std::span<const std::uint8_t> value) {
    auto message = decode_tagged<wire::WireCookEntry>(value, COOK_MISSING_TAG);
    if (!message) return std::unexpected(std::move(message.error()));
    return checked(from_wire(std::move(*message)));
}

}  // namespace tarvek
