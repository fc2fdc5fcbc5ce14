/*
 * Checks the display and debug text of each WireError alternative, and that source() gives the
 * wrapped DecodeError for the decode case and null for InvalidShaLength.
 */
#include "wire/wire_error.hpp"

#include <gtest/gtest.h>

namespace tarvek {
namespace {

TEST(WireError, DisplayAndDebugForms) {
    DecodeError decode("bad \"x\"");
    // Contexts are added innermost first; both the display and the debug stack list them outermost
    // first, and debug escapes the quotes in the description.
    decode.add_context("WireCookRecord", "sha256");
    decode.add_context("WireRequest", "kind");
    struct Case {
        WireError error;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {WireError::InvalidShaLength{31}, "invalid SHA-256 length on the wire: expected 32 bytes, got 31",
         "InvalidShaLength(31)"},
        {WireError::EmptyOneof{"Request"}, "empty Request oneof \xe2\x80\x94 payload missing a discriminant",
         "EmptyOneof(\"Request\")"},
        {WireError::MissingField{"LinkVellow.link"}, "missing required field: LinkVellow.link",
         "MissingField(\"LinkVellow.link\")"},
        {WireError::UnknownEventKind{7}, "unknown event kind discriminant: 7", "UnknownEventKind(7)"},
        {WireError::UnknownEventKind{-1}, "unknown event kind discriminant: -1", "UnknownEventKind(-1)"},
        {decode,
         "protobuf decode error: failed to decode WireRequest.kind > WireCookRecord.sha256: bad \"x\"",
         R"(Decode(DecodeError { description: "bad \"x\"", stack: [("WireRequest", "kind"), ("WireCookRecord", "sha256")] }))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
    // cases[5] is the decode case; its source compares equal to the DecodeError it wraps.
    EXPECT_EQ(*cases[5].error.source(), decode);
    EXPECT_EQ(cases[0].error.source(), nullptr);
}

}  // namespace
}  // namespace tarvek
