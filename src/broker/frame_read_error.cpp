/*
 * Renders each FrameReadError case as plain text for display, and as a debug form that names the
 * case and its fields.
 */
#include "broker/frame_read_error.hpp"

#include <cstdio>

#include "base/overload.hpp"
#include "base/text.hpp"

namespace tarvek::broker {

std::string FrameReadError::display() const {
    return std::visit(
        Overload{
            [](const BadFramingByte& e) {
                // "0x%02x" applied to one byte needs at most 5 characters including the NUL, which
                // fits in 8; byte 2 prints as "0x02".
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%02x", e.byte);
                return "bad framing byte " + std::string(hex);
            },
            [](const FrameTooLarge& e) {
                return "frame too large: " + std::to_string(e.len) + " > " + std::to_string(e.max);
            },
            [](const Truncated& e) { return "truncated frame: stream ended in the " + std::string(e.part); },
            [](const TimedOut&) { return std::string("timed out reading frame"); },
            [](const Io& e) { return e.error.display(); },
        },
        value_);
}

std::string FrameReadError::debug() const {
    return std::visit(
        Overload{
            [](const BadFramingByte& e) { return "BadFramingByte(" + std::to_string(e.byte) + ")"; },
            [](const FrameTooLarge& e) {
                return "FrameTooLarge { len: " + std::to_string(e.len) + ", max: " + std::to_string(e.max) + " }";
            },
            [](const Truncated& e) { return "Truncated(" + debug_quote(e.part) + ")"; },
            [](const TimedOut&) { return std::string("TimedOut"); },
            [](const Io& e) { return "Io(" + e.error.debug() + ")"; },
        },
        value_);
}

}  // namespace tarvek::broker
