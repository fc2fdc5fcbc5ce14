/*
 * Checks how the database header and its two commit slots are laid out as bytes and read back.
 * Each test starts from new_header with a small layout and edits fields. It then either compares
 * to_bytes output with fixed offsets and checksums, or parses it again with from_bytes. from_bytes
 * returns the header together with a RepairInfo, or an error. The last tests cover which slot
 * choose_primary_slot picks, and the assertion set_layout makes about region geometry.
 */
#include "engine/page_store/header.hpp"

#include <gtest/gtest.h>
#include <xxhash.h>

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "base/hex.hpp"

namespace tarvek::engine {
namespace {

std::string hex_of(std::span<const std::uint8_t> bytes) { return to_hex(bytes); }

// Full regions of 1 << 20 pages with no header pages and 4096-byte pages, two of them, then a
// trailing region of 257 pages; offsets 20, 24 and 28 of the encoded header hold these three
// counts.
DatabaseLayout small_layout() { return DatabaseLayout(RegionLayout(1 << 20, 0, 4096), 2, RegionLayout(257, 0, 4096)); }

// A slot is 128 bytes: byte 0 is the format version 3, bytes 104..111 the transaction id, bytes
// 112..127 a 16-byte checksum of what comes before.
TEST(CommitSlot, EmptySlotsMatchReferenceChecksums) {
    CommitSlot slot;
    auto bytes = slot.to_bytes();
    EXPECT_EQ(bytes[0], 3);
    EXPECT_TRUE(std::all_of(bytes.begin() + 1, bytes.begin() + 104, [](auto b) { return b == 0; }));
    EXPECT_EQ(hex_of(std::span(bytes).subspan(112)), "1a6ab5ef61d1808d072c039386fbbc3f");
    slot.transaction_id = 1;
    bytes = slot.to_bytes();
    EXPECT_EQ(load_u64(bytes.data() + 104), 1u);
    // Only the transaction id changed, yet the checksum differs, so the id lies inside the hashed
    // first 112 bytes.
    EXPECT_EQ(hex_of(std::span(bytes).subspan(112)), "df1543f4d8ab0df747fd5796f08decbf");
}

TEST(DatabaseHeader, BytesMatchTheStoredLayout) {
    DatabaseHeader h = DatabaseHeader::new_header(small_layout());
    h.primary_slot = 1;
    h.recovery_required = true;
    // A tree header is a root page number, a two-word page checksum and a length; slot 0 stores
    // the length at offset 32.
    const TreeHeader data{{1, 7, 2}, {0x0102030405060708ULL, 0x1112131415161718ULL}, 99};
    const TreeHeader system{{0, 3, 0}, {5, 6}, 4};
    h.slots[0].data_root = data;
    h.slots[0].transaction_id = 41;
    h.slots[1].system_root = system;
    h.slots[1].transaction_id = 42;

    const auto b = h.to_bytes(true);
    EXPECT_EQ(hex_of(std::span(b).first(9)), "716f726d1a0aa90d0a");
    // The flag byte packs the primary slot into bit 0, recovery into bit 1 and two-phase into bit
    // 2: 1 | 0x02 | 0x04 = 0x07; new_header leaves two-phase on.
    EXPECT_EQ(b[9], 0x07);  // primary 1 | recovery | two-phase
    EXPECT_EQ(load_u16(&b[10]), 0u);
    EXPECT_EQ(load_u32(&b[12]), 4096u);
    EXPECT_EQ(load_u32(&b[16]), 0u);
    EXPECT_EQ(load_u32(&b[20]), 1u << 20);
    EXPECT_EQ(load_u32(&b[24]), 2u);
    EXPECT_EQ(load_u32(&b[28]), 257u);
    // Bytes 32..63 are zero, so slot 0 starts at 64 and slot 1 at 64 + 128 = 192.
    EXPECT_TRUE(std::all_of(b.begin() + 32, b.begin() + 64, [](auto x) { return x == 0; }));

    const std::uint8_t* s0 = &b[64];
    EXPECT_EQ(s0[0], 3);
    // Bytes 1 and 2 of a slot mark whether the data root and the system root are present; a
    // missing root leaves its 32 bytes zero.
    EXPECT_EQ(s0[1], 1);
    EXPECT_EQ(s0[2], 0);
    EXPECT_EQ(load_u64(s0 + 8), data.root.to_u64());
    EXPECT_EQ(load_u64(s0 + 16), data.checksum.low);
    EXPECT_EQ(load_u64(s0 + 24), data.checksum.high);
    EXPECT_EQ(load_u64(s0 + 32), 99u);
    EXPECT_TRUE(std::all_of(s0 + 40, s0 + 104, [](auto x) { return x == 0; }));
    EXPECT_EQ(load_u64(s0 + 104), 41u);
    // The slot checksum is XXH3 128-bit with seed 0 over the slot's first 112 bytes, stored low
    // word first.
    const XXH128_hash_t ref = XXH3_128bits_withSeed(s0, 112, 0);
    EXPECT_EQ(load_u64(s0 + 112), ref.low64);
    EXPECT_EQ(load_u64(s0 + 120), ref.high64);

    const std::uint8_t* s1 = &b[192];
    EXPECT_EQ(s1[1], 0);
    EXPECT_EQ(s1[2], 1);
    // The system root takes bytes 40..71 of its slot, right after the data root's 8..39.
    EXPECT_EQ(load_u64(s1 + 40), system.root.to_u64());
    EXPECT_EQ(load_u64(s1 + 104), 42u);

    const auto without_magic = h.to_bytes(false);
    EXPECT_TRUE(std::all_of(without_magic.begin(), without_magic.begin() + 9, [](auto x) { return x == 0; }));
    // Dropping the magic changes nothing past byte 9, since the slot checksums cover only the slot
    // bytes.
    EXPECT_TRUE(std::equal(b.begin() + 9, b.end(), without_magic.begin() + 9));

    auto parsed = DatabaseHeader::from_bytes(b);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->first, h);
    EXPECT_EQ(parsed->second, RepairInfo{});
    EXPECT_EQ(parsed->first.layout(), small_layout());
    // A missing magic number is not a parse error; from_bytes still returns a header and reports
    // the problem in RepairInfo.
    EXPECT_TRUE(DatabaseHeader::from_bytes(without_magic)->second.invalid_magic_number);
}

TEST(DatabaseHeader, ReadingIsLenientWhereTheFormatAllows) {
    auto b = DatabaseHeader::new_header(small_layout()).to_bytes(true);
    // The flag byte becomes 0xFC; only its low three bits are read, so recovery stays off while
    // two-phase stays on.
    b[9] |= 0xF8;        // unknown flag bits are ignored
    b[64 + 1] = 0x80;    // any non-zero presence byte means present
    // Offset 120 lies inside slot 0's checksum (bytes 112..127 of the slot).
    b[64 + 120] ^= 0x01;  // damages slot 0's checksum
    auto parsed = DatabaseHeader::from_bytes(b);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->first.two_phase_commit);
    EXPECT_FALSE(parsed->first.recovery_required);
    EXPECT_TRUE(parsed->first.slots[0].data_root.has_value());
    // The damaged slot 0 is reported in the second RepairInfo field, and the header still parses.
    EXPECT_EQ(parsed->second, (RepairInfo{false, true, false}));
}

TEST(DatabaseHeader, SlotVersionErrors) {
    struct Case {
        int slot;
        std::uint8_t version;
        std::string display;
    };
    // Versions 1 and 2 are older formats that need an upgrade; 0 and anything above 3 count as
    // corruption.
    const Case cases[] = {
        {0, 1, "Manual upgrade required. Expected file format version 3, but file is version 1"},
        {1, 2, "Manual upgrade required. Expected file format version 3, but file is version 2"},
        {0, 0, "DB corrupted: Expected file format version <= 3, found 0"},
        {1, 4, "DB corrupted: Expected file format version <= 3, found 4"},
        {1, 255, "DB corrupted: Expected file format version <= 3, found 255"},
    };
    for (const Case& c : cases) {
        auto b = DatabaseHeader::new_header(small_layout()).to_bytes(true);
        // The version byte of slot n sits at 64 + 128 * n.
        b[64 + 128 * c.slot] = c.version;
        auto parsed = DatabaseHeader::from_bytes(b);
        ASSERT_FALSE(parsed.has_value()) << int(c.version);
        EXPECT_EQ(parsed.error().display(), c.display);
    }
    // The first slot's error wins.
    auto b = DatabaseHeader::new_header(small_layout()).to_bytes(true);
    // Slot 0 gets a corrupt version and slot 1 an old one; only slot 0's error is reported.
    b[64] = 9;
    b[192] = 2;
    EXPECT_EQ(DatabaseHeader::from_bytes(b).error().debug(),
              "Storage(Corrupted(\"Expected file format version <= 3, found 9\"))");
}

TEST(DatabaseHeader, SlotChoice) {
    struct Case {
        bool two_phase;
        bool primary_corrupted;
        bool secondary_corrupted;
        std::uint64_t primary_txn;
        std::uint64_t secondary_txn;
        std::optional<bool> kept;  // nullopt: error
        const char* error;
    };
    // With two-phase commit the primary slot is kept whatever the transaction ids say, and a
    // corrupt primary is an error. Without two-phase commit an intact slot replaces a corrupt one;
    // when both are intact the higher id wins and a tie keeps the primary (7/7).
    const Case cases[] = {
        {true, false, false, 5, 9, true, nullptr},
        {true, false, true, 5, 9, true, nullptr},
        {true, true, false, 5, 9, std::nullopt, "DB corrupted: Primary is corrupted despite 2-phase commit"},
        {true, true, true, 5, 9, std::nullopt, "DB corrupted: Primary is corrupted despite 2-phase commit"},
        {false, true, false, 5, 1, false, nullptr},
        {false, true, true, 5, 1, std::nullopt, "DB corrupted: Both commit slots are corrupted"},
        {false, false, true, 5, 9, true, nullptr},
        {false, false, false, 7, 7, true, nullptr},
        {false, false, false, 8, 7, true, nullptr},
        {false, false, false, 7, 8, false, nullptr},
    };
    for (const Case& c : cases) {
        for (std::uint8_t primary : {0, 1}) {
            SCOPED_TRACE(testing::Message() << c.two_phase << c.primary_corrupted << c.secondary_corrupted << " "
                                            << c.primary_txn << "/" << c.secondary_txn << " primary " << +primary);
            DatabaseHeader h = DatabaseHeader::new_header(small_layout());
            h.two_phase_commit = c.two_phase;
            h.primary_slot = primary;
            h.primary().transaction_id = c.primary_txn;
            h.secondary().transaction_id = c.secondary_txn;
            auto result = h.choose_primary_slot(RepairInfo{true, c.primary_corrupted, c.secondary_corrupted});
            if (c.kept) {
                ASSERT_TRUE(result.has_value()) << result.error().display();
                EXPECT_EQ(*result, *c.kept);
                // A false result means the other slot was chosen, so primary_slot must be flipped:
                // 0 becomes 1 and 1 becomes 0.
                EXPECT_EQ(h.primary_slot, *c.kept ? primary : primary ^ 1);
            } else {
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error().display(), c.error);
            }
        }
    }
}

TEST(DatabaseHeaderDeathTest, SetLayoutKeepsFullRegionGeometry) {
    DatabaseHeader h = DatabaseHeader::new_header(small_layout());
    // Going to three full regions and no trailing region is allowed because each region keeps 1 <<
    // 20 pages of 4096 bytes.
    h.set_layout(DatabaseLayout(RegionLayout(1 << 20, 0, 4096), 3, std::nullopt));
    EXPECT_EQ(h.num_full_regions, 3u);
    EXPECT_EQ(h.trailing_region_data_pages, 0u);
    EXPECT_EXIT(
        {
            try {
                // Halving the pages per region trips an equality assertion. The child process
                // prints its text and exits with 101, so EXPECT_EXIT can match both the exit code
                // and the message; reaching _Exit(0) fails the exit-code check.
                h.set_layout(DatabaseLayout(RegionLayout(1 << 19, 0, 4096), 3, std::nullopt));
            } catch (const FatalAssertion& e) {
                fprintf(stderr, "%s\n", e.text().c_str());
                _Exit(101);
            }
            _Exit(0);
        },
        testing::ExitedWithCode(101), "left == right");
}

}  // namespace
}  // namespace tarvek::engine
