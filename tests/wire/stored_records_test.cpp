/*
 * Pins the stored-row format: golden hex for each tagged record row and for the bare cook key, the
 * untagging of rows, round trips through to_wire, the encoders, untag_row, decode_message and
 * from_wire, the checks from_wire makes, and the message and field names strict decoding attaches
 * to its errors. Rows are a 0x01 tag followed by the protobuf body, as the golden strings and
 * UntagRow show; Pb builds bodies no encoder would write.
 */
#include "wire/stored_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "wire/row_encoding.hpp"
#include "wire/strict_decode.hpp"
#include "support/pb_bytes.hpp"

namespace tarvek {
namespace {

using test::Pb;
using Ctx = DecodeError::Context;

// Turns a spaced hex literal into to_hex's own spelling so expected rows compare as plain strings.
std::string h(std::string_view spaced) {
    return to_hex(test::hex(spaced));
}

Sha256Digest digest(std::uint8_t fill) {
    Sha256Digest d;
    d.fill(fill);
    return d;
}

// Each field gets a distinct small value so it can be found in the golden hex; ended_at_ms 0, an
// empty name and exit_code -1 check that zero, empty and negative values are still written.
BuildRecord full_build() {
    BuildRecord r;
    r.session_id = 1;
    r.repo_root = "/r";
    r.started_at_ms = 2;
    r.ended_at_ms = 0;
    r.exit_code = -1;
    r.total_wall_ms = 3;
    r.crate_count = 4;
    r.slowest_crate_us = 5;
    r.slowest_crate_name = "";
    return r;
}

DaemonEvent full_event() {
    DaemonEvent e;
    e.ts_ms = 1;
    e.session_id = 0;
    e.kind = EventKind::CompileFinished;
    e.crate_name = "c";
    e.duration_us = 2;
    e.target_dir = "";
    e.exit_code = -1;
    return e;
}

VellowDaemonLink full_link() {
    VellowDaemonLink l;
    l.binary_path = "/b";
    l.cache_dir = "/c";
    l.session_id = "s";
    l.source = "t";
    l.private_daemon = true;
    l.daemon_name = "d";
    // owner_pid 0 and an empty first key check that zero and empty values in the link are written
    // too.
    l.owner_pid = 0;
    l.private_env_keys = {"", "K"};
    return l;
}

CookKey full_key() {
    return CookKey{digest(0xaa), "x", "p", "c", "r"};
}

CookEntry full_entry() {
    CookEntry e;
    e.sha256 = digest(0xbb);
    e.size_bytes = 1;
    e.created_unix_ms = 2;
    e.last_used_unix_ms = 3;
    e.origin_url_normalized = "";
    e.cook_cmd_summary = "s";
    e.branch_name = "b";
    return e;
}

// -1 as a protobuf varint: a negative integer is sign-extended to 64 bits and so takes ten bytes.
const std::string kMinus1 = "ffffffffffffffffff01";

TEST(StoredRows, GoldenTaggedRows) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> row;
        std::string hex;
    };
    // Each case pairs an encoder's output with the bytes it must produce; a default-constructed
    // record writes just the tag.
    const Case cases[] = {
        {"empty build record", encode_tagged_row_build_record(to_wire(BuildRecord{})), "01"},
        {"build record with every field (ended 0 and an empty name still written)",
         encode_tagged_row_build_record(to_wire(full_build())),
         h("01 08 01 12 02 2f 72 18 02 20 00 28") + kMinus1 + h("30 03 38 04 40 05 4a 00")},
        {"empty event", encode_tagged_row_event(to_wire(DaemonEvent{})), "01"},
        {"event with every field", encode_tagged_row_event(to_wire(full_event())),
         h("01 08 01 10 00 18 03 22 01 63 28 02 32 00 38") + kMinus1},
        {"empty link", encode_tagged_row_vellow_link(to_wire(VellowDaemonLink{})), "01"},
        {"link: private true 28 01, owner_pid 0 38 00, empty key 42 00",
         encode_tagged_row_vellow_link(to_wire(full_link())),
         h("01 0a 02 2f 62 12 02 2f 63 1a 01 73 22 01 74 28 01 32 01 64 38 00 42 00 42 01 4b")},
        {"cook entry", encode_tagged_row_cook_entry(to_wire(full_entry())),
         "010a20" + to_hex(digest(0xbb)) + h("10 01 18 02 20 03 2a 00 32 01 73 3a 01 62")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(c.row), c.hex) << c.name;
        // The encoders size the row exactly, leaving no spare capacity.
        EXPECT_EQ(c.row.capacity(), c.row.size()) << c.name;
    }
}

TEST(StoredRows, CookKeyBareEncodingIsCanonical) {
    std::vector<std::uint8_t> out;
    // A default key has nothing to write, so nothing is appended.
    ASSERT_TRUE(encode_cook_key(wire::WireCookKey{}, out).has_value());
    EXPECT_TRUE(out.empty());

    out = {0xee};  // appends behind what the buffer already holds
    ASSERT_TRUE(encode_cook_key(to_wire(full_key()), out).has_value());
    EXPECT_EQ(to_hex(out), "ee0a20" + to_hex(digest(0xaa)) + h("12 01 78 1a 01 70 22 01 63 2a 01 72"));

    // Keys that differ only in the channel differ as bytes; a decoded key
    // re-encodes to the same bytes even when the stored form carried extra fields.
    CookKey other = full_key();
    other.channel = "nightly";
    std::vector<std::uint8_t> a, b, c;
    ASSERT_TRUE(encode_cook_key(to_wire(full_key()), a).has_value());
    ASSERT_TRUE(encode_cook_key(to_wire(other), b).has_value());
    EXPECT_NE(a, b);
    Pb with_extra;
    // Fields 99 and 98 are not defined in the key; decoding drops them, so the decoded key
    // re-encodes to exactly the original bytes.
    with_extra.raw(a).varint(99, 1).str(98, "x");
    const auto decoded = decode_message<wire::WireCookKey>(with_extra.span());
    ASSERT_TRUE(decoded.has_value());
    ASSERT_TRUE(encode_cook_key(*decoded, c).has_value());
    EXPECT_EQ(a, c);
}

TEST(StoredRows, UntagRow) {
    const std::vector<std::uint8_t> empty, untagged{0x08, 0x01}, tagged_empty{0x01}, tagged{0x01, 0x08, 0x01};
    // An empty row and a row whose first byte is not the 0x01 tag are both rejected.
    EXPECT_FALSE(untag_row(empty).has_value());
    EXPECT_FALSE(untag_row(untagged).has_value());
    ASSERT_TRUE(untag_row(tagged_empty).has_value());
    EXPECT_TRUE(untag_row(tagged_empty)->empty());
    ASSERT_TRUE(untag_row(tagged).has_value());
    EXPECT_EQ(untag_row(tagged)->size(), 2u);
    // The result is a view into the row just past the tag, not a copy, so the row must outlive it.
    EXPECT_EQ(untag_row(tagged)->data(), tagged.data() + 1);
}

// Every record survives encode, untag, decode and conversion back, with its
// optional fields both present (including at zero) and absent.
TEST(StoredRows, RoundTrips) {
    for (const BuildRecord& r : {full_build(), BuildRecord{}}) {
        const auto row = encode_tagged_row_build_record(to_wire(r));
        // Dereferenced without a check, relying on each encoded row starting with the tag.
        auto decoded = decode_message<wire::WireBuildRecord>(*untag_row(row));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
        EXPECT_EQ(from_wire(std::move(*decoded)), r);
    }
    for (const DaemonEvent& e : {full_event(), DaemonEvent{}}) {
        const auto row = encode_tagged_row_event(to_wire(e));
        auto decoded = decode_message<wire::WireEvent>(*untag_row(row));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(from_wire(std::move(*decoded)), e);
    }
    for (const VellowDaemonLink& l : {full_link(), VellowDaemonLink{}}) {
        const auto row = encode_tagged_row_vellow_link(to_wire(l));
        auto decoded = decode_message<wire::WireVellowDaemonLink>(*untag_row(row));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(from_wire(std::move(*decoded)), l);
    }
    // Even a bare entry needs its digest: an absent digest fails from_wire with length 0, as
    // ConversionChecks shows.
    CookEntry bare;
    bare.sha256 = digest(1);
    for (const CookEntry& e : {full_entry(), bare}) {
        const auto row = encode_tagged_row_cook_entry(to_wire(e));
        auto decoded = decode_message<wire::WireCookEntry>(*untag_row(row));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(from_wire(std::move(*decoded)), e);
    }
    // The key has no tag byte, so its bare bytes are decoded directly.
    std::vector<std::uint8_t> key_bytes;
    ASSERT_TRUE(encode_cook_key(to_wire(full_key()), key_bytes).has_value());
    auto key = decode_message<wire::WireCookKey>(key_bytes);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(from_wire(std::move(*key)), full_key());
}

TEST(StoredRows, ConversionChecks) {
    wire::WireEvent event;
    event.set_kind(4);
    EXPECT_EQ(from_wire(event).error(), WireError(WireError::UnknownEventKind{4}));
    event.set_kind(0xffffffffu);
    // The kind is set unsigned, but the error reports it as a signed 32-bit value, so 0xffffffff
    // shows as -1.
    EXPECT_EQ(from_wire(event).error(), WireError(WireError::UnknownEventKind{-1}));

    wire::WireCookKey key = to_wire(full_key());
    key.set_recipe_hash(std::string(31, 'a'));
    EXPECT_EQ(from_wire(key).error(), WireError(WireError::InvalidShaLength{31}));
    wire::WireCookEntry entry;  // absent digest: length 0
    EXPECT_EQ(from_wire(entry).error(), WireError(WireError::InvalidShaLength{0}));
}

TEST(StoredRows, DecodersNameMessageAndField) {
    // An undefined field 99, varint or length-delimited, is skipped and dropped.
    const std::string plain = to_wire(full_entry()).SerializeAsString();
    for (const Pb& extra : {Pb().varint(99, 300), Pb().str(99, "zz")}) {
        Pb body;
        body.raw(as_bytes(plain)).raw(extra.span());
        const auto decoded = decode_message<wire::WireCookEntry>(body.span());
        ASSERT_TRUE(decoded.has_value());
        // Re-serialising gives back only the defined fields, so the unknown field was neither an
        // error nor kept.
        EXPECT_EQ(decoded->SerializeAsString(), plain);
    }

    struct Case {
        const char* name;
        std::expected<void, DecodeError> result;
        std::vector<Ctx> at;
    };
    // Runs the strict format check against a descriptor alone, without building a message.
    auto check = [](const google::protobuf::Descriptor* d, const Pb& body) {
        return check_wire_format(body.span(), *d);
    };
    // Each body breaks one rule, and the expected context names the message and the field the
    // decoder was in, with an empty field name when the key itself is bad; 0x12 is field 2
    // length-delimited claiming 4 bytes with 1 present, and 0x1d is (3 << 3) | 5, field 3 with
    // wire type 5.
    const Case cases[] = {
        {"link binary_path not UTF-8",
         check(wire::WireVellowDaemonLink::descriptor(), Pb().str(1, "\xff")),
         {{"WireVellowDaemonLink", "binary_path"}}},
        {"build session_id with wire type 2",
         check(wire::WireBuildRecord::descriptor(), Pb().str(1, "x")),
         {{"WireBuildRecord", "session_id"}}},
        {"event kind with wire type 5",
         check(wire::WireEvent::descriptor(), Pb().raw({0x1d, 0, 0, 0, 0})),
         {{"WireEvent", "kind"}}},
        {"key with a truncated length",
         check(wire::WireCookKey::descriptor(), Pb().raw({0x12, 0x04, 0x61})),
         {{"WireCookKey", "target_triple"}}},
        {"entry with a bad key",
         check(wire::WireCookEntry::descriptor(), Pb().raw({0x07})),
         {{"WireCookEntry", ""}}},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result.has_value()) << c.name;
        EXPECT_EQ(c.result.error().context(), c.at) << c.name;
        // The last context's message name must appear in the displayed text.
        EXPECT_NE(c.result.error().display().find(c.at.back().message), std::string::npos) << c.name;
    }
}

}  // namespace
}  // namespace tarvek
