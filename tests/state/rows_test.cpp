// The four tagged-row readers: what they accept and the exact texts of what
// they reject.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "state/rows.hpp"
#include "support/pb_bytes.hpp"
#include "wire/row_encoding.hpp"
#include "wire/stored_records.hpp"
#include "wire/strict_decode.hpp"

namespace tarvek {
namespace {

using test::Pb;

// The text every daemon-table reader gives for an empty value or one whose first byte is not
// ROW_TAG_BYTE. Cook entries use their own shorter text.
const std::string DAEMON_MISSING_TAG =
    "IO error: qorm row missing protobuf tag byte (post-#603 daemon expects every value to start with 0x01)";

// Builds a stored row from ROW_TAG_BYTE followed by the encoded body, so a 3-byte body gives a
// 4-byte row.
std::vector<std::uint8_t> tagged(const Pb& body) {
    std::vector<std::uint8_t> row(1 + body.bytes().size(), ROW_TAG_BYTE);
    std::ranges::copy(body.bytes(), row.begin() + 1);
    return row;
}

// The display text of a reader's error, or "ok".
template <class T>
std::string outcome(const DbResult<T>& result) {
    if (result) return "ok";
    // Every rejection is expected to be an IO error of kind InvalidData. These are non-fatal
    // checks, so the display text is still returned and compared.
    EXPECT_TRUE(std::holds_alternative<DbError::Io>(result.error().value()));
    if (const auto* io = std::get_if<DbError::Io>(&result.error().value())) {
        EXPECT_EQ(io->error.kind(), IoErrorKind::InvalidData);
    }
    return result.error().display();
}

using Reader = std::function<std::string(std::span<const std::uint8_t>)>;
// Wraps the four readers in one signature so a single case table can mix them.
const Reader BUILD = [](auto v) { return outcome(decode_build_row(v)); };
const Reader EVENT = [](auto v) { return outcome(decode_event_row(v)); };
const Reader LINK = [](auto v) { return outcome(decode_vellow_link_row(v)); };
const Reader COOK = [](auto v) { return outcome(decode_cook_entry_row(v)); };

TEST(Rows, ReadersRejectWithTheirTexts) {
    struct Case {
        const char* name;
        Reader reader;
        std::vector<std::uint8_t> value;
        std::string expected;
    };
    // A field-1 string of 32 bytes, the only SHA-256 length the cook reader accepts.
    const Pb sha32 = Pb().str(1, test::filled(32, 'a'));
    // A first byte of 0x02 is treated like no tag at all, while a lone tag byte is an empty body
    // that decodes.
    const std::vector<Case> cases = {
        {"empty build", BUILD, {}, DAEMON_MISSING_TAG},
        {"untagged build", BUILD, {0x08, 0x01}, DAEMON_MISSING_TAG},
        {"tag 0x02 event", EVENT, {0x02}, DAEMON_MISSING_TAG},
        {"untagged link", LINK, {0x0A, 0x00}, DAEMON_MISSING_TAG},
        {"untagged cook entry", COOK, {}, "IO error: cook_index_v2 row missing protobuf tag byte"},
        {"bare tag build", BUILD, {ROW_TAG_BYTE}, "ok"},
        {"event kind 3", EVENT, tagged(Pb().varint(3, 3)), "ok"},
        {"event kind 4", EVENT, tagged(Pb().varint(3, 4)), "IO error: unknown event kind discriminant: 4"},
        {"event kind 0xFFFFFFFF", EVENT, tagged(Pb().varint(3, 0xFFFFFFFFu)),
         "IO error: unknown event kind discriminant: -1"},
        {"cook sha 32", COOK, tagged(sha32), "ok"},
        {"cook sha 31", COOK, tagged(Pb().str(1, test::filled(31, 'a'))),
         "IO error: invalid SHA-256 length on the wire: expected 32 bytes, got 31"},
        {"cook without sha", COOK, tagged(Pb()),
         "IO error: invalid SHA-256 length on the wire: expected 32 bytes, got 0"},
    };
    // The event kind in field 3 is read as a signed 32-bit number, so 0xFFFFFFFF prints as -1, and
    // 3 decodes while 4 is rejected. A missing SHA field reports length 0.
    for (const auto& c : cases) EXPECT_EQ(c.reader(c.value), c.expected) << c.name;
}

TEST(Rows, BadMessageCarriesTheDecodersText) {
    // Field 2 (repo_root) with a length past the end.
    const std::vector<std::uint8_t> value{ROW_TAG_BYTE, 0x12, 0x05, 'a'};
    // The reader's text must be the generic decoder's text on the body after the tag, prefixed
    // with "IO error: ".
    const auto result = decode_build_row(value);
    ASSERT_FALSE(result);
    // Decodes the same bytes minus the first, to get the decoder's own error text for comparison.
    const auto decoded = decode_message<wire::WireBuildRecord>(std::span(value).subspan(1));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(result.error().display(), "IO error: " + decoded.error().display());
}

TEST(Rows, RoundTripsTheRowsTheWriterMakes) {
    // The record holds negative numbers, so the round trip covers signs as well as strings.
    BuildRecord build{7, "/repo", -5, 10, -1, 15, 3, 9, "serde"};
    // Each check encodes with the writer's tagged encoder after to_wire and expects the reader to
    // rebuild an equal value.
    EXPECT_EQ(decode_build_row(encode_tagged_row_build_record(to_wire(build))).value(), build);
    // An empty string and a zero duration must come back as set values, not as absent ones.
    DaemonEvent event{1, 7, EventKind::CompileFinished, "serde", 0, "", std::nullopt};
    EXPECT_EQ(decode_event_row(encode_tagged_row_event(to_wire(event))).value(), event);
    VellowDaemonLink link{"/bin/vellow", "/c", std::nullopt, "tool", true, "ns", std::nullopt, {}};
    EXPECT_EQ(decode_vellow_link_row(encode_tagged_row_vellow_link(to_wire(link))).value(), link);
    // Only one hash byte and the command summary are set, and the rest stay value-initialized.
    CookEntry entry{};
    entry.sha256[0] = 9;
    entry.cook_cmd_summary = "cook";
    EXPECT_EQ(decode_cook_entry_row(encode_tagged_row_cook_entry(to_wire(entry))).value(), entry);
    EXPECT_FALSE(is_tagged_row({}));
    EXPECT_TRUE(is_tagged_row(std::vector<std::uint8_t>{ROW_TAG_BYTE}));
}

}  // namespace
}  // namespace tarvek
