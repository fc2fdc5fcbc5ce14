/*
 * Checks protobuf bytes against a message descriptor before libprotobuf parses them, refusing what
 * a lenient parse would quietly accept. check_message walks the fields with Reader and checks that
 * each known field uses its own wire type or the packed form, that strings are UTF-8 and that
 * nested messages are themselves well formed. Unknown fields and groups are skipped, but they must
 * still be well formed. Nesting is counted through depth and stopped at kMaxWireNesting, and a
 * failure gains one (message, field) context entry per level as it returns, innermost first.
 * decode_strict runs this check, then parses and drops unknown fields.
 */
#include "wire/strict_decode.hpp"

#include <climits>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/text.hpp"

namespace tarvek {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The six wire types, numbered as in the low three bits of a field key.
enum WireType : std::uint32_t {
    kVarint = 0,
    kFixed64 = 1,
    kLengthDelimited = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kFixed32 = 5,
};

// A cursor over the bytes of one message.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

    bool done() const noexcept { return in_.empty(); }

    // A protobuf varint of at most `max_bytes` bytes. Unlike the strict
    // read_varint of the byte helpers, bits beyond the 64th are dropped rather
    // than refused, as every protobuf decoder does.
    std::optional<std::uint64_t> varint(std::size_t max_bytes = 10) noexcept {
        std::uint64_t value = 0;
        // Each byte gives seven bits, lowest first: bytes 0x96 0x01 give 0x16 | 1 << 7 = 150. At i
        // = 9 the shift is 63, so only the lowest bit of a tenth byte survives.
        for (std::size_t i = 0; i < in_.size() && i < max_bytes; ++i) {
            value |= static_cast<std::uint64_t>(in_[i] & 0x7f) << (7 * i);
            if ((in_[i] & 0x80) == 0) {
                in_ = in_.subspan(i + 1);
                return value;
            }
        }
        // Running out of bytes, or reaching max_bytes with the continuation bit still set, gives
        // nullopt and leaves the cursor where it was.
        return std::nullopt;
    }

    std::optional<std::span<const std::uint8_t>> take(std::uint64_t n) noexcept {
        // The length is compared before it is narrowed to size_t, so a length beyond the remaining
        // bytes fails and consumes nothing.
        if (n > in_.size()) return std::nullopt;
        auto out = in_.first(static_cast<std::size_t>(n));
        in_ = in_.subspan(static_cast<std::size_t>(n));
        return out;
    }

private:
    std::span<const std::uint8_t> in_;
};

struct Key {
    std::uint32_t number;
    std::uint32_t wire_type;
};

using Result = std::expected<void, DecodeError>;

std::unexpected<DecodeError> fail(std::string description) {
    return std::unexpected(DecodeError(std::move(description)));
}

// Keys and lengths are 32-bit quantities; like libprotobuf, refuse their
// varints beyond 5 bytes (padded encodings no encoder writes) and lengths of
// 2 GiB or more.
constexpr std::size_t kMaxKeyBytes = 5;
constexpr std::size_t kMaxLengthBytes = 5;

std::optional<std::uint64_t> read_length(Reader& r) {
    const auto len = r.varint(kMaxLengthBytes);
    // Five varint bytes can hold 35 bits, so a length above 0x7fffffff is refused here.
    if (!len || *len > 0x7fffffffu) return std::nullopt;
    return len;
}

std::expected<Key, DecodeError> read_key(Reader& r) {
    const auto key = r.varint(kMaxKeyBytes);
    if (!key) return fail("truncated or over-long field key");
    // A five-byte varint can hold 35 bits, more than the 32 a key may have.
    if (*key > 0xffffffffu) return fail("field key exceeds 32 bits");
    // The low three bits are the wire type and the rest the field number: key 0x0a is field 1,
    // wire type 2.
    const auto wire_type = static_cast<std::uint32_t>(*key & 7);
    const auto number = static_cast<std::uint32_t>(*key >> 3);
    // Wire types 6 and 7 do not exist.
    if (wire_type > kFixed32) return fail("invalid wire type " + std::to_string(wire_type));
    if (number == 0) return fail("invalid field number 0");
    return Key{number, wire_type};
}

// Maps a field's declared type to the wire type it is written with; integers, bools and enums fall
// to the default, varint.
WireType own_wire_type(const FieldDescriptor& f) {
    switch (f.type()) {
        case FieldDescriptor::TYPE_DOUBLE:
        case FieldDescriptor::TYPE_FIXED64:
        case FieldDescriptor::TYPE_SFIXED64:
            return kFixed64;
        case FieldDescriptor::TYPE_FLOAT:
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_SFIXED32:
            return kFixed32;
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
        case FieldDescriptor::TYPE_MESSAGE:
            return kLengthDelimited;
        case FieldDescriptor::TYPE_GROUP:
            return kStartGroup;
        default:
            return kVarint;
    }
}

// The name a failure inside `f` is reported under: a oneof case goes by the
// oneof's name, the way a client's schema refers to it.
const std::string& field_label(const FieldDescriptor& f) {
    if (const auto* oneof = f.real_containing_oneof()) return oneof->name();
    return f.name();
}

Result nesting_exceeded() {
    return fail("nesting deeper than " + std::to_string(kMaxWireNesting) + " levels");
}

Result skip_group(Reader& r, std::uint32_t number, int depth);

// Skips one value of a field the message does not define.
Result skip_value(Reader& r, const Key& key, int depth) {
    switch (key.wire_type) {
        case kVarint:
            if (!r.varint()) return fail("truncated or over-long varint");
            return {};
        case kFixed64:
            if (!r.take(8)) return fail("truncated 64-bit value");
            return {};
        case kFixed32:
            if (!r.take(4)) return fail("truncated 32-bit value");
            return {};
        case kLengthDelimited: {
            const auto len = read_length(r);
            if (!len) return fail("truncated or over-long length");
            if (!r.take(*len)) return fail("length runs past the end of the message");
            return {};
        }
        case kStartGroup:
            // Each nested group costs one level, counted like nested messages, so skipping unknown
            // groups cannot recurse without bound.
            if (depth + 1 > kMaxWireNesting) return nesting_exceeded();
            return skip_group(r, key.number, depth + 1);
        default:
            // After read_key's range check only kEndGroup reaches here, which means no group was
            // open.
            return fail("end-group tag without a matching start-group tag");
    }
}

Result skip_group(Reader& r, std::uint32_t number, int depth) {
    // Reads keys until the end-group tag of the same field number; an end-group of another field,
    // or running out of bytes, fails.
    while (!r.done()) {
        const auto key = read_key(r);
        if (!key) return std::unexpected(key.error());
        if (key->wire_type == kEndGroup) {
            if (key->number == number) return {};
            return fail("end-group tag of field " + std::to_string(key->number) + " closes group of field " +
                        std::to_string(number));
        }
        if (auto ok = skip_value(r, *key, depth); !ok) return ok;
    }
    return fail("group of field " + std::to_string(number) + " is not terminated");
}

Result check_message(std::span<const std::uint8_t> bytes, const Descriptor& d, int depth);

// Checks one value of a field the message defines.
Result check_known_value(Reader& r, const FieldDescriptor& f, const Key& key, int depth) {
    const WireType own = own_wire_type(f);
    // A repeated scalar field may also arrive as one length-delimited run, which is accepted
    // alongside the field's own type.
    const bool packed = key.wire_type == kLengthDelimited && f.is_repeated() && f.is_packable();
    if (key.wire_type != own && !packed) {
        return fail("wire type " + std::to_string(key.wire_type) + " where the field's own is " +
                    std::to_string(own));
    }
    // A varint or fixed value needs only to be well formed, which skip_value checks by consuming
    // it.
    if (key.wire_type != kLengthDelimited) return skip_value(r, key, depth);

    const auto len = read_length(r);
    if (!len) return fail("truncated or over-long length");
    const auto value = r.take(*len);
    if (!value) return fail("length runs past the end of the message");
    if (packed) return {};  // a packed run of scalars: libprotobuf checks the elements
    if (f.type() == FieldDescriptor::TYPE_STRING && !is_valid_utf8(as_text(*value))) {
        return fail("string is not valid UTF-8");
    }
    if (f.type() == FieldDescriptor::TYPE_MESSAGE) {
        // A nested message costs one level, just as a group does.
        if (depth + 1 > kMaxWireNesting) return nesting_exceeded();
        return check_message(*value, *f.message_type(), depth + 1);
    }
    return {};
}

Result check_message(std::span<const std::uint8_t> bytes, const Descriptor& d, int depth) {
    Reader r(bytes);
    while (!r.done()) {
        auto key = read_key(r);
        if (!key) {
            // A key failure lies outside any known field, so its level names only the message.
            key.error().add_context(d.name(), "");
            return std::unexpected(std::move(key.error()));
        }
        // The cast to int cannot overflow, because the number comes from a 32-bit key shifted
        // right by three.
        const FieldDescriptor* f = d.FindFieldByNumber(static_cast<int>(key->number));
        Result ok = f != nullptr ? check_known_value(r, *f, *key, depth) : skip_value(r, *key, depth);
        if (!ok) {
            // A failure inside an unknown field gets an empty field name.
            ok.error().add_context(d.name(), f != nullptr ? field_label(*f) : std::string());
            return ok;
        }
    }
    return {};
}

}  // namespace

std::expected<void, DecodeError> check_wire_format(std::span<const std::uint8_t> bytes, const Descriptor& d) {
    // The outermost message starts at depth 0.
    return check_message(bytes, d, 0);
}

std::expected<void, DecodeError> decode_strict(std::span<const std::uint8_t> bytes,
                                               google::protobuf::Message& out) {
    const Descriptor& d = *out.GetDescriptor();
    // ParseFromArray takes an int size, so input above INT_MAX is refused before the check walks
    // it.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        DecodeError error("message larger than 2 GiB");
        error.add_context(d.name(), "");
        return std::unexpected(std::move(error));
    }
    if (auto ok = check_wire_format(bytes, d); !ok) return ok;
    static constexpr std::uint8_t kNothing = 0;
    // An empty span may have a null data pointer, so the address of a local byte is passed
    // instead, with size 0.
    const void* data = bytes.empty() ? &kNothing : bytes.data();
    if (!out.ParseFromArray(data, static_cast<int>(bytes.size()))) {
        // The check above admits only what the parser accepts; this is a
        // safety net, not an expected path.
        DecodeError error("rejected by the protobuf parser");
        error.add_context(d.name(), "");
        return std::unexpected(std::move(error));
    }
    // Unknown fields passed the check only for form, and they are dropped from `out` after
    // parsing.
    out.DiscardUnknownFields();
    return {};
}

}  // namespace tarvek
