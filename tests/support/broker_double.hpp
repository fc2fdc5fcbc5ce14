#pragma once

// A stand-in for the per-user process broker, for tests of the control-plane
// client and of the daemon's start-up.
//
// It listens on a broker pipe path, reads exactly one frame per connection,
// records the bytes it received, and answers by script: a negotiation naming
// a backend pipe, a refusal, one of several malformed replies, or nothing at
// all. When asked, it follows a negotiation with a handoff-ready event.
//
// The broker pipe of a user has one fixed name, shared by every process of
// that user in the network namespace, whichever root or /tmp it sees: any
// daemon of the user that starts meanwhile may ask the double too. The double
// therefore records the peer process of each connection, and a test counts and
// reads only what its own processes sent (`connections_from`, `received_from`).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_pipe.hpp"
#include "support/peer_pid.hpp"

namespace tarvek::test {

// The current user's broker pipe path, worked out here from the uid alone:
// "\\.\pipe\zuv-v1-" + 16 hex digits of BLAKE3("windows-sid:" + hex of the
// binary SID S-1-22-1-<uid>) + "-shared".
std::string independent_broker_pipe_path();

// Holds an exclusive flock on a file under /tmp named for the current user,
// for the whole test that puts a double on (or lets a process look for) the
// user's broker pipe name. It serialises the test programs that share this
// /tmp, so two such tests never run side by side and see each other's double.
// It keeps nothing else away from the name: a daemon that is no test (started
// by hand, or by another program) and tests in a chroot or container with a
// /tmp of their own never take it.
class BrokerNameLock {
public:
    BrokerNameLock();
    ~BrokerNameLock();
    BrokerNameLock(const BrokerNameLock&) = delete;
    BrokerNameLock& operator=(const BrokerNameLock&) = delete;

private:
    int fd_ = -1;
};

enum class BrokerReply {
    Negotiated,        // Negotiated{backend_pipe}
    Refused,           // Refused{code, reason, retry_after_ms}
    BadFramingByte,    // 0x02 where 0x01 belongs
    WrongEnvelopeVersion,
    WrongKind,         // an EVENT
    WrongProtocol,     // payload_protocol 45618
    Compressed,        // payload_encoding 1
    UndecodableFrame,  // a body that is no Frame
    UndecodableReply,  // a payload that is no HelloReply
    EmptyReply,        // a HelloReply with no result
    Silent,            // accepts, reads, never answers
};

struct BrokerScript {
    BrokerReply reply = BrokerReply::Negotiated;
    std::string backend_pipe{};      // for Negotiated (bare name)
    std::int32_t refusal_code = 0;   // for Refused
    std::string refusal_reason = "no";
    std::uint64_t retry_after_ms = 0;
    std::uint64_t reply_request_id = 1;
    // Negotiated extras: capabilities and token, then the handoff-ready
    // event (when `send_handoff`).
    std::uint64_t server_capabilities = 0;
    std::string handoff_token{};
    bool send_handoff = false;
    std::string handoff_echo{};  // the token the event carries
    bool handoff_accepted = true;
};

class BrokerDouble {
public:
    // Listens on `pipe_path` (full "\\.\pipe\..." path).
    BrokerDouble(std::string pipe_path, BrokerScript script);
    ~BrokerDouble();
    BrokerDouble(const BrokerDouble&) = delete;
    BrokerDouble& operator=(const BrokerDouble&) = delete;

    bool ok() const { return listener_.valid(); }
    // Every connection, whoever made it; for test-private pipe names only.
    int connections() const { return peers_.count(); }
    // The connections whose peer is the process `pid` (`SO_PEERCRED`).
    int connections_from(std::uint32_t pid) const { return peers_.count_from(pid); }
    // The bytes of every frame received (header included), one per
    // connection, in arrival order; the second form only those of `pid`.
    std::vector<std::vector<std::uint8_t>> received() const;
    std::vector<std::vector<std::uint8_t>> received_from(std::uint32_t pid) const;
    // The peer process of each connection.
    std::vector<std::uint32_t> peer_pids() const;

private:
    struct ReceivedFrame {
        std::uint32_t peer_pid;
        std::vector<std::uint8_t> bytes;
    };
    void serve();
    void answer(int fd, std::uint32_t peer);
    std::string pipe_path_;
    BrokerScript script_;
    platform::UniqueFd listener_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<ReceivedFrame> received_;
    PeerPidLog peers_;
    std::vector<platform::UniqueFd> held_;
    std::thread thread_;
};

}  // namespace tarvek::test
