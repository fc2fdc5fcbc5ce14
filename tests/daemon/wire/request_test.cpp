/*
 * Drives decode_request through a table of hand-built protobuf bodies and checks each one against
 * one of three outcomes: a converted Request, a WireError from conversion, or a DecodeError
 * carrying the stack of message and field names where strict parsing stopped. The Pb builder
 * writes keys, varints, strings, nested messages and raw bytes, so cases can place malformed
 * encodings exactly. Cases cover oneof rules, field copies with narrowing integers, digest length
 * checks, and strict rejection of bad wire types, UTF-8, deep groups and overlong varints.
 * Separate tests check the error's display and debug text, that conversion moves out of the wire
 * message, and that nothing is printed to stderr.
 */
#include "daemon/wire/request.hpp"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "wire/protobuf_logging.hpp"
#include "support/pb_bytes.hpp"

namespace tarvek {
namespace {

using test::filled;
using test::Pb;
using Ctx = DecodeError::Context;

// What a body must decode to: a request, a conversion error, or a decode
// failure at the given place.
struct Expect {
    // A case sets only one kind of expectation; CaseTable checks request first, then error, and
    // otherwise treats the case as a decode failure at decode_at.
    std::optional<Request> request;
    std::optional<WireError> error;
    std::vector<Ctx> decode_at;
};

Expect ok(Request::Variant r) {
    return {Request{std::move(r)}, std::nullopt, {}};
}
Expect err(WireError::Variant e) {
    return {std::nullopt, WireError(std::move(e)), {}};
}
Expect decode_fails_at(std::vector<Ctx> at) {
    return {std::nullopt, std::nullopt, std::move(at)};
}

struct Case {
    const char* name;
    Pb body;
    Expect expect;
};

// Writes depth start-group tags (wire type 3) and then as many end-group tags (wire type 4) for
// one field; with depth 50 the body opens 50 nested groups and closes them innermost first.
Pb groups(std::uint64_t field, int depth) {
    Pb p;
    for (int i = 0; i < depth; ++i) p.key(field, 3);
    for (int i = 0; i < depth; ++i) p.key(field, 4);
    return p;
}

// Every byte of these digests is the same, matching the 32-byte kHashA and kHashB strings below,
// so encoded bytes and decoded digests can be compared.
const Sha256Digest kA = [] {
    Sha256Digest d;
    d.fill(0xaa);
    return d;
}();
const Sha256Digest kB = [] {
    Sha256Digest d;
    d.fill(0xbb);
    return d;
}();

CookKey key_a() {
    return CookKey{kA, "x86_64-unknown-linux-gnu", "release", "stable", "1.80.0"};
}

// Fields 1 to 5 of a lookup key; with kHashA they convert to key_a().
Pb lookup_key_fields(std::string_view recipe_hash) {
    return Pb()
        .str(1, recipe_hash)
        .str(2, "x86_64-unknown-linux-gnu")
        .str(3, "release")
        .str(4, "stable")
        .str(5, "1.80.0");
}

const std::string kHashA = filled(32, '\xaa');
const std::string kHashB = filled(32, '\xbb');
// Conversion reports this when no oneof case was decoded, including when every field of the body
// is undefined.
const WireError::Variant kEmptyRequest = WireError::EmptyOneof{"Request"};

std::vector<Case> decode_cases() {
    std::vector<Case> cases;
    auto add = [&](const char* name, Pb body, Expect expect) {
        cases.push_back(Case{name, std::move(body), std::move(expect)});
    };

    // --- The oneof and its cases.
    add("empty body", Pb(), err(kEmptyRequest));
    // 0x7d is a key for field 15 with wire type 5, followed by its four fixed32 bytes; like fields
    // 13 and 99 it is skipped, so the oneof stays empty.
    add("only undefined fields", Pb().varint(13, 1).str(99, "x").raw({0x7d, 1, 2, 3, 4}), err(kEmptyRequest));
    add("status", Pb().msg(2, Pb()), ok(Request::Status{}));
    add("shutdown", Pb().msg(3, Pb()), ok(Request::Shutdown{}));
    // Inside the Status case, unknown fields of every wire type are skipped: varint,
    // length-delimited, fixed64 (0x19: field 3, type 1), fixed32 (0x25: field 4, type 5) and
    // nested groups.
    add("status with junk fields of every wire type",
        Pb().msg(2, Pb().varint(1, 7)
                        .str(2, "junk")
                        .raw({0x19, 1, 2, 3, 4, 5, 6, 7, 8})
                        .raw({0x25, 1, 2, 3, 4})
                        .raw(groups(5, 3).span())),
        ok(Request::Status{}));
    // A later oneof case replaces an earlier one, so only the touch from case 12 reaches
    // conversion.
    add("case 10 then case 12: the last case wins",
        Pb().msg(10, lookup_key_fields(kHashA)).msg(12, Pb().str(1, kHashB)), ok(Request::CookTouch{kB}));
    // The empty case 10 replaces the touch, and a lookup with no recipe hash fails with length 0,
    // so nothing of case 12 survives.
    add("case 12 then an empty case 10: the discarded touch leaves nothing",
        Pb().msg(12, Pb().str(1, kHashB)).msg(10, Pb()), err(WireError::InvalidShaLength{0}));
    // Two occurrences of the same message case merge, so limit 5 from the first and since_ms 0
    // from the second both appear.
    add("the same case twice merges field by field", Pb().msg(7, Pb().varint(1, 5)).msg(7, Pb().varint(2, 0)),
        ok(Request::ListBuilds{5, 0}));
    // Non-repeated scalars take the last value written: session_id 2 and path /b.
    add("a repeated scalar keeps its last value",
        Pb().msg(4, Pb().varint(1, 1).str(2, "/a").varint(1, 2).str(2, "/b").varint(3, 9)),
        ok(Request::BuildSessionStart{2, "/b", 9}));

    // --- Plain cases: fields taken over unchanged, nothing tested.
    add("target touch with a negative time and NUL in the path",
        Pb().msg(1, Pb().str(1, std::string("/t\0x", 4)).varint(2, static_cast<std::uint64_t>(-5))),
        ok(Request::RecordTargetTouch{std::string("/t\0x", 4), -5}));
    // Absent fields read as zero and empty strings.
    add("session start with every field absent", Pb().msg(4, Pb()), ok(Request::BuildSessionStart{}));
    // 0x10 is field 2 as a varint; its ten bytes set all 64 bits, which reads as -1 once taken as
    // a signed value.
    add("session end with exit_code as the 10-byte varint of -1",
        Pb().msg(5, Pb().varint(1, 3)
                        .raw({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})
                        .varint(3, 1700000000000)),
        ok(Request::BuildSessionEnd{3, -1, 1700000000000}));
    // Field 5 carries presence: without it the duration is nullopt, and the next case shows an
    // explicit 0 staying 0.
    add("compile without a duration",
        Pb().msg(6, Pb().varint(1, 1).str(2, "serde").str(3, "/t").varint(4, 10)),
        ok(Request::RecordCompile{1, "serde", "/t", 10, std::nullopt}));
    add("compile with duration 0 present",
        Pb().msg(6, Pb().varint(1, 1).str(2, "serde").str(3, "/t").varint(4, 10).varint(5, 0)),
        ok(Request::RecordCompile{1, "serde", "/t", 10, 0}));
    // limit is narrowed to 32 bits, so 2^32 keeps only zero low bits and reads 0, while an absent
    // since_ms stays nullopt.
    add("list builds: limit 2^32 reads 0, since_ms absent", Pb().msg(7, Pb().varint(1, 1ull << 32)),
        ok(Request::ListBuilds{0, std::nullopt}));
    // 2^32 + 7 keeps its low 32 bits, giving 7.
    add("list builds: limit keeps the low 32 bits, since_ms present 0",
        Pb().msg(7, Pb().varint(1, (1ull << 32) + 7).varint(2, 0)), ok(Request::ListBuilds{7, 0}));
    // The tenth byte carries bits beyond 64; decoding keeps the low 64 bits, all ones, and
    // narrowing to 32 bits gives 0xffffffff.
    add("list builds: a 10-byte varint overflowing 64 bits keeps its low bits",
        Pb().msg(7, Pb().raw({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f})),
        ok(Request::ListBuilds{0xffffffffu, std::nullopt}));
    add("list slow builds", Pb().msg(8, Pb().varint(1, 60000).varint(2, 10)),
        ok(Request::ListSlowBuilds{60000, 10}));

    // --- Link request.
    add("link without its link message", Pb().msg(9, Pb()), err(WireError::MissingField{"LinkVellow.link"}));
    // A present but empty link converts to a default link, unlike the absent one above, which is a
    // MissingField error.
    add("link with a present but empty link", Pb().msg(9, Pb().msg(1, Pb())), ok(Request::LinkVellow{}));
    {
        // The list gathers "A" and the empty string from the first case 9 and "B" from the second,
        // since merging appends repeated strings.
        VellowDaemonLink link{"/bin/vellow", "/cache", "s-1", "tarvek", true, "priv", 0, {"A", "", "B"}};
        add("link with every field; repeated strings append, an empty one included",
            Pb().msg(9, Pb().msg(1, Pb().str(1, "/bin/vellow")
                                        .str(2, "/cache")
                                        .str(3, "s-1")
                                        .str(4, "tarvek")
                                        .varint(5, 1)
                                        .str(6, "priv")
                                        .varint(7, 0)
                                        .str(8, "A")
                                        .str(8, "")))
                .msg(9, Pb().msg(1, Pb().str(8, "B"))),
            ok(Request::LinkVellow{link}));
    }

    // --- Digests.
    add("lookup with a 31-byte recipe hash", Pb().msg(10, lookup_key_fields(filled(31, 'a'))),
        err(WireError::InvalidShaLength{31}));
    // A missing bytes field converts as length 0, so the digest check reports 0.
    add("lookup without a recipe hash", Pb().msg(10, Pb().str(2, "t")), err(WireError::InvalidShaLength{0}));
    // Field 6 present but empty gives an empty origin rather than nullopt; repeated field 7 keeps
    // its order.
    add("lookup with lineage in order and an empty origin",
        Pb().msg(10, lookup_key_fields(kHashA).str(6, "").str(7, "feature").str(7, "main")),
        ok(Request::CookLookup{key_a(), "", {"feature", "main"}}));
    add("lookup without origin", Pb().msg(10, lookup_key_fields(kHashA)),
        ok(Request::CookLookup{key_a(), std::nullopt, {}}));
    // The recipe hash is checked before sha256, so only the first bad length, 33, is reported.
    add("record: a 33-byte recipe hash is reported before a 5-byte sha256",
        Pb().msg(11, Pb().str(1, filled(33, 'a')).str(6, filled(5, 'b'))),
        err(WireError::InvalidShaLength{33}));
    add("record: a good recipe hash and a 5-byte sha256",
        Pb().msg(11, Pb().str(1, kHashA).str(6, filled(5, 'b'))), err(WireError::InvalidShaLength{5}));
    add("record with every field",
        Pb().msg(11, lookup_key_fields(kHashA)
                         .str(6, kHashB)
                         .varint(7, 4096)
                         .str(8, "github.com/o/r")
                         .str(9, "cook --release")
                         .str(10, "main")),
        ok(Request::CookRecord{key_a(), kB, 4096, "github.com/o/r", "cook --release", "main"}));
    // Without fields 7 to 10 the size reads 0, the command reads empty, and the two optional
    // strings stay nullopt.
    add("record without optional fields", Pb().msg(11, lookup_key_fields(kHashA).str(6, kHashB)),
        ok(Request::CookRecord{key_a(), kB, 0, std::nullopt, "", std::nullopt}));
    add("touch with a 33-byte sha256", Pb().msg(12, Pb().str(1, filled(33, 'b'))),
        err(WireError::InvalidShaLength{33}));

    // --- Strict decoding.
    add("session_id sent with wire type 2", Pb().msg(4, Pb().str(1, "12345678")),
        decode_fails_at({{"WireRequest", "kind"}, {"WireBuildSessionStart", "session_id"}}));
    // The oneof field itself has the wrong wire type, so the stack ends at WireRequest.kind.
    add("a oneof case sent as a varint", Pb().varint(2, 1), decode_fails_at({{"WireRequest", "kind"}}));
    // Parsing fails on the bad field inside case 10 even though case 2 would replace it, so a
    // later case never hides a malformed one.
    add("a wrong wire type inside a case that a later case replaces",
        Pb().msg(10, Pb().varint(1, 5)).msg(2, Pb()),
        decode_fails_at({{"WireRequest", "kind"}, {"WireCookLookup", "recipe_hash"}}));
    // Strings are checked for UTF-8 during parsing, while the bytes field in the case below
    // accepts any content.
    add("invalid UTF-8 in a string", Pb().msg(1, Pb().str(1, "\xff\xfe")),
        decode_fails_at({{"WireRequest", "kind"}, {"WireRecordTargetTouch", "path"}}));
    // 0xc0 0xaf is an overlong sequence that UTF-8 rejects; the stack names each message down to
    // binary_path.
    add("invalid UTF-8 three levels down", Pb().msg(9, Pb().msg(1, Pb().str(1, "a\xc0\xaf"))),
        decode_fails_at(
            {{"WireRequest", "kind"}, {"WireLinkVellow", "link"}, {"WireVellowDaemonLink", "binary_path"}}));
    // 0xed 0xa0 0x80 encodes a surrogate code point, which UTF-8 forbids, and the check covers
    // each element of a repeated string.
    add("invalid UTF-8 in a repeated string", Pb().msg(10, lookup_key_fields(kHashA).str(7, "\xed\xa0\x80")),
        decode_fails_at({{"WireRequest", "kind"}, {"WireCookLookup", "branch_lineage"}}));
    add("invalid UTF-8 in bytes is fine", Pb().msg(12, Pb().str(1, filled(32, '\xff'))),
        ok(Request::CookTouch{[] {
            Sha256Digest d;
            d.fill(0xff);
            return d;
        }()}));
    // Unknown groups nested 50 deep are skipped and the following Shutdown case still decodes.
    add("undefined groups 50 deep are skipped", Pb().raw(groups(20, 50).span()).msg(3, Pb()),
        ok(Request::Shutdown{}));
    // At 101 levels parsing stops; an empty field name means the failure is at message level
    // rather than in a named field.
    add("undefined groups 101 deep", Pb().raw(groups(20, 101).span()).msg(3, Pb()),
        decode_fails_at({{"WireRequest", ""}}));
    // Inside a case the nesting is counted in the nested WireEmpty message, and the failure is
    // reported there.
    add("groups 101 deep inside a case", Pb().msg(2, groups(20, 101)),
        decode_fails_at({{"WireRequest", "kind"}, {"WireEmpty", ""}}));
    // The key's five bytes carry a value above 32 bits, which the parser refuses.
    add("a key wider than 32 bits", Pb().raw({0xf8, 0xff, 0xff, 0xff, 0x7f, 0x00}),
        decode_fails_at({{"WireRequest", ""}}));
    // The key's value, field 3 as a varint, would fit in one byte, but six bytes with zero
    // continuation bytes are refused.
    add("a key padded to 6 bytes", Pb().raw({0x98, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01}),
        decode_fails_at({{"WireRequest", ""}}));
    // 0x12 opens the Status case as length-delimited; its length padded to six bytes is refused at
    // the kind field.
    add("a length padded to 6 bytes", Pb().raw({0x12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
        decode_fails_at({{"WireRequest", "kind"}}));
    // Field number 0 and wire types 6 and 7 are invalid in any key.
    add("field number 0", Pb().raw({0x00, 0x00}), decode_fails_at({{"WireRequest", ""}}));
    add("wire type 6", Pb().raw({0x6e, 0x00}), decode_fails_at({{"WireRequest", ""}}));
    add("wire type 7", Pb().raw({0x6f, 0x00}), decode_fails_at({{"WireRequest", ""}}));
    // An eleventh varint byte is refused even though it adds no set bits.
    add("a varint longer than 10 bytes",
        Pb().msg(7, Pb().raw({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80, 0x00})),
        decode_fails_at({{"WireRequest", "kind"}, {"WireListBuilds", "limit"}}));
    // 0x3a 0x02 opens case 7 with two bytes; inside, limit's varint byte 0x80 has its continuation
    // bit set but nothing follows.
    add("a truncated varint at the end of the body", Pb().raw({0x3a, 0x02, 0x08, 0x80}),
        decode_fails_at({{"WireRequest", "kind"}, {"WireListBuilds", "limit"}}));
    // Case 2 claims five bytes but only one follows.
    add("a length running past the end of the body", Pb().raw({0x12, 0x05, 0x00}),
        decode_fails_at({{"WireRequest", "kind"}}));
    // Case 1 is three bytes long, but the path inside claims five, running past the enclosing
    // message.
    add("a length running past the end of the enclosing message",
        Pb().raw({0x0a, 0x03, 0x0a, 0x05, 0x61, 0x61}),
        decode_fails_at({{"WireRequest", "kind"}, {"WireRecordTargetTouch", "path"}}));
    // 0x14 is field 2 with wire type 4, an end-group tag where a message case is defined.
    add("an end-group tag on a defined field", Pb().raw({0x14}), decode_fails_at({{"WireRequest", "kind"}}));
    // 0x69 is field 13 with wire type 1; only three of its eight bytes follow.
    add("a truncated fixed64 of an undefined field", Pb().raw({0x69, 1, 2, 3}),
        decode_fails_at({{"WireRequest", ""}}));
    // 0xac 0x01 is an end-group tag for field 21 with no group open.
    add("a stray end-group tag", Pb().raw({0xac, 0x01}), decode_fails_at({{"WireRequest", ""}}));
    // The group opened for field 20 by 0xa3 0x01 is closed by field 21's end tag.
    add("a group closed by another field's end tag", Pb().raw({0xa3, 0x01, 0xac, 0x01}),
        decode_fails_at({{"WireRequest", ""}}));
    // The group for field 20 holds a varint field and the body ends before any end tag.
    add("an unterminated group", Pb().raw({0xa3, 0x01, 0x08, 0x01}), decode_fails_at({{"WireRequest", ""}}));
    return cases;
}

// SCOPED_TRACE names the failing case, and each ASSERT ends the whole loop at the first case whose
// outcome kind is wrong.
TEST(RequestDecode, CaseTable) {
    for (const Case& c : decode_cases()) {
        SCOPED_TRACE(c.name);
        const auto got = decode_request(c.body.span());
        if (c.expect.request) {
            ASSERT_TRUE(got.has_value()) << got.error().debug();
            EXPECT_TRUE(*got == *c.expect.request);
        } else if (c.expect.error) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *c.expect.error) << got.error().debug();
        } else {
            ASSERT_FALSE(got.has_value());
            // source() gives the parse failure; a null pointer means the error came from
            // conversion instead, which this branch rejects.
            const DecodeError* decode = got.error().source();
            ASSERT_NE(decode, nullptr) << got.error().debug();
            EXPECT_EQ(decode->context(), c.expect.decode_at) << decode->debug();
        }
    }
}

TEST(RequestDecode, DecodeFailureReportsItsPlace) {
    // decode_wire_request stops after parsing; the varint sent in field 6 of case 11 fails as
    // WireCookRecord.sha256.
    const auto got = decode_wire_request(Pb().msg(11, Pb().varint(6, 1)).span());
    ASSERT_FALSE(got.has_value());
    const std::string display = got.error().display();
    EXPECT_TRUE(display.starts_with("protobuf decode error: ")) << display;
    EXPECT_NE(display.find("WireRequest.kind > WireCookRecord.sha256"), std::string::npos) << display;
    const std::string debug = got.error().debug();
    EXPECT_TRUE(debug.starts_with("Decode(DecodeError { description: ")) << debug;
    EXPECT_NE(debug.find(R"(stack: [("WireRequest", "kind"), ("WireCookRecord", "sha256")] })"),
              std::string::npos)
        << debug;
}

TEST(RequestDecode, ConversionConsumesTheMessage) {
    auto wire = decode_wire_request(Pb().msg(4, Pb().varint(1, 9).str(2, "/repo")).span());
    ASSERT_TRUE(wire.has_value());
    // try_from_wire takes the message by rvalue, and the kind_case check below shows the oneof was
    // moved out; the absent field 3 converts as 0.
    const auto request = Request::try_from_wire(std::move(*wire));
    ASSERT_TRUE(request.has_value());
    EXPECT_TRUE((*request == Request{Request::BuildSessionStart{9, "/repo", 0}}));
    EXPECT_EQ(wire->kind_case(), wire::WireRequest::KIND_NOT_SET);
}

TEST(RequestDecode, InvalidUtf8PrintsNothing) {
    // No quiet log handler here: the strict check refuses the string before
    // libprotobuf could complain about it.
    testing::internal::CaptureStderr();
    const auto got = decode_request(Pb().msg(1, Pb().str(1, "\xff")).span());
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(printed, "");
}

// After install_protobuf_quiet_logging, both the failed parse of an invalid UTF-8 string and a
// direct GOOGLE_LOG(ERROR) leave stderr empty.
TEST(RequestDecode, QuietLoggingSilencesTheLibrary) {
    install_protobuf_quiet_logging();
    testing::internal::CaptureStderr();
    wire::WireRequest raw;
    const std::string body = "\x0a\x03\x0a\x01\xff";
    EXPECT_FALSE(raw.ParseFromString(body));
    GOOGLE_LOG(ERROR) << "must not be printed";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tarvek
