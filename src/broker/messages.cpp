/*
 * Builds the fixed Hello this system sends, and maps refusal numbers from the wire to RefusalCode
 * and to their names. Also decodes the three reply messages through decode_message.
 */
#include "broker/messages.hpp"

#include <array>

#include "wire/strict_decode.hpp"

namespace tarvek::broker {

wire::Hello make_hello(const HelloParams& params) {
    wire::Hello hello;
    // Both protocol bounds are 1, so only protocol 1 is offered.
    hello.set_min_protocol(1);
    hello.set_max_protocol(1);
    hello.set_service(params.service);
    hello.set_service_version(params.service_version);
    hello.set_options_text(params.options_text);
    hello.set_fixed_number_6(1);
    hello.set_greeting("hello");
    hello.set_client_pid(params.client_pid);
    hello.set_client_name(params.client_name);
    hello.set_client_version(params.client_version);
    hello.set_options_number(params.options_number);
    return hello;
}

RefusalCode refusal_code(std::int32_t number) noexcept {
    // A number below 0 or above ErrorFdPressure (9) becomes Unspecified, so the result is always a
    // declared enumerator. For example, 12 gives Unspecified and 8 gives ErrorVersionBlocked.
    if (number < 0 || number > static_cast<std::int32_t>(RefusalCode::ErrorFdPressure)) {
        return RefusalCode::Unspecified;
    }
    return static_cast<RefusalCode>(number);
}

std::string_view refusal_code_name(RefusalCode code) noexcept {
    static constexpr std::array<std::string_view, 10> NAMES{
        "Unspecified",        "ErrorVersionUnsupported", "ErrorServiceUnknown", "ErrorBackendSpawnFailed",
        "ErrorRateLimited",   "ErrorShuttingDown",       "ErrorPeerRejected",   "ErrorInternal",
        "ErrorVersionBlocked", "ErrorFdPressure",
    };
    // Passing the code back through refusal_code turns an out-of-range value cast into the enum
    // into Unspecified, at index 0. The index therefore always falls within the ten names.
    return NAMES[static_cast<std::size_t>(refusal_code(static_cast<std::int32_t>(code)))];
}

std::expected<wire::HelloReply, DecodeError> decode_hello_reply(std::span<const std::uint8_t> bytes) {
    // Each of these decoders only fixes the message type that decode_message decodes.
    return decode_message<wire::HelloReply>(bytes);
}

std::expected<wire::HandoffAck, DecodeError> decode_handoff_ack(std::span<const std::uint8_t> bytes) {
    return decode_message<wire::HandoffAck>(bytes);
}

std::expected<wire::DaemonProcess, DecodeError> decode_daemon_process(std::span<const std::uint8_t> bytes) {
    return decode_message<wire::DaemonProcess>(bytes);
}

}  // namespace tarvek::broker
