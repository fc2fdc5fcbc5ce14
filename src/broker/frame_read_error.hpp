#pragma once

// Why reading (or writing) one broker frame failed.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/io_error.hpp"

namespace tarvek::broker {

class FrameReadError {
public:
    // The first byte was not FRAMING_BYTE.
    struct BadFramingByte {
        std::uint8_t byte;
        bool operator==(const BadFramingByte&) const = default;
    };
    // The announced or encoded body length exceeds the maximum.
    struct FrameTooLarge {
        std::uint64_t len;
        std::uint64_t max;
        bool operator==(const FrameTooLarge&) const = default;
    };
    // The stream ended inside a part (blocking reader only): "framing byte",
    // "body length header" or "frame body".
    struct Truncated {
        std::string_view part;
        bool operator==(const Truncated&) const = default;
    };
    // The deadline passed before the frame was complete (deadline reader only).
    struct TimedOut {
        bool operator==(const TimedOut&) const = default;
    };
    // Any other failure of the stream, as it came.
    struct Io {
        IoError error;
        bool operator==(const Io&) const = default;
    };
    using Variant = std::variant<BadFramingByte, FrameTooLarge, Truncated, TimedOut, Io>;

    FrameReadError(Variant v) : value_(std::move(v)) {}
    template <class Case>
        requires std::is_constructible_v<Variant, Case>
    FrameReadError(Case c) : value_(std::move(c)) {}

    const Variant& value() const noexcept { return value_; }
    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value_);
    }

    // "bad framing byte 0x02", "frame too large: 16777217 > 16777216",
    // "truncated frame: stream ended in the body length header",
    // "timed out reading frame", or the I/O error's text.
    std::string display() const;
    // BadFramingByte(2), FrameTooLarge { len: 16777217, max: 16777216 },
    // Truncated("frame body"), TimedOut, Io(<the I/O error's debug form>).
    std::string debug() const;

    bool operator==(const FrameReadError&) const = default;

private:
    Variant value_;
};

// The part names of Truncated.
inline constexpr std::string_view PART_FRAMING_BYTE = "framing byte";
inline constexpr std::string_view PART_BODY_LENGTH_HEADER = "body length header";
inline constexpr std::string_view PART_FRAME_BODY = "frame body";

}  // namespace tarvek::broker
