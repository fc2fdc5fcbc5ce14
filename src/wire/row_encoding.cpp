/*
 * Turns protobuf messages into the byte forms stored in the state tables: tagged rows for values,
 * and a bare encoding for cook keys. Both encoders size the buffer from ByteSizeLong and then
 * serialize with the sizes that call cached, so the size call must come first. A written length
 * that differs from the buffer ends the process through fatal_unless.
 */
#include "wire/row_encoding.hpp"

#include "base/fatal.hpp"

namespace tarvek {
namespace {

std::vector<std::uint8_t> encode_tagged(const google::protobuf::MessageLite& message) {
    const std::size_t size = message.ByteSizeLong();
    std::vector<std::uint8_t> out(1 + size);
    out[0] = ROW_TAG_BYTE;
    // SerializeWithCachedSizesToArray relies on the sizes ByteSizeLong just cached and returns the
    // end of what it wrote, which is checked against the buffer end.
    const std::uint8_t* end = message.SerializeWithCachedSizesToArray(out.data() + 1);
    fatal_unless(end == out.data() + out.size(), "tagged row encoding did not fill its buffer exactly");
    return out;
}

}  // namespace

std::vector<std::uint8_t> encode_tagged_row_build_record(const wire::WireBuildRecord& record) {
    return encode_tagged(record);
}
std::vector<std::uint8_t> encode_tagged_row_event(const wire::WireEvent& event) {
    return encode_tagged(event);
}
std::vector<std::uint8_t> encode_tagged_row_vellow_link(const wire::WireVellowDaemonLink& link) {
    return encode_tagged(link);
}
std::vector<std::uint8_t> encode_tagged_row_cook_entry(const wire::WireCookEntry& entry) {
    return encode_tagged(entry);
}

// The result is a view into `value`, valid only while the caller's bytes live; a row holding only
// the tag byte gives an empty span, which is an empty message.
std::optional<std::span<const std::uint8_t>> untag_row(std::span<const std::uint8_t> value) noexcept {
    if (value.empty() || value[0] != ROW_TAG_BYTE) return std::nullopt;
    return value.subspan(1);
}

std::string EncodeError::display() const {
    return "insufficient buffer space: " + std::to_string(required) + " bytes required, " +
           std::to_string(remaining) + " remaining";
}

std::string EncodeError::debug() const {
    return "EncodeError { required: " + std::to_string(required) +
           ", remaining: " + std::to_string(remaining) + " }";
}

std::expected<void, EncodeError> encode_cook_key(const wire::WireCookKey& key,
                                                 std::vector<std::uint8_t>& out) {
    const std::size_t size = key.ByteSizeLong();
    // Room is checked before the resize, so a failure leaves `out` exactly as it was.
    const std::size_t remaining = out.max_size() - out.size();
    if (size > remaining) return std::unexpected(EncodeError{size, remaining});
    const std::size_t start = out.size();
    out.resize(start + size);
    const std::uint8_t* end = key.SerializeWithCachedSizesToArray(out.data() + start);
    // The end is compared with the new end of `out`, so the key must fill exactly the appended
    // bytes.
    fatal_unless(end == out.data() + out.size(), "cook key encoding did not fill its buffer exactly");
    return {};
}

}  // namespace tarvek
