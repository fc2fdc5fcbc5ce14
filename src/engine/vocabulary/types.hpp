#pragma once

// Key and value codecs: how a stored type turns into bytes and back, whether
// its byte form has a fixed width, and (for keys) how two stored keys order.
//
// Typed code uses the codec structs through the KeyCodec / ValueCodec
// concepts. The untyped node code (readers, builders, editors) only needs the
// fixed widths and the key order, which travel as a KeyType descriptor.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/bytes.hpp"

namespace tarvek::engine {

using Bytes = std::span<const std::uint8_t>;

// The byte width every stored key or value of a type has, or none for a
// variable-width type.
using FixedWidth = std::optional<std::size_t>;

// An order over two stored keys.
using KeyCompare = std::strong_ordering (*)(Bytes, Bytes);

// Key orders the node searches run directly on the page bytes, without an
// indirect call per comparison. Any other order is Custom: searched through
// the KeyType's compare function.
enum class KeyOrder : std::uint8_t {
    Custom,
    U64,  // 8-byte little-endian unsigned integers
};

// What the untyped tree code needs of a key type. `order` names `compare`
// when it is one of the orders above; it never changes what the order is.
struct KeyType {
    FixedWidth fixed_width;
    KeyCompare compare;
    KeyOrder order = KeyOrder::Custom;
};

// Fatal: a stored u64 of `length` bytes.
[[noreturn]] void fatal_bad_u64_length(std::size_t length);

// Decodes exactly 8 little-endian bytes; any other length is fatal.
inline std::uint64_t decode_u64(Bytes b) {
    if (b.size() != 8) [[unlikely]] fatal_bad_u64_length(b.size());
    return load_u64(b.data());
}

// Orders of the built-in key types. u64_compare is fatal on a key that is
// not exactly 8 bytes; str_compare is fatal on invalid UTF-8.
inline std::strong_ordering u64_compare(Bytes a, Bytes b) { return decode_u64(a) <=> decode_u64(b); }
std::strong_ordering str_compare(Bytes a, Bytes b);
std::strong_ordering bytes_compare(Bytes a, Bytes b) noexcept;
std::strong_ordering unit_compare(Bytes a, Bytes b) noexcept;
// The bytes as text; invalid UTF-8 is fatal.
std::string_view decode_str(Bytes b);

template <class T>
concept ValueCodec = requires(Bytes b, const typename T::Value& v) {
    typename T::Value;
    { T::type_name } -> std::convertible_to<std::string_view>;
    { T::fixed_width } -> std::convertible_to<FixedWidth>;
    { T::from_bytes(b) } -> std::same_as<typename T::Value>;
    T::to_bytes(v);
};

template <class T>
concept KeyCodec = ValueCodec<T> && requires(Bytes a, Bytes b) {
    { T::compare(a, b) } -> std::same_as<std::strong_ordering>;
};

struct U64 {
    using Value = std::uint64_t;
    static constexpr std::string_view type_name = "u64";
    static constexpr FixedWidth fixed_width = 8;
    static Value from_bytes(Bytes b) { return decode_u64(b); }
    static std::array<std::uint8_t, 8> to_bytes(Value v) noexcept;
    static std::strong_ordering compare(Bytes a, Bytes b) { return u64_compare(a, b); }
};

// Stored as the same 8 little-endian bytes (two's complement). No table keys
// on it, so it has no order.
struct I64 {
    using Value = std::int64_t;
    static constexpr std::string_view type_name = "i64";
    static constexpr FixedWidth fixed_width = 8;
    static Value from_bytes(Bytes b) { return static_cast<Value>(decode_u64(b)); }
    static std::array<std::uint8_t, 8> to_bytes(Value v) noexcept;
};

struct Str {
    using Value = std::string_view;
    static constexpr std::string_view type_name = "&str";
    static constexpr FixedWidth fixed_width = std::nullopt;
    static Value from_bytes(Bytes b) { return decode_str(b); }
    static Bytes to_bytes(Value v) noexcept;
    static std::strong_ordering compare(Bytes a, Bytes b) { return str_compare(a, b); }
};

struct ByteStr {
    using Value = Bytes;
    static constexpr std::string_view type_name = "&[u8]";
    static constexpr FixedWidth fixed_width = std::nullopt;
    static Value from_bytes(Bytes b) noexcept { return b; }
    static Bytes to_bytes(Value v) noexcept { return v; }
    static std::strong_ordering compare(Bytes a, Bytes b) noexcept { return bytes_compare(a, b); }
};

// The unit type: no bytes, a present width of zero, every key equal.
struct Unit {
    using Value = std::monostate;
    static constexpr std::string_view type_name = "()";
    static constexpr FixedWidth fixed_width = 0;
    static Value from_bytes(Bytes) noexcept { return {}; }
    static Bytes to_bytes(Value) noexcept { return {}; }
    static std::strong_ordering compare(Bytes a, Bytes b) noexcept { return unit_compare(a, b); }
};

template <KeyCodec K>
constexpr KeyType key_type_of() noexcept {
    if constexpr (std::is_same_v<K, U64>) {
        return KeyType{K::fixed_width, &K::compare, KeyOrder::U64};
    } else {
        return KeyType{K::fixed_width, &K::compare, KeyOrder::Custom};
    }
}

}  // namespace tarvek::engine
