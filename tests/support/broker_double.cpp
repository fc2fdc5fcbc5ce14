/*
 * Stands in for the broker on a local pipe listener so client code can be tested against scripted
 * replies. BrokerDouble's constructor starts a thread that accepts connections one at a time,
 * reads a single length-prefixed frame from each, records its bytes with the peer's pid, and
 * answers as the BrokerScript says. The answer is a hello reply, malformed in one chosen way or
 * not, optionally followed by a handoff acknowledgement. Accessors copy the recorded frames under
 * the mutex the serving thread also takes. BrokerNameLock serializes same-user tests that need the
 * shared broker name, which independent_broker_pipe_path derives.
 */
#include "support/broker_double.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <span>

#include "base/hex.hpp"
#include "blake3.h"
#include "broker.pb.h"

namespace tarvek::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads exactly `n` bytes within a few seconds; false when the peer closes or
// stays silent.
bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        // The 5 s wait applies to each chunk, so a slow trickle can take longer overall. A timeout
        // or poll error ends the read as false.
        if (::poll(&p, 1, 5000) <= 0) return false;
        const ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

void write_all(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. Any
        // failure silently drops the rest of the bytes.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// A frame is the framing byte, then the body length as four little-endian bytes, then the body. A
// 300-byte body gives the header 01 2C 01 00 00.
Bytes framed(const std::string& body, std::uint8_t framing_byte = 0x01) {
    Bytes out{framing_byte};
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Refused fills the refusal from the script plus one fixed detail entry. EmptyReply sets neither
// case, and every other reply kind fills the negotiated case.
std::string reply_payload(const BrokerScript& s) {
    broker::wire::HelloReply reply;
    if (s.reply == BrokerReply::Refused) {
        auto* refused = reply.mutable_refused();
        refused->set_reason(s.refusal_reason);
        refused->set_code(s.refusal_code);
        refused->set_retry_after_ms(s.retry_after_ms);
        refused->set_daemon_min_protocol(1);
        (*refused->mutable_details())["k"] = "v";
    } else if (s.reply != BrokerReply::EmptyReply) {
        auto* negotiated = reply.mutable_negotiated();
        negotiated->set_negotiated_protocol(1);
        negotiated->set_daemon_version("0.7.59");
        negotiated->set_backend_pipe(s.backend_pipe);
        negotiated->set_server_capabilities(s.server_capabilities);
        negotiated->set_handle_passed_token(s.handoff_token);
    }
    return reply.SerializeAsString();
}

Bytes reply_frame(const BrokerScript& s) {
    broker::wire::Frame frame;
    // Each malformed reply kind changes a single part of the frame away from what the well-formed
    // reply uses, so a test can tell which check rejected it.
    frame.set_envelope_version(s.reply == BrokerReply::WrongEnvelopeVersion ? 2 : 1);
    frame.set_kind(s.reply == BrokerReply::WrongKind ? 2 : 1);
    frame.set_payload_protocol(s.reply == BrokerReply::WrongProtocol ? 45618 : 0);
    frame.set_payload_encoding(s.reply == BrokerReply::Compressed ? 1 : 0);
    frame.set_request_id(s.reply_request_id);
    // UndecodableReply puts a fixed three-byte payload in place of the encoded reply.
    frame.set_payload(s.reply == BrokerReply::UndecodableReply ? std::string("\x0a\x05\x01", 3) : reply_payload(s));
    switch (s.reply) {
        case BrokerReply::BadFramingByte: return framed(frame.SerializeAsString(), 0x02);
        case BrokerReply::UndecodableFrame: return framed(std::string("\x22\x10\x01", 3));
        default: return framed(frame.SerializeAsString());
    }
}

// The acknowledgement echoes the script's token and acceptance and is sent as its own frame with
// fixed header values.
Bytes handoff_frame(const BrokerScript& s) {
    broker::wire::HandoffAck ack;
    ack.set_token(s.handoff_echo);
    ack.set_accepted(s.handoff_accepted);
    broker::wire::Frame frame;
    frame.set_envelope_version(1);
    frame.set_kind(2);
    frame.set_payload_protocol(53503);
    frame.set_payload(ack.SerializeAsString());
    return framed(frame.SerializeAsString());
}

// Accepts one pending connection of `listener` within 20 ms.
platform::UniqueFd accept_one(int listener) {
    pollfd p{listener, POLLIN, 0};
    // The short wait lets serve recheck stop_ about every 20 ms, so destruction does not hang on
    // an idle listener.
    if (::poll(&p, 1, 20) <= 0) return {};
    return platform::UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace

std::string independent_broker_pipe_path() {
    // Builds a 16-byte identity whose last four bytes are the effective uid in little-endian
    // order. Its hex text is hashed with BLAKE3 to 8 bytes, whose hex goes into a pipe name, so
    // each user gets a distinct, repeatable name.
    const std::uint32_t uid = ::geteuid();
    const std::uint8_t sid[16] = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, static_cast<std::uint8_t>(uid),
                                  static_cast<std::uint8_t>(uid >> 8), static_cast<std::uint8_t>(uid >> 16),
                                  static_cast<std::uint8_t>(uid >> 24)};
    const std::string identity = "windows-sid:" + to_hex(std::span<const std::uint8_t>(sid, sizeof sid));
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, identity.data(), identity.size());
    std::uint8_t digest[8];
    blake3_hasher_finalize(&hasher, digest, sizeof digest);
    return "\\\\.\\pipe\\zuv-v1-" + to_hex(std::span<const std::uint8_t>(digest, sizeof digest)) + "-shared";
}

BrokerNameLock::BrokerNameLock() {
    // An exclusive flock on a per-user file blocks until other holders close theirs, so tests
    // using the shared broker name run one at a time. If the open fails, no lock is taken.
    const std::string path = "/tmp/tarvek-test-broker-name-" + std::to_string(::geteuid()) + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

BrokerNameLock::~BrokerNameLock() {
    // Closing the descriptor releases the flock.
    if (fd_ >= 0) ::close(fd_);
}

BrokerDouble::BrokerDouble(std::string pipe_path, BrokerScript script)
    : pipe_path_(std::move(pipe_path)), script_(std::move(script)) {
    auto listener = platform::create_pipe_listener(pipe_path_);
    // If the listener cannot be created, no thread starts and nothing is served.
    if (!listener) return;
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { serve(); });
}

BrokerDouble::~BrokerDouble() {
    // serve checks stop_ between accepts, so join waits for at most the current poll plus any
    // answer in progress.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

std::vector<std::vector<std::uint8_t>> BrokerDouble::received() const {
    // Copies the frames so callers hold nothing inside received_ while serve appends to it.
    std::lock_guard lock(mutex_);
    std::vector<Bytes> frames;
    for (const auto& frame : received_) frames.push_back(frame.bytes);
    return frames;
}

std::vector<std::vector<std::uint8_t>> BrokerDouble::received_from(std::uint32_t pid) const {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> frames;
    for (const auto& frame : received_)
        if (frame.peer_pid == pid) frames.push_back(frame.bytes);
    return frames;
}

std::vector<std::uint32_t> BrokerDouble::peer_pids() const { return peers_.all(); }

void BrokerDouble::serve() {
    while (!stop_.load()) {
        auto conn = accept_one(listener_.get());
        if (!conn.valid()) continue;
        const auto pid = peer_pid(conn.get());
        peers_.record(pid);
        // The connection is answered before it is stored and is kept open rather than closed, so a
        // client sees no end of stream after the reply.
        answer(conn.get(), pid);
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(conn));  // closed when the double goes
    }
}

void BrokerDouble::answer(int fd, std::uint32_t peer) {
    // The header is the framing byte and a four-byte little-endian length. The framing byte is
    // recorded but not checked.
    Bytes frame(5);
    if (!read_exact(fd, frame.data(), 5)) return;
    std::uint32_t n = 0;
    // For example, header bytes 01 2C 01 00 00 give n = 0x2C + (0x01 << 8) = 300.
    for (int i = 0; i < 4; ++i) n |= std::uint32_t{frame[static_cast<std::size_t>(1 + i)]} << (8 * i);
    // Bodies over 1 MiB (1048576 bytes) are dropped without a record or a reply.
    if (n > (1u << 20)) return;
    frame.resize(5 + n);
    if (!read_exact(fd, frame.data() + 5, n)) return;
    {
        std::lock_guard lock(mutex_);
        // The recorded bytes include the 5-byte header.
        received_.push_back({peer, frame});
    }
    // Silent records the request but sends nothing back.
    if (script_.reply == BrokerReply::Silent) return;
    write_all(fd, reply_frame(script_));
    // The handoff frame follows the reply on the same connection only when the script asks for it.
    if (script_.send_handoff) write_all(fd, handoff_frame(script_));
}

}  // namespace tarvek::test
