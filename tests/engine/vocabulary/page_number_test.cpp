/*
 * Tests the packed 64-bit form of PageNumber and its text form "r<region>.<index>/<order>". It
 * also checks the xxh3 page checksum against fixed reference values and its stored byte order, low
 * half first. Finally it checks TreeHeader's stored layout of four 8-byte fields.
 */
#include "engine/vocabulary/page_number.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/bytes.hpp"
#include "engine/vocabulary/tree_header.hpp"
#include "engine/vocabulary/xxh3.hpp"

namespace tarvek::engine {
namespace {

TEST(PageNumber, PacksUnpacksAndDisplays) {
    struct Case {
        PageNumber page;
        std::uint64_t packed;
        const char* text;
    };
    // From these cases, the index sits in the low 20 bits, the region in bits 20-39 and the order
    // from bit 59 up.
    const Case cases[] = {
        {{0, 5, 0}, 5, "r0.5/0"},
        {{3, 0xFFFFF, 0}, (3ULL << 20) | 0xFFFFF, "r3.1048575/0"},
        {{0xFFFFF, 7, 3}, (0xFFFFFULL << 20) | 7 | (3ULL << 59), "r1048575.7/3"},
        {{1, 0, 20}, (1ULL << 20) | (20ULL << 59), "r1.0/20"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.page.to_u64(), c.packed) << c.text;
        EXPECT_EQ(PageNumber::from_u64(c.packed), c.page) << c.text;
        EXPECT_EQ(c.page.to_string(), c.text);
    }
    // Index bits above 20 - order are dropped on reading; bits 40-58 are ignored.
    EXPECT_EQ(PageNumber::from_u64(0xA000'0000'0000'0005ULL), (PageNumber{0, 0, 20}));
    // Order 2 keeps 18 index bits: 0xFFFFF becomes 0x3FFFF.
    EXPECT_EQ(PageNumber::from_u64((2ULL << 59) | 0xFFFFF), (PageNumber{0, 0x3FFFF, 2}));
    // Bit 45 falls in the ignored 40-58 range.
    EXPECT_EQ(PageNumber::from_u64((1ULL << 45) | 9), (PageNumber{0, 9, 0}));
}

TEST(Checksum, MatchesLibraryReferenceAndStoresLowHalfFirst) {
    const auto empty = xxh3_checksum({});
    // The checksum of empty input, checked against fixed reference halves.
    EXPECT_EQ(empty.low, 0x6001c324468d497fULL);
    EXPECT_EQ(empty.high, 0x99aa06d3014798d8ULL);
    std::uint8_t stored[16];
    empty.store(stored);
    const std::uint8_t expected[16] = {0x7f, 0x49, 0x8d, 0x46, 0x24, 0xc3, 0x01, 0x60,
                                       0xd8, 0x98, 0x47, 0x01, 0xd3, 0x06, 0xaa, 0x99};
    EXPECT_EQ(std::vector<std::uint8_t>(stored, stored + 16), std::vector<std::uint8_t>(expected, expected + 16));
    EXPECT_EQ(PageChecksum::load(stored), empty);
}

TEST(TreeHeader, StoredFormRoundTrips) {
    // The root page, the checksum's low and high halves, and a third number, in stored order.
    const TreeHeader h{{2, 9, 1}, {0x1122334455667788ULL, 0x99aabbccddeeff00ULL}, 42};
    const auto bytes = h.to_bytes();
    EXPECT_EQ(load_u64(bytes.data()), h.root.to_u64());
    EXPECT_EQ(load_u64(bytes.data() + 8), 0x1122334455667788ULL);
    EXPECT_EQ(load_u64(bytes.data() + 16), 0x99aabbccddeeff00ULL);
    EXPECT_EQ(load_u64(bytes.data() + 24), 42u);
    EXPECT_EQ(TreeHeader::from_bytes(bytes), h);
}

}  // namespace
}  // namespace tarvek::engine
