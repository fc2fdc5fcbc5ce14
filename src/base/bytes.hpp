#pragma once

// Little-endian loads and stores and unsigned LEB128 varints. Every integer in
// the database file and in the pipe frames is little-endian.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvek {

template <std::integral T>
inline T load_le(const std::uint8_t* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        v = std::byteswap(v);
    }
    return v;
}

template <std::integral T>
inline void store_le(std::uint8_t* p, T v) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        v = std::byteswap(v);
    }
    std::memcpy(p, &v, sizeof v);
}

inline std::uint16_t load_u16(const std::uint8_t* p) noexcept { return load_le<std::uint16_t>(p); }
inline std::uint32_t load_u32(const std::uint8_t* p) noexcept { return load_le<std::uint32_t>(p); }
inline std::uint64_t load_u64(const std::uint8_t* p) noexcept { return load_le<std::uint64_t>(p); }
inline void store_u16(std::uint8_t* p, std::uint16_t v) noexcept { store_le(p, v); }
inline void store_u32(std::uint8_t* p, std::uint32_t v) noexcept { store_le(p, v); }
inline void store_u64(std::uint8_t* p, std::uint64_t v) noexcept { store_le(p, v); }

// Appends the little-endian bytes of `v` to `out`.
template <std::integral T>
inline void append_le(std::vector<std::uint8_t>& out, T v) {
    std::uint8_t buf[sizeof(T)];
    store_le(buf, v);
    out.insert(out.end(), buf, buf + sizeof(T));
}

// Appends `v` as an unsigned LEB128 varint (at most 10 bytes).
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t v);

// Reads an unsigned LEB128 varint from the front of `in`; on success returns the
// value and advances `in`. Fails on truncation and on encodings longer than 10
// bytes or overflowing 64 bits.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t>& in) noexcept;

// Views text as bytes and bytes as text without copying.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> b) noexcept {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace tarvek
