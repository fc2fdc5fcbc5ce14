/*
 * Tests the stored byte record of a table definition and the checks that compare a stored
 * definition with the kind and key and value types a caller asks for. The record tests pin the
 * exact 73-byte encoding of an empty table and the offsets of the root and length fields. They
 * also parse hand-made records and make every record that breaks the layout a fatal error with a
 * given text. The check tests fix the error and display text for each single mismatch and which
 * mismatch wins when several are present.
 */
#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "engine/tree_store/table_tree_base.hpp"
#include "engine/vocabulary/engine_keys.hpp"
#include "support/expect_fatal.hpp"

namespace tarvek::engine {
namespace {

// Drops spaces and '|' so that expected records can be written with their fields separated. Bad
// hex fails the test and yields an empty vector.
std::vector<std::uint8_t> hex(std::string_view text) {
    std::string compact;
    for (char c : text) {
        if (c != ' ' && c != '|') compact.push_back(c);
    }
    auto bytes = from_hex(compact);
    EXPECT_TRUE(bytes.has_value()) << text;
    return bytes.value_or(std::vector<std::uint8_t>{});
}

// A Normal table with no root and a length of 0, keyed by Str with U64 values; it is the reference
// record for the encoding and for the death tests.
TableDefinition empty_str_to_u64() {
    return new_table_definition(TableType::Normal, std::nullopt, 0, table_types_of<Str, U64>());
}

TEST(TableDefinition, EmptyStrToU64IsTheSeventyThreeByteRecord) {
    const auto bytes = empty_str_to_u64().to_bytes();
    const auto expected =
        hex("03 | 0000000000000000 | 00 | 0000000000000000000000000000000000000000000000000000000000000000 |"
            "0000000000 | 0108000000 | 01000000 | 01000000 | 05000000 | 0126737472 | 01753634");
    // The size is checked first, so a typo in the literal shows up as a wrong length before the
    // byte comparison.
    ASSERT_EQ(expected.size(), 73u);
    EXPECT_EQ(to_hex(bytes), to_hex(expected));
    // Parsing the encoded bytes must give back an equal definition, so to_bytes and from_bytes
    // agree on the layout.
    EXPECT_EQ(TableDefinition::from_bytes(bytes), empty_str_to_u64());
}

TEST(TableDefinition, RootAndLengthLandAtTheirOffsetsAndRoundTrip) {
    const TreeHeader root{PageNumber{0, 3, 0}, PageChecksum{0x1122334455667788, 0x99AABBCCDDEEFF00}, 2};
    const auto definition = new_table_definition(TableType::Normal, root, 2, table_types_of<Str, U64>());
    const auto bytes = definition.to_bytes();
    ASSERT_EQ(bytes.size(), 73u);
    // The offsets as this test reads them: table length at byte 1, a root-present flag at byte 9,
    // the root page number in bytes 10 to 17, the 16-byte checksum from byte 18, and the root's
    // own length at byte 34.
    EXPECT_EQ(load_u64(bytes.data() + 1), 2u);
    EXPECT_EQ(bytes[9], 1);
    EXPECT_EQ(to_hex(std::span(bytes).subspan(10, 8)), "0300000000000000");
    EXPECT_EQ(PageChecksum::load(bytes.data() + 18), root.checksum);
    EXPECT_EQ(load_u64(bytes.data() + 34), 2u);
    EXPECT_EQ(TableDefinition::from_bytes(bytes), definition);

    // Region 1, page 5, order 2 packs and reads back unchanged; a multimap
    // table with engine types and a unit key round-trips as well.
    const TreeHeader far{PageNumber{1, 5, 2}, PageChecksum{7, 8}, 40};
    auto other = new_table_definition(TableType::Multimap, far, 40, table_types_of<Unit, SavepointId>());
    const auto other_bytes = other.to_bytes();
    // The packed page number keeps the region from bit 20, the page index in the low bits and the
    // order from bit 59, so region 1, page 5, order 2 gives (1 << 20) | 5 | (2 << 59).
    EXPECT_EQ(load_u64(other_bytes.data() + 10), (1ull << 20) | 5 | (2ull << 59));
    // Byte 0 is the table type: 4 for this multimap, against the leading 03 of the Normal record
    // above.
    EXPECT_EQ(other_bytes[0], 4);
    EXPECT_EQ(TableDefinition::from_bytes(other_bytes), other);
}

TEST(TableDefinition, UnitKeyStoresAPresentWidthOfZero) {
    const auto bytes =
        new_table_definition(TableType::Normal, std::nullopt, 0, table_types_of<Unit, SavepointId>())
            .to_bytes();
    // A Unit key still writes a present flag, with a width of zero, ahead of the value's flag and
    // width.
    EXPECT_EQ(to_hex(std::span(bytes).subspan(42, 10)), "01000000000108000000");
}

TEST(TableDefinition, ParsesHandMadeRecords) {
    // Flag byte 2 counts as present; a width behind a zero flag is ignored;
    // type byte 4 is a multimap; the record ends after the value name's
    // classification byte, so the value name is empty; classifications 2
    // and 3 are read as UserDefined and Internal2.
    auto bytes =
        hex("04 | 0900000000000000 | 00 | ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff |"
            "02 10000000 | 00 ffffffff | 01000000 | 01000000 | 04000000 | 02753634 | 03");
    // The checksum bytes are all ff, but the root flag before them is zero, so no root is read
    // from them.
    const auto d = TableDefinition::from_bytes(bytes);
    EXPECT_EQ(d.table_type, TableType::Multimap);
    EXPECT_EQ(d.table_length, 9u);
    EXPECT_FALSE(d.table_root.has_value());
    EXPECT_EQ(d.fixed_key_width, FixedWidth(16));
    EXPECT_EQ(d.fixed_value_width, std::nullopt);
    EXPECT_EQ(d.key_type, (TypeName{TypeClassification::UserDefined, "u64"}));
    EXPECT_EQ(d.value_type, (TypeName{TypeClassification::Internal2, ""}));
}

TEST(TableDefinitionDeathTest, RecordsBreakingTheLayoutAreFatal) {
    // Each case changes a single byte of the good record or cuts it short. Going by the case
    // names, byte 0 is the type, 64 and 69 are the key and value classifications, 60 gives the key
    // name's length, and 70 lies in the value name.
    const auto good = empty_str_to_u64().to_bytes();
    auto with_byte = [&](std::size_t at, std::uint8_t value) {
        auto b = good;
        b[at] = value;
        return b;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* text;
    };
    // Types 1 and 2 are refused as legacy, while 0 and 5 fall outside the known types altogether.
    const std::vector<Case> cases = {
        {"legacy type 1", with_byte(0, 1), "assertion failed: !legacy"},
        {"legacy type 2", with_byte(0, 2), "assertion failed: !legacy"},
        {"type 0", with_byte(0, 0), "internal error: entered unreachable code"},
        {"type 5", with_byte(0, 5), "internal error: entered unreachable code"},
        {"key classification 0", with_byte(64, 0), "internal error: entered unreachable code"},
        {"value classification 4", with_byte(69, 4), "internal error: entered unreachable code"},
        {"key name past the end", with_byte(60, 200), "table definition is truncated"},
        {"no value name", std::vector<std::uint8_t>(good.begin(), good.begin() + 69),
         "stored type name is empty"},
        {"fixed part cut", std::vector<std::uint8_t>(good.begin(), good.begin() + 50), "truncated"},
        {"invalid UTF-8 name", with_byte(70, 0xFF), "not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // EXPECT_FATAL expects the parse to end the process with a message containing the text.
        EXPECT_FATAL(TableDefinition::from_bytes(c.bytes), c.text);
    }
}

TEST(TableDefinitionChecks, EveryMismatchGivesItsErrorAndText) {
    // The reference for every case: a Normal table keyed by U64 with ByteStr values.
    const auto stored =
        new_table_definition(TableType::Normal, std::nullopt, 0, table_types_of<U64, ByteStr>());
    // Edits a copy, so every case starts from the unchanged stored definition.
    auto changed = [&](auto edit) {
        auto d = stored;
        edit(d);
        return d;
    };
    struct Case {
        const char* what;
        TableDefinition stored;
        TableType asked_kind;
        TableTypes asked;
        std::string display;  // empty: the check passes
    };
    const std::vector<Case> cases = {
        {"same types", stored, TableType::Normal, table_types_of<U64, ByteStr>(), ""},
        {"multimap asked as plain", changed([](auto& d) { d.table_type = TableType::Multimap; }),
         TableType::Normal, table_types_of<U64, ByteStr>(), "daemon_builds is a multimap table"},
        {"plain asked as multimap", stored, TableType::Multimap, table_types_of<U64, ByteStr>(),
         "daemon_builds is not a multimap table"},
        {"key alignment", changed([](auto& d) { d.key_alignment = 2; }), TableType::Normal,
         table_types_of<U64, ByteStr>(),
         "Current definition of u64 does not match stored definition (width=Some(8), alignment=2)"},
        {"value alignment", changed([](auto& d) { d.value_alignment = 4; }), TableType::Normal,
         table_types_of<U64, ByteStr>(),
         "Current definition of &[u8] does not match stored definition (width=None, alignment=4)"},
        // A name mismatch reports the stored names, not the asked ones.
        {"value name", stored, TableType::Normal, table_types_of<U64, Str>(),
         "daemon_builds is of type Table<u64, &[u8]>"},
        {"key name", stored, TableType::Normal, table_types_of<SavepointId, ByteStr>(),
         "daemon_builds is of type Table<u64, &[u8]>"},
        // Same text, other classification: still a mismatch.
        {"classification",
         changed([](auto& d) { d.key_type.classification = TypeClassification::UserDefined; }),
         TableType::Normal, table_types_of<U64, ByteStr>(), "daemon_builds is of type Table<u64, &[u8]>"},
        // A width mismatch reports the asked name with the stored width.
        {"key width", changed([](auto& d) { d.fixed_key_width = 4; }), TableType::Normal,
         table_types_of<U64, ByteStr>(),
         "Current definition of u64 does not match stored definition (width=Some(4), alignment=1)"},
        {"value width", changed([](auto& d) { d.fixed_value_width = 8; }), TableType::Normal,
         table_types_of<U64, ByteStr>(),
         "Current definition of &[u8] does not match stored definition (width=Some(8), alignment=1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The table name "daemon_builds" is what each failure message starts with or names.
        const auto result = check_table_definition(c.stored, c.asked_kind, "daemon_builds", c.asked);
        // Only the first case, with identical types, passes.
        if (c.display.empty()) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().display(), c.display);
        }
    }
    // Kind comes before alignment, and alignment before names.
    auto both = changed([](auto& d) {
        d.table_type = TableType::Multimap;
        d.key_alignment = 2;
    });
    // Both kind and key alignment differ here, and the result must be the kind error.
    EXPECT_TRUE(check_table_definition(both, TableType::Normal, "t", table_types_of<Str, Str>())
                    .error()
                    .is<TableError::TableIsMultimap>());
    // This check takes no asked types, so a key alignment change alone comes out as
    // TypeDefinitionChanged.
    EXPECT_TRUE(
        check_table_type_and_alignment(changed([](auto& d) { d.key_alignment = 2; }), TableType::Normal, "t")
            .error()
            .is<TableError::TypeDefinitionChanged>());
}

}  // namespace
}  // namespace tarvek::engine
