/*
 * Tests the broker's frame readers and writer over a connected Unix socket pair. read_frame blocks
 * and enforces a caller maximum, while read_frame_until works on a non-blocking stream against a
 * deadline. Each test writes raw bytes into the peer end of a StreamPair, often closes that end so
 * the reader meets end of stream, then reads from our end and compares the body or the
 * FrameReadError. A replaced global operator new records the largest allocation while
 * g_watch_allocations is set, so one test can check that an announced body length is not reserved
 * up front. The writer tests read their own output back through read_frame, and the last test pins
 * the text forms of FrameReadError.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>

#include "broker/frame.hpp"
#include "broker/frame_reader.hpp"
#include "platform/named_pipe.hpp"

// The largest single allocation made while a test arms the watch: the readers
// must not allocate an announced body length before its bytes arrive.
namespace {
// Set and cleared by the test thread around a single read call.
std::atomic<bool> g_watch_allocations{false};
// Reset to 0 before each watched read, and only grows while watching.
std::atomic<std::size_t> g_largest_allocation{0};
}  // namespace

// Every allocation of this test program goes through malloc and free here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // Only watched allocations are recorded; every allocation still goes to malloc below.
    if (g_watch_allocations.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
        // Raises the stored maximum without losing a larger value written meanwhile. A failed
        // compare_exchange_weak reloads `seen`, so the loop ends once the store succeeds or size
        // is no longer above the stored value. E.g. stored 64 and size 1000: the store succeeds
        // and the loop exits; stored 2000: the condition is false at once.
        while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
        }
    }
    // A zero-byte request is rounded up to 1 so that malloc returns a usable non-null pointer. A
    // null result is reported as std::bad_alloc, as operator new must.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace tarvek::broker {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// A connected pair of pipe streams; the test writes into `peer`.
struct StreamPair {
    // `ours` is the end the readers use, and `peer` plays the remote side; close_peer resets
    // `peer`.
    platform::UniqueFd ours, peer;
    StreamPair() {
        int fds[2];
        // AF_UNIX stream sockets deliver ordered bytes and report end of stream once the other end
        // is closed, which the truncation cases rely on. EXPECT is used instead of ASSERT because
        // gtest's fatal assertions cannot be used in a constructor.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = platform::UniqueFd(fds[0]);
        peer = platform::UniqueFd(fds[1]);
    }
    platform::PipeStream stream() const { return platform::PipeStream(ours.get()); }
    void send(const Bytes& bytes) const {
        platform::PipeStream s(peer.get());
        // A fatal assertion inside a helper only returns from send, so a failed write is reported
        // but the caller carries on.
        ASSERT_TRUE(write_all(s, bytes));
    }
    // Once the buffered bytes are consumed, reads on `ours` see end of stream, which is what turns
    // a short input into Truncated for the blocking reader.
    void close_peer() { peer.reset(); }
    // What is still unread on our side, without waiting.
    Bytes unread() const {
        // 64 bytes is more than any case leaves behind; the sentinel checks expect exactly one
        // byte.
        Bytes out(64);
        // MSG_DONTWAIT returns at once. Both 0 at end of stream and -1 when nothing is ready
        // become an empty vector.
        const ssize_t n = ::recv(ours.get(), out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
};

// Five-byte header: framing byte 0x01 and then the length as four little-endian bytes, so
// header(5) is 01 05 00 00 00. It is copied into a vector so cat can join it with a body.
Bytes header(std::uint32_t len) {
    const auto h = frame_header(len);
    return Bytes(h.begin(), h.end());
}

// `a` is taken by value so the result reuses its buffer, with b appended behind it.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Truncated names the part of the frame that was cut off, using the PART_* constants.
FrameReadError truncated(std::string_view part) {
    return FrameReadError::Truncated{part};
}

// Runs every case through both readers on a fresh pair each time. The expected outcomes differ
// only for short input: the blocking reader names the truncated part, while the deadline reader is
// expected to report TimedOut for the same bytes.
TEST(BrokerFrameReader, BoundariesOfBothReaders) {
    const std::uint8_t SENTINEL = 0xEE;  // must stay unread where the reader stops early
    struct Case {
        const char* name;
        Bytes sent;  // then the peer closes
        // Expected error from read_frame; nullopt means a body of body_len bytes should come back.
        std::optional<FrameReadError> blocking;
        std::optional<FrameReadError> deadline;  // nullopt: the body is returned
        std::size_t body_len = 0;
        // True where the reader must stop right after a rejected framing byte or header. Finding
        // the trailing 0xEE still unread proves it consumed nothing more.
        bool sentinel_unread = false;
    };
    // The two FrameTooLarge cases lie above MAX_BROKER_FRAME_BYTES (16,777,216): one just past the
    // cap, and the largest 32-bit length. The cap itself is accepted in the next test.
    const Case cases[] = {
        {"nothing", {}, truncated(PART_FRAMING_BYTE), FrameReadError::TimedOut{}},
        {"framing byte 0x02", {0x02, SENTINEL}, FrameReadError::BadFramingByte{2},
         FrameReadError::BadFramingByte{2}, 0, true},
        {"three of four length bytes", {0x01, 0x05, 0x00, 0x00}, truncated(PART_BODY_LENGTH_HEADER),
         FrameReadError::TimedOut{}},
        {"body cut short", cat(header(5), {1, 2}), truncated(PART_FRAME_BODY), FrameReadError::TimedOut{}},
        {"empty body", header(0), std::nullopt, std::nullopt},
        {"small body", cat(header(3), {1, 2, 3}), std::nullopt, std::nullopt, 3},
        {"16,777,217 refused before the body", cat(header(16'777'217), {SENTINEL}),
         FrameReadError::FrameTooLarge{16'777'217, 16'777'216}, FrameReadError::FrameTooLarge{16'777'217, 16'777'216},
         0, true},
        {"length 0xFFFFFFFF", cat(header(0xFFFFFFFF), {SENTINEL}),
         FrameReadError::FrameTooLarge{0xFFFFFFFF, 16'777'216}, FrameReadError::FrameTooLarge{0xFFFFFFFF, 16'777'216},
         0, true},
    };
    // The reader loop is outermost so each case gets its own pair and socket mode.
    for (const bool blocking : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (blocking ? " (blocking)" : " (deadline)"));
            StreamPair pair;
            pair.send(c.sent);
            pair.close_peer();
            auto stream = pair.stream();
            // The deadline reader runs on a non-blocking stream and the blocking reader on a
            // blocking one, so it waits inside read.
            ASSERT_TRUE(stream.set_non_blocking(!blocking));
            // A short deadline keeps the TimedOut cases fast. It is computed in both modes but
            // only read_frame_until uses it.
            const auto deadline = Clock::now() + 30ms;
            const auto got = blocking ? read_frame(stream, MAX_BROKER_FRAME_BYTES) : read_frame_until(stream, deadline);
            const auto& want = blocking ? c.blocking : c.deadline;
            if (want) {
                ASSERT_FALSE(got);
                EXPECT_EQ(got.error(), *want) << got.error().debug();
            } else {
                // gtest evaluates the streamed message only on failure, so got.error() is reached
                // only when got actually holds an error.
                ASSERT_TRUE(got) << got.error().debug();
                EXPECT_EQ(got->size(), c.body_len);
            }
            if (c.sentinel_unread) {
                EXPECT_EQ(pair.unread(), Bytes{SENTINEL});
            }
        }
    }
}

// Sends exactly MAX_BROKER_FRAME_BYTES to show that both readers accept a body at the cap.
TEST(BrokerFrameReader, LargestBodyIsAcceptedByBothReaders) {
    Bytes body(MAX_BROKER_FRAME_BYTES);
    // Marks one byte in every 4096 with its block index, so a misplaced chunk fails the
    // comparison. i >> 12 is i / 4096; e.g. i = 8192 gives 2, cut to 8 bits.
    for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<std::uint8_t>(i >> 12);
    for (const bool blocking : {true, false}) {
        StreamPair pair;
        // The send runs on its own thread because 16 MiB does not fit in the socket buffer, and a
        // blocking send on the test thread would never return before the read starts.
        std::thread writer([&] {
            pair.send(cat(header(MAX_BROKER_FRAME_BYTES), body));
        });
        auto stream = pair.stream();
        ASSERT_TRUE(stream.set_non_blocking(!blocking));
        // A generous 60 s deadline keeps a slow machine from failing the deadline reader.
        const auto got = blocking ? read_frame(stream, MAX_BROKER_FRAME_BYTES)
                                  : read_frame_until(stream, Clock::now() + 60s);
        // Joined before the assertions so a failing ASSERT cannot leave a joinable std::thread,
        // whose destruction would call std::terminate.
        writer.join();
        ASSERT_TRUE(got) << got.error().debug();
        // EXPECT_TRUE on == avoids printing two 16 MiB vectors if they differ.
        EXPECT_TRUE(*got == body);
    }
}

// The second argument of read_frame is the cap it enforces: 11 announced bytes against a cap of 10
// are refused, and both numbers appear in the error.
TEST(BrokerFrameReader, CallerMaximumOfTheBlockingReader) {
    StreamPair pair;
    pair.send(cat(header(11), Bytes(11)));
    auto stream = pair.stream();
    EXPECT_EQ(read_frame(stream, 10).error(), (FrameReadError(FrameReadError::FrameTooLarge{11, 10})));
}

TEST(BrokerFrameReader, DeadlineReaderWaitsForLateBytesAndStopsAtItsDeadline) {
    // Bytes that arrive in pieces before the deadline make a frame.
    {
        StreamPair pair;
        auto stream = pair.stream();
        ASSERT_TRUE(stream.set_non_blocking(true));
        // Splits the header across two sends and the body across the last two, with pauses, so the
        // reader must keep waiting on partial input. 01 02 00 00 00 announces a length of 2, and
        // AB and CD arrive later.
        std::thread writer([&] {
            pair.send({0x01, 0x02});
            std::this_thread::sleep_for(20ms);
            pair.send({0x00, 0x00, 0x00, 0xAB});
            std::this_thread::sleep_for(20ms);
            pair.send({0xCD});
        });
        const auto got = read_frame_until(stream, Clock::now() + 10s);
        writer.join();
        ASSERT_TRUE(got) << got.error().debug();
        EXPECT_EQ(*got, (Bytes{0xAB, 0xCD}));
    }
    // A silent peer: TimedOut, no earlier than the deadline and soon after it
    // (each sleep is at most 5 ms; the margin only absorbs scheduling delays).
    {
        StreamPair pair;
        auto stream = pair.stream();
        ASSERT_TRUE(stream.set_non_blocking(true));
        // Nothing is written and the peer stays open, so only the deadline can end this read.
        const auto deadline = Clock::now() + 100ms;
        const auto got = read_frame_until(stream, deadline);
        const auto returned = Clock::now();
        EXPECT_EQ(got.error(), FrameReadError(FrameReadError::TimedOut{}));
        EXPECT_GE(returned, deadline);
        EXPECT_LT(returned - deadline, 250ms);
        // Printed only to show the timing; it checks nothing.
        std::printf("deadline reader returned %.2f ms after its deadline\n",
                    std::chrono::duration<double, std::milli>(returned - deadline).count());
    }
    // A deadline already past still takes what has arrived.
    {
        StreamPair pair;
        pair.send(cat(header(1), {0x42}));
        auto stream = pair.stream();
        ASSERT_TRUE(stream.set_non_blocking(true));
        // value() would throw if the read failed. The frame already buffered is returned despite
        // the past deadline, so the reader tries the stream before it gives up on time.
        EXPECT_EQ(read_frame_until(stream, Clock::now() - 1s).value(), Bytes{0x42});
    }
}

// Announces the maximum length but sends only 1000 bytes and then closes. Both readers fail, and
// the largest allocation they make meanwhile must stay at or below 128 KiB, far below 16 MiB, so
// the body buffer must grow with the data received.
TEST(BrokerFrameReader, AnnouncedLengthIsNotAllocatedBeforeItArrives) {
    for (const bool blocking : {true, false}) {
        StreamPair pair;
        pair.send(cat(header(MAX_BROKER_FRAME_BYTES), Bytes(1000, 7)));
        pair.close_peer();
        auto stream = pair.stream();
        ASSERT_TRUE(stream.set_non_blocking(!blocking));
        // Armed just around the read so that pair setup and header building are not counted.
        g_largest_allocation = 0;
        g_watch_allocations = true;
        const auto got = blocking ? read_frame(stream, MAX_BROKER_FRAME_BYTES)
                                  : read_frame_until(stream, Clock::now() + 20ms);
        // Disarmed before the EXPECT macros, whose own allocations would otherwise count.
        g_watch_allocations = false;
        // Failure is expected because only 1000 of the 16,777,216 announced body bytes arrive
        // before end of stream or the 20 ms deadline.
        EXPECT_FALSE(got);
        EXPECT_LE(g_largest_allocation.load(), 128u * 1024u) << (blocking ? "blocking" : "deadline");
    }
}

// write_frame's output is read back with read_frame on the peer, so the header the writer emits
// must satisfy the reader.
TEST(BrokerFrameWriter, WritesHeaderAndBodyAndRefusesOversizedFramesWhole) {
    wire::Frame frame;
    frame.set_envelope_version(1);
    frame.set_request_id(1);
    {
        StreamPair pair;
        auto stream = pair.stream();
        ASSERT_TRUE(stream.set_non_blocking(false));
        ASSERT_TRUE(write_frame(stream, frame));
        platform::PipeStream peer(pair.peer.get());
        const auto body = read_frame(peer, MAX_BROKER_FRAME_BYTES);
        ASSERT_TRUE(body);
        // The body is the frame's encoding alone; read_frame has already removed the five-byte
        // header.
        EXPECT_EQ(*body, (Bytes{0x08, 0x01, 0x28, 0x01}));
    }
    {
        frame.set_payload(std::string(MAX_BROKER_FRAME_BYTES, 'x'));  // the body is now 16 MiB + 9
        // ByteSizeLong gives the encoded size, which appears as len in the error. The ASSERT
        // checks the premise that the payload alone pushes the size past the cap.
        const std::uint64_t len = frame.ByteSizeLong();
        ASSERT_GT(len, MAX_BROKER_FRAME_BYTES);
        StreamPair pair;
        auto stream = pair.stream();
        // The writer and encode_framed both check the size before producing any bytes.
        EXPECT_EQ(write_frame(stream, frame).error(),
                  FrameReadError(FrameReadError::FrameTooLarge{len, MAX_BROKER_FRAME_BYTES}));
        EXPECT_EQ(encode_framed(frame).error(),
                  FrameReadError(FrameReadError::FrameTooLarge{len, MAX_BROKER_FRAME_BYTES}));
        platform::PipeStream peer(pair.peer.get());
        // Non-blocking, so an empty socket yields WouldBlock instead of hanging the test.
        ASSERT_TRUE(peer.set_non_blocking(true));
        std::uint8_t byte;
        EXPECT_EQ(peer.read_some({&byte, 1}).error().kind(), IoErrorKind::WouldBlock);  // nothing was written
    }
}

// With the peer closed, the write must fail with an Io error of kind BrokenPipe. The test process
// living on shows that no SIGPIPE ended it.
TEST(BrokerFrameWriter, WritingToAClosedPeerFailsWithoutASignal) {
    StreamPair pair;
    pair.close_peer();
    auto stream = pair.stream();
    wire::Frame frame;
    frame.set_envelope_version(1);
    const auto written = write_frame(stream, frame);
    ASSERT_FALSE(written);
    ASSERT_TRUE(written.error().is<FrameReadError::Io>());
    EXPECT_EQ(std::get<FrameReadError::Io>(written.error().value()).error.kind(), IoErrorKind::BrokenPipe);
}

// display() gives the readable message and debug() a structured form; FrameTooLarge's debug form
// names len and max.
TEST(BrokerFrameReadError, Renderings) {
    EXPECT_EQ(FrameReadError(FrameReadError::BadFramingByte{2}).display(), "bad framing byte 0x02");
    EXPECT_EQ(FrameReadError(FrameReadError::BadFramingByte{2}).debug(), "BadFramingByte(2)");
    EXPECT_EQ(FrameReadError(FrameReadError::FrameTooLarge{16777217, 16777216}).debug(),
              "FrameTooLarge { len: 16777217, max: 16777216 }");
    EXPECT_EQ(FrameReadError(FrameReadError::Truncated{PART_FRAME_BODY}).debug(), "Truncated(\"frame body\")");
    EXPECT_EQ(FrameReadError(FrameReadError::TimedOut{}).display(), "timed out reading frame");
}

}  // namespace
}  // namespace tarvek::broker
