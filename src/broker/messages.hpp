#pragma once

// The payloads that travel inside a Frame (proto/broker.proto): the
// control-plane Hello and its HelloReply, the handoff's HandoffAck, and the
// identity a daemon reports, DaemonProcess with its Endpoint.
//
// Presence: DaemonProcess.ipc_endpoint is written whenever it is set, even
// with both texts empty (22 00); idle_timeout_secs whenever it is set, even
// as 0 (38 00). Every other field follows the proto3 default rule.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker.pb.h"
#include "broker/frame.hpp"
#include "wire/decode_error.hpp"

namespace tarvek::broker {

// What this system names itself in a Hello.
inline constexpr std::string_view DAEMON_SERVICE_NAME = "tarvek-daemon";
inline constexpr std::string_view DAEMON_SERVICE_VERSION = "0.7.59";
inline constexpr std::string_view CLIENT_NAME = "pellard";
inline constexpr std::string_view CLIENT_VERSION = "4.4.0";

// The values of a Hello that vary; everything else is fixed.
struct HelloParams {
    std::string service{DAEMON_SERVICE_NAME};
    std::string service_version{DAEMON_SERVICE_VERSION};
    std::string options_text;          // field 5
    std::uint64_t options_number = 0;  // field 15
    std::uint32_t client_pid = 0;
    std::string client_name{CLIENT_NAME};
    std::string client_version{CLIENT_VERSION};
};

// The Hello this system sends: protocols 1..1, field 6 = 1, the greeting
// "hello", the given values, and nothing in fields 7, 9, 13 and 14.
wire::Hello make_hello(const HelloParams& params);

// Why a broker turned a client away. The wire keeps the received number;
// refusal_code maps numbers outside 0..9 to Unspecified.
enum class RefusalCode : std::int32_t {
    Unspecified = 0,
    ErrorVersionUnsupported = 1,
    ErrorServiceUnknown = 2,
    ErrorBackendSpawnFailed = 3,
    ErrorRateLimited = 4,
    ErrorShuttingDown = 5,
    ErrorPeerRejected = 6,
    ErrorInternal = 7,
    ErrorVersionBlocked = 8,
    ErrorFdPressure = 9,
};

RefusalCode refusal_code(std::int32_t number) noexcept;
// The code's name, which is also its debug text: "ErrorVersionBlocked".
std::string_view refusal_code_name(RefusalCode code) noexcept;

std::expected<wire::HelloReply, DecodeError> decode_hello_reply(std::span<const std::uint8_t> bytes);
std::expected<wire::HandoffAck, DecodeError> decode_handoff_ack(std::span<const std::uint8_t> bytes);
std::expected<wire::DaemonProcess, DecodeError> decode_daemon_process(std::span<const std::uint8_t> bytes);

}  // namespace tarvek::broker
