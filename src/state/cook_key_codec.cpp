/*
 * Converts cook keys to and from their stored bytes through the WireCookKey message, and turns
 * decode failures into Io errors of kind InvalidData.
 */
#include "state/cook_key_codec.hpp"

#include "base/fatal.hpp"
#include "wire/row_encoding.hpp"
#include "wire/stored_records.hpp"
#include "wire/strict_decode.hpp"

namespace tarvek {
namespace {

DbError invalid_data(std::string text) {
    return DbError::io(IoError::custom(IoErrorKind::InvalidData, std::move(text)));
}

}  // namespace

std::vector<std::uint8_t> encode_cook_key(const CookKey& key) {
    const wire::WireCookKey message = to_wire(key);
    std::vector<std::uint8_t> out;
    // The encoded size is reserved first, so a single allocation holds the key.
    out.reserve(message.ByteSizeLong());
    // An empty vector can always take the few hundred bytes of a key.
    if (!encode_cook_key(message, out)) fatal("cook key did not fit its buffer");
    return out;
}

DbResult<CookKey> decode_cook_key(std::span<const std::uint8_t> bytes) {
    auto message = decode_message<wire::WireCookKey>(bytes);
    if (!message) return std::unexpected(invalid_data(message.error().display()));
    // Parsing can succeed while conversion still fails, for example when the recipe hash does not
    // hold 32 bytes.
    auto key = from_wire(std::move(*message));
    if (!key) return std::unexpected(invalid_data(key.error().display()));
    return std::move(*key);
}

}  // namespace tarvek
