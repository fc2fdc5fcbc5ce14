// Feeds arbitrary bytes to the broker frame reader and to the Frame and
// DaemonProcess decoders. Besides the sanitizers it checks:
//   - the blocking and the deadline reader agree on every input (the same
//     body, or the same failure, where a truncation in the blocking reader is
//     a time-out in the deadline reader), and neither reads past its frame;
//   - the strict check never admits bytes that libprotobuf then refuses;
//   - whatever decodes re-encodes canonically: encoding, decoding and
//     encoding again gives the same bytes.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "broker/frame.hpp"
#include "broker/frame_reader.hpp"
#include "broker/messages.hpp"
#include "platform/named_pipe.hpp"
#include "wire/protobuf_logging.hpp"
#include "wire/strict_decode.hpp"

namespace {

using namespace tarvek;
using namespace tarvek::broker;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "broker fuzz property broken: %s\n", what);
    std::abort();
}

void require(bool ok, const char* what) {
    if (!ok) broken(what);
}

template <class M, class Decode>
void round_trip(std::span<const std::uint8_t> bytes, Decode decode) {
    if (check_wire_format(bytes, *M::descriptor())) {
        M raw;
        require(raw.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())), "check passed, parser refused");
    }
    const auto decoded = decode(bytes);
    if (!decoded) return;
    const auto first = encode_to_vec(*decoded);
    const auto again = decode(first);
    require(again.has_value(), "re-encoding does not decode");
    require(encode_to_vec(*again) == first, "re-encoding is not stable");
}

// Both readers on a stream holding `bytes` and then its end.
void read_both(std::span<const std::uint8_t> bytes) {
    using Result = std::expected<std::vector<std::uint8_t>, FrameReadError>;
    Result results[2] = {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{}};
    for (int deadline = 0; deadline < 2; ++deadline) {
        int fds[2];
        require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
        platform::UniqueFd ours(fds[0]), peer(fds[1]);
        platform::PipeStream writer(peer.get());
        require(write_all(writer, bytes).has_value(), "writing the input");
        peer.reset();
        platform::PipeStream reader(ours.get());
        require(reader.set_non_blocking(deadline == 1).has_value(), "stream mode");
        // A deadline already past: whatever has arrived is read, nothing is waited for.
        results[deadline] = deadline == 1 ? read_frame_until(reader, std::chrono::steady_clock::now())
                                          : read_frame(reader, MAX_BROKER_FRAME_BYTES);
        if (results[deadline]) {
            require(results[deadline]->size() + FRAME_HEADER_BYTES <= bytes.size(), "body longer than its input");
            require(std::equal(results[deadline]->begin(), results[deadline]->end(),
                               bytes.begin() + FRAME_HEADER_BYTES),
                    "body differs from its input");
        }
    }
    const auto& blocking = results[0];
    const auto& timed = results[1];
    if (blocking) {
        require(timed && *timed == *blocking, "readers disagree on a complete frame");
    } else if (blocking.error().is<FrameReadError::Truncated>()) {
        require(!timed && timed.error().is<FrameReadError::TimedOut>(), "truncation is no time-out");
    } else {
        require(!timed && timed.error() == blocking.error(), "readers disagree on a failure");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    install_protobuf_quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    // The socket buffer holds far more than the fuzzer's inputs.
    if (size <= 64 * 1024) read_both(bytes);
    round_trip<wire::Frame>(bytes, [](std::span<const std::uint8_t> b) { return decode_frame(b); });
    round_trip<wire::DaemonProcess>(bytes, [](std::span<const std::uint8_t> b) { return decode_daemon_process(b); });
    // An answer's payload: a 32-byte nonce, then the DaemonProcess.
    if (size > 32) {
        round_trip<wire::DaemonProcess>(bytes.subspan(32),
                                        [](std::span<const std::uint8_t> b) { return decode_daemon_process(b); });
    }
    return 0;
}
