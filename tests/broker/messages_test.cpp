/*
 * Pins the wire bytes of the broker's protobuf messages and how the decoders handle unusual input.
 * The hello test builds the client hello and wraps it in a control-plane frame, checking the body
 * and the framed form byte for byte. Later tests cover field presence in DaemonProcess, appending
 * an encoding to a buffer, names for refusal codes, how HelloReply oneof cases combine when
 * decoded, and which Frame bodies decode_frame rejects. Expected byte vectors are assembled with
 * cat from literal bytes, with bytes_of supplying string field contents.
 */
#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "broker/frame.hpp"
#include "broker/messages.hpp"

namespace tarvek::broker {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Raw bytes of a string, spliced into expected encodings where a string field's contents go.
Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Concatenates the parts in order; an empty list gives an empty vector.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Only client_pid is set. The other hello fields come from make_hello, so the expected bytes
// include its fixed strings.
TEST(BrokerMessages, HelloAsSentAndItsControlPlaneFrame) {
    HelloParams params;
    params.client_pid = 4242;
    const Bytes hello = encode_to_vec(make_hello(params));
    const Bytes expected_hello = cat({
        {0x08, 0x01, 0x10, 0x01, 0x1A, 0x0D}, bytes_of("tarvek-daemon"),
        {0x22, 0x06}, bytes_of("0.7.59"),
        {0x30, 0x01, 0x42, 0x05}, bytes_of("hello"),
        {0x50, 0x92, 0x21, 0x5A, 0x07}, bytes_of("pellard"),
        {0x62, 0x05}, bytes_of("4.4.0"),
    });
    EXPECT_EQ(hello, expected_hello);
    // 55 is 0x37, the length written before the hello inside the frame body below.
    EXPECT_EQ(hello.size(), 55u);

    wire::Frame frame;
    frame.set_envelope_version(1);
    frame.set_kind(FRAME_KIND_REQUEST);
    frame.set_payload_protocol(CONTROL_PLANE_PROTOCOL);
    frame.set_payload(std::string(hello.begin(), hello.end()));
    frame.set_request_id(1);
    const Bytes body = encode_to_vec(frame);
    // Only six bytes surround the hello, so the body holds nothing for kind or payload_protocol;
    // both are at their default values, which are left out.
    EXPECT_EQ(body, cat({{0x08, 0x01, 0x22, 0x37}, expected_hello, {0x28, 0x01}}));
    // 61 is the 55 hello bytes plus those six. 61 is 0x3D, the length in the framed header.
    EXPECT_EQ(body.size(), 61u);
    EXPECT_EQ(encode_framed(frame).value(), cat({{0x01, 0x3D, 0x00, 0x00, 0x00}, body}));
}

// Each case encodes, decodes and re-encodes, checking that the has_ flags survive. An idle limit
// set to 0 and an empty endpoint message are still written, unlike an unset field, which writes
// nothing.
TEST(BrokerMessages, DaemonProcessPresenceRules) {
    struct Case {
        const char* name;
        wire::DaemonProcess message;
        Bytes bytes;
    };
    wire::DaemonProcess idle_zero;
    idle_zero.set_idle_timeout_secs(0);
    wire::DaemonProcess empty_endpoint;
    empty_endpoint.mutable_ipc_endpoint();
    wire::DaemonProcess path_p;
    path_p.mutable_ipc_endpoint()->set_path("p");
    wire::DaemonProcess idle_1800;
    idle_1800.set_idle_timeout_secs(1800);
    const Case cases[] = {
        {"nothing set", {}, {}},
        {"idle limit present as 0", idle_zero, {0x38, 0x00}},
        {"idle limit 1800", idle_1800, {0x38, 0x88, 0x0E}},
        {"empty endpoint", empty_endpoint, {0x22, 0x00}},
        {"endpoint path p", path_p, {0x22, 0x03, 0x12, 0x01, 0x70}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_to_vec(c.message), c.bytes) << c.name;
        const auto decoded = decode_daemon_process(c.bytes);
        ASSERT_TRUE(decoded) << c.name;
        EXPECT_EQ(decoded->has_ipc_endpoint(), c.message.has_ipc_endpoint()) << c.name;
        EXPECT_EQ(decoded->has_idle_timeout_secs(), c.message.has_idle_timeout_secs()) << c.name;
        EXPECT_EQ(encode_to_vec(*decoded), c.bytes) << c.name;
    }
    wire::Endpoint endpoint;
    endpoint.set_path("p");
    EXPECT_EQ(encode_to_vec(endpoint), (Bytes{0x12, 0x01, 0x70}));
    endpoint.set_namespace_id("n");
    EXPECT_EQ(encode_to_vec(endpoint), (Bytes{0x0A, 0x01, 0x6E, 0x12, 0x01, 0x70}));  // namespace first
}

// encode_append keeps the 0xAA already in the buffer and writes the message after it.
TEST(BrokerMessages, EncodeAppendAddsBehindWhatTheBufferHolds) {
    wire::DaemonProcess process;
    process.set_pid(7);
    Bytes out{0xAA};
    ASSERT_TRUE(encode_append(process, out));
    EXPECT_EQ(out, (Bytes{0xAA, 0x08, 0x07}));
    // EncodeError holds the required and the remaining capacity, rendered in that order.
    EXPECT_EQ((EncodeError{7, 3}).display(), "insufficient buffer capacity (required: 7, remaining: 3)");
}

// refusal_code takes any int32. Codes 0 through 9 have names, while 10, 12 and -1 all render as
// Unspecified.
TEST(BrokerMessages, RefusalCodesKeepTheNumberAndNameKnownOnes) {
    const std::pair<std::int32_t, std::string_view> names[] = {
        {0, "Unspecified"},         {1, "ErrorVersionUnsupported"}, {2, "ErrorServiceUnknown"},
        {3, "ErrorBackendSpawnFailed"}, {4, "ErrorRateLimited"},    {5, "ErrorShuttingDown"},
        {6, "ErrorPeerRejected"},   {7, "ErrorInternal"},           {8, "ErrorVersionBlocked"},
        {9, "ErrorFdPressure"},     {10, "Unspecified"},            {12, "Unspecified"},
        {-1, "Unspecified"},
    };
    for (const auto& [number, name] : names) {
        EXPECT_EQ(refusal_code_name(refusal_code(number)), name) << number;
    }
    // The decoder keeps what was received.
    wire::HelloReply reply;
    reply.mutable_refused()->set_code(12);
    reply.mutable_refused()->set_reason("busy");
    (*reply.mutable_refused()->mutable_details())["k"] = "v";
    const auto decoded = decode_hello_reply(encode_to_vec(reply));
    ASSERT_TRUE(decoded);
    // The unnamed 12 survives decoding as a raw number; names come only through refusal_code.
    EXPECT_EQ(decoded->refused().code(), 12);
    EXPECT_EQ(decoded->refused().details().at("k"), "v");
}

TEST(BrokerMessages, HelloReplyCasesAndAnEmptyReply) {
    // An empty reply decodes successfully, with no result case set.
    const auto empty = decode_hello_reply({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->result_case(), wire::HelloReply::RESULT_NOT_SET);

    // 0A 02 (negotiated: 1A 00 = empty backend_pipe) then 12 02 (refused: 20 05).
    const Bytes negotiated_then_refused{0x0A, 0x02, 0x1A, 0x00, 0x12, 0x02, 0x20, 0x05};
    // With two different oneof members on the wire, the later one wins, and refused replaces
    // negotiated.
    const auto replaced = decode_hello_reply(negotiated_then_refused);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->result_case(), wire::HelloReply::kRefused);
    EXPECT_EQ(refusal_code(replaced->refused().code()), RefusalCode::ErrorShuttingDown);

    // The same case twice is merged.
    const Bytes twice{0x0A, 0x02, 0x08, 0x01, 0x0A, 0x04, 0x1A, 0x02, 0x70, 0x31};
    const auto merged = decode_hello_reply(twice);
    ASSERT_TRUE(merged);
    // Both values survive, so merging keeps fields from each occurrence, not only from the last
    // one.
    EXPECT_EQ(merged->negotiated().negotiated_protocol(), 1u);
    EXPECT_EQ(merged->negotiated().backend_pipe(), "p1");

    // HandoffAck round-trips its token and accepted flag through its decoder.
    wire::HandoffAck ack;
    ack.set_token("tok");
    ack.set_accepted(true);
    const auto decoded_ack = decode_handoff_ack(encode_to_vec(ack));
    ASSERT_TRUE(decoded_ack);
    EXPECT_EQ(decoded_ack->token(), "tok");
    EXPECT_TRUE(decoded_ack->accepted());
}

TEST(BrokerMessages, FrameEncodingLeavesDefaultsOutAndDecodesStrictly) {
    wire::Frame probe;
    probe.set_envelope_version(1);
    probe.set_payload_protocol(ENDPOINT_PROBE_PROTOCOL);
    Bytes nonce(32);
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
    probe.set_payload(std::string(nonce.begin(), nonce.end()));
    // A request id loaded from the nonce is large, so its varint runs to several bytes at the end
    // of the body.
    probe.set_request_id(load_u64(nonce.data()));
    const Bytes probe_body = cat({{0x08, 0x01, 0x18, 0xB2, 0xE4, 0x02, 0x22, 0x20},
                                  nonce,
                                  {0x28, 0x80, 0x82, 0x88, 0x98, 0xC0, 0xA0, 0x81, 0x83, 0x07}});
    EXPECT_EQ(encode_to_vec(probe), probe_body);
    // 0x32 is 50, the length of probe_body: 8 leading bytes, the 32-byte nonce and 10 trailing
    // bytes.
    EXPECT_EQ(encode_framed(probe).value(), cat({{0x01, 0x32, 0x00, 0x00, 0x00}, probe_body}));

    wire::Frame handoff;
    handoff.set_payload_protocol(HANDOFF_PROTOCOL);
    // Only payload_protocol is set, so the body is that one field, whose value needs a three-byte
    // varint.
    EXPECT_EQ(encode_to_vec(handoff), (Bytes{0x18, 0xFF, 0xA1, 0x03}));
    wire::Frame negative_kind;
    // A negative int32 is sign-extended to 64 bits on the wire, which is why one key byte plus ten
    // varint bytes make 11.
    negative_kind.set_kind(-1);
    EXPECT_EQ(encode_to_vec(negative_kind).size(), 11u);  // key + ten-byte varint

    // An empty body is an all-default frame.
    const auto empty = decode_frame({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->envelope_version(), 0u);

    struct Bad {
        const char* name;
        Bytes body;
    };
    const Bad bad[] = {
        {"payload as a varint", {0x20, 0x01}},
        {"envelope version as bytes", {0x0A, 0x00}},
        {"length past the end", {0x22, 0x05, 0x00}},
        {"traceparent not UTF-8", {0x42, 0x01, 0xFF}},
        {"truncated varint", {0x28, 0x80}},
        {"field number 0", {0x00, 0x00}},
    };
    // Only failure is checked here, not which error each body produces.
    for (const auto& b : bad) EXPECT_FALSE(decode_frame(b.body)) << b.name;

    // Unknown fields are dropped.
    const auto unknown = decode_frame(Bytes{0x08, 0x01, 0xF8, 0x01, 0x05});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(encode_to_vec(*unknown), (Bytes{0x08, 0x01}));
}

}  // namespace
}  // namespace tarvek::broker
