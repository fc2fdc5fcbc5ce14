#pragma once

// Hand-built protobuf bodies for the wire tests: each call appends one field,
// so a test spells out exactly the bytes a client would send, including the
// malformed ones no encoder would produce.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/hex.hpp"

namespace tarvek::test {

class Pb {
public:
    Pb() = default;

    Pb& key(std::uint64_t number, std::uint32_t wire_type) {
        append_varint(bytes_, (number << 3) | wire_type);
        return *this;
    }
    Pb& varint(std::uint64_t number, std::uint64_t value) {
        key(number, 0);
        append_varint(bytes_, value);
        return *this;
    }
    Pb& str(std::uint64_t number, std::string_view value) {
        key(number, 2);
        append_varint(bytes_, value.size());
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return *this;
    }
    Pb& msg(std::uint64_t number, const Pb& inner) { return str(number, as_text(inner.bytes_)); }
    Pb& raw(std::initializer_list<std::uint8_t> raw) {
        bytes_.insert(bytes_.end(), raw.begin(), raw.end());
        return *this;
    }
    Pb& raw(std::span<const std::uint8_t> raw) {
        bytes_.insert(bytes_.end(), raw.begin(), raw.end());
        return *this;
    }

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::span<const std::uint8_t> span() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// `n` bytes of the value `fill`, as a bytes field value.
inline std::string filled(std::size_t n, char fill) {
    return std::string(n, fill);
}

// The bytes of a hex string; spaces are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::string compact;
    for (char c : text) {
        if (c != ' ') compact.push_back(c);
    }
    return from_hex(compact).value();
}

}  // namespace tarvek::test
