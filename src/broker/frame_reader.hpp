#pragma once

// Reading one broker frame (see broker/frame.hpp for the layout) from a
// stream, in three parts: the framing byte, the four length bytes, the body.
//
// Two readers:
//   - read_frame, on a blocking stream: an end of stream inside a part fails
//     with Truncated naming the part;
//   - read_frame_until, on a non-blocking stream, bounded by a deadline on
//     the monotonic clock. A read that would block, or that delivers 0 bytes
//     (a closed pipe reads as 0 bytes), is waited out: while now < deadline it
//     sleeps min(deadline - now, 5 ms) and reads again; once now >= deadline
//     it fails with TimedOut. So a peer that closed early costs the whole
//     deadline and ends in TimedOut, never in Truncated.
// Both fail with BadFramingByte when the first byte is not 0x01, and with
// FrameTooLarge when the announced length exceeds the maximum, before any
// body byte is read.
//
// A body buffer grows with the bytes that actually arrive (at most twice what
// has arrived plus 64 KiB), never to the announced length up front: a peer
// that announces 16 MiB and sends nothing pins no memory.
//
// The readers return the body bytes; the caller decodes them (decode_frame)
// and applies its own envelope checks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "broker/frame_read_error.hpp"
#include "platform/named_pipe.hpp"

namespace tarvek::broker {

using Deadline = std::chrono::steady_clock::time_point;

// The longest sleep of the deadline readers between two reads.
inline constexpr std::chrono::milliseconds DEADLINE_POLL_INTERVAL{5};

// Reads one frame from a blocking stream; a body longer than `max` fails
// with FrameTooLarge{len, max}. Every caller passes MAX_BROKER_FRAME_BYTES.
std::expected<std::vector<std::uint8_t>, FrameReadError> read_frame(platform::PipeStream& stream,
                                                                    std::uint32_t max);

// Reads one frame from a non-blocking stream by `deadline`; the maximum body
// is MAX_BROKER_FRAME_BYTES.
std::expected<std::vector<std::uint8_t>, FrameReadError> read_frame_until(platform::PipeStream& stream,
                                                                          Deadline deadline);

// Fills `out` completely from a non-blocking stream by `deadline`, or fails
// with TimedOut (or Io for any failure other than would-block).
std::expected<void, FrameReadError> read_exact_until(platform::PipeStream& stream, std::span<std::uint8_t> out,
                                                     Deadline deadline);

// The last part of read_frame_until: a body of `len` bytes whose header has
// already been read (by a caller that inspected the header itself).
std::expected<std::vector<std::uint8_t>, FrameReadError> read_frame_body_until(platform::PipeStream& stream,
                                                                               std::uint32_t len,
                                                                               Deadline deadline);

// Writes all of `bytes` to a non-blocking stream by `deadline`; a write that
// would block is waited out the way the deadline reader waits.
std::expected<void, FrameReadError> write_all_until(platform::PipeStream& stream,
                                                    std::span<const std::uint8_t> bytes, Deadline deadline);

}  // namespace tarvek::broker
