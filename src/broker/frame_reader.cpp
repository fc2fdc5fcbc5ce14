/*
 * Reads broker frames from a pipe stream, either blocking or against a deadline, and writes whole
 * buffers against a deadline. Both frame readers read the framing byte alone and check it, then
 * read the four length bytes and check the length against a cap, and only then read the body. The
 * body goes through read_growing, which hands each growing slice to a fill function: read_exact
 * for the blocking reader, read_exact_until for the deadline reader. The deadline functions share
 * wait_or_time_out, so one deadline bounds every wait of a frame from its first byte to its last,
 * and write_all_until paces writes the same way.
 */
#include "broker/frame_reader.hpp"

#include <algorithm>
#include <thread>

#include "base/bytes.hpp"
#include "broker/frame.hpp"

namespace tarvek::broker {
namespace {

using Clock = std::chrono::steady_clock;

// The first step of a growing body buffer; later steps double what has
// arrived so far.
constexpr std::size_t BODY_FIRST_STEP = 64 * 1024;

// Wraps a stream failure as the Io case, so the helpers can pass stream errors straight through as
// FrameReadError.
std::unexpected<FrameReadError> io_failure(IoError error) {
    return std::unexpected(FrameReadError(FrameReadError::Io{std::move(error)}));
}

// Reads a body of `len` bytes with `fill` (which fills a span completely),
// growing the buffer only as bytes arrive.
template <class Fill>
std::expected<std::vector<std::uint8_t>, FrameReadError> read_growing(std::uint32_t len, Fill fill) {
    std::vector<std::uint8_t> body;
    std::size_t done = 0;
    while (done < len) {
        // Each step is either the rest of the body or the larger of what has arrived and 64 KiB.
        // For len 200000 the steps are 65536, 65536 and 68928, and done goes 65536, 131072,
        // 200000.
        const std::size_t step = std::min<std::size_t>(len - done, std::max(done, BODY_FIRST_STEP));
        // Memory is added one step at a time, and only after the previous step was filled
        // completely. A peer that stops sending therefore holds at most twice what it sent, or 64
        // KiB.
        body.reserve(done + step);
        body.resize(done + step);
        // A failed fill drops the partial body and returns the fill's error unchanged.
        if (auto ok = fill(std::span(body).subspan(done, step)); !ok) return std::unexpected(ok.error());
        done += step;
    }
    return body;
}

// Blocking: fills `out`, or Truncated(part) when the stream ends first.
std::expected<void, FrameReadError> read_exact(platform::PipeStream& stream, std::span<std::uint8_t> out,
                                               std::string_view part) {
    while (!out.empty()) {
        const auto n = stream.read_some(out);
        if (!n) return io_failure(n.error());
        // On a blocking stream a zero-byte read is the end of the stream. It fails with Truncated
        // naming `part`, even when some bytes of that part had already arrived.
        if (*n == 0) return std::unexpected(FrameReadError(FrameReadError::Truncated{part}));
        // A short read advances the span, and the loop reads the rest.
        out = out.subspan(*n);
    }
    return {};
}

// The framing byte and the length of a header; FrameTooLarge above `max`.
std::expected<std::uint32_t, FrameReadError> check_header(std::span<const std::uint8_t, FRAME_HEADER_BYTES> header,
                                                          std::uint32_t max) {
    // Only the four length bytes are read here, because callers check the framing byte before they
    // read these bytes. A length equal to `max` is accepted.
    const std::uint32_t len = load_u32(header.data() + 1);
    if (len > max) return std::unexpected(FrameReadError(FrameReadError::FrameTooLarge{len, max}));
    return len;
}

std::unexpected<FrameReadError> bad_framing_byte(std::uint8_t byte) {
    return std::unexpected(FrameReadError(FrameReadError::BadFramingByte{byte}));
}

// Waits out a read or write that could not progress: TimedOut once the
// deadline has come, otherwise a sleep of at most the poll interval.
std::expected<void, FrameReadError> wait_or_time_out(Deadline deadline) {
    // Example: with 3 ms left it sleeps 3 ms, and the next call finds now >= deadline and fails
    // with TimedOut. With 40 ms left it sleeps only 5 ms.
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(FrameReadError(FrameReadError::TimedOut{}));
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, DEADLINE_POLL_INTERVAL));
    return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, FrameReadError> read_frame(platform::PipeStream& stream,
                                                                    std::uint32_t max) {
    std::array<std::uint8_t, FRAME_HEADER_BYTES> header{};
    // The framing byte is read alone, so a stream that starts with anything else fails with
    // BadFramingByte without waiting for four more bytes.
    if (auto ok = read_exact(stream, std::span(header).first(1), PART_FRAMING_BYTE); !ok)
        return std::unexpected(ok.error());
    if (header[0] != FRAMING_BYTE) return bad_framing_byte(header[0]);
    if (auto ok = read_exact(stream, std::span(header).subspan(1), PART_BODY_LENGTH_HEADER); !ok)
        return std::unexpected(ok.error());
    // FrameTooLarge is returned before any body byte is read or any body buffer is allocated.
    const auto len = check_header(header, max);
    if (!len) return std::unexpected(len.error());
    // Every body slice reports PART_FRAME_BODY as its Truncated part.
    return read_growing(*len, [&](std::span<std::uint8_t> out) { return read_exact(stream, out, PART_FRAME_BODY); });
}

std::expected<void, FrameReadError> read_exact_until(platform::PipeStream& stream, std::span<std::uint8_t> out,
                                                     Deadline deadline) {
    while (!out.empty()) {
        const auto n = stream.read_some(out);
        // Progress of any size goes straight back to reading; the loop waits only when a read
        // brought nothing.
        if (n && *n > 0) {
            out = out.subspan(*n);
            continue;
        }
        // Nothing yet, or a closed pipe: both are waited out.
        if (!n && n.error().kind() != IoErrorKind::WouldBlock) return io_failure(n.error());
        // Every wait checks the same deadline, so the total time of the read is bounded, not each
        // single wait.
        if (auto waited = wait_or_time_out(deadline); !waited) return waited;
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, FrameReadError> read_frame_until(platform::PipeStream& stream,
                                                                          Deadline deadline) {
    std::array<std::uint8_t, FRAME_HEADER_BYTES> header{};
    if (auto ok = read_exact_until(stream, std::span(header).first(1), deadline); !ok)
        return std::unexpected(ok.error());
    if (header[0] != FRAMING_BYTE) return bad_framing_byte(header[0]);
    if (auto ok = read_exact_until(stream, std::span(header).subspan(1), deadline); !ok)
        return std::unexpected(ok.error());
    // Unlike read_frame, this reader has its cap fixed at MAX_BROKER_FRAME_BYTES.
    const auto len = check_header(header, MAX_BROKER_FRAME_BYTES);
    if (!len) return std::unexpected(len.error());
    // The body is read against the same deadline as the header.
    return read_frame_body_until(stream, *len, deadline);
}

std::expected<std::vector<std::uint8_t>, FrameReadError> read_frame_body_until(platform::PipeStream& stream,
                                                                               std::uint32_t len,
                                                                               Deadline deadline) {
    // Callers that parsed the header themselves pass `len` directly, so on their path this is the
    // only cap check.
    if (len > MAX_BROKER_FRAME_BYTES) {
        return std::unexpected(FrameReadError(FrameReadError::FrameTooLarge{len, MAX_BROKER_FRAME_BYTES}));
    }
    return read_growing(len,
                        [&](std::span<std::uint8_t> out) { return read_exact_until(stream, out, deadline); });
}

std::expected<void, FrameReadError> write_all_until(platform::PipeStream& stream,
                                                    std::span<const std::uint8_t> bytes, Deadline deadline) {
    while (!bytes.empty()) {
        const auto n = stream.write_some(bytes);
        if (n && *n > 0) {
            bytes = bytes.subspan(*n);
            continue;
        }
        // A write that reports 0 bytes without an error fails at once as WriteZero, whereas the
        // reader waits out a 0-byte read.
        if (n) return io_failure(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
        // WouldBlock is waited out against the deadline; any other error ends the write as Io.
        if (n.error().kind() != IoErrorKind::WouldBlock) return io_failure(n.error());
        if (auto waited = wait_or_time_out(deadline); !waited) return waited;
    }
    return {};
}

}  // namespace tarvek::broker
