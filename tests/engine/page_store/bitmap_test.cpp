/*
 * Tests the hierarchical bitmap, whose leaf level holds the bits and whose parent levels set a bit
 * only when the leaf word below it is full, so a clear propagates up to the root. The tests cover
 * the stored form byte for byte, growth and shrinking, and agreement with a plain vector<bool>
 * model under random operations. They also check that the reader refuses damaged records as
 * Corrupted, and that out-of-range bits and growth past the height fixed at construction are
 * fatal.
 */
#include "engine/page_store/bitmap.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/bytes.hpp"
#include "support/expect_fatal.hpp"

namespace tarvek::engine {
namespace {

TEST(HierarchicalBitmap, StoredFormOfTheThousandBitExample) {
    // The height follows from the third argument: 2^20 leaf bits need 2^14, then 2^8, then 4 bits
    // above them, four levels in all. The 1000 actual bits then give level lengths 1, 1, 16 and
    // 1000.
    const HierarchicalBitmap bitmap(1000, 1000, 1u << 20);
    ASSERT_EQ(bitmap.get_height(), 4u);
    const std::uint32_t lens[] = {1, 1, 16, 1000};
    const std::size_t words[] = {1, 1, 1, 16};
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(bitmap.get_level(i).len(), lens[i]);
        EXPECT_EQ(bitmap.get_level(i).words().size(), words[i]);
    }
    const auto bytes = bitmap.to_bytes();
    ASSERT_EQ(bytes.size(), 188u);
    EXPECT_EQ(load_u32(bytes.data()), 4u);
    // The height and four end offsets take 20 bytes. Each level record is a 4-byte len plus whole
    // 8-byte words: 12, 12, 12 and 4 + 16 × 8 = 132 bytes, which gives ends 32, 44, 56 and 188.
    const std::uint32_t ends[] = {32, 44, 56, 188};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(load_u32(bytes.data() + 4 + 4 * i), ends[i]);
    }
    EXPECT_EQ(load_u32(bytes.data() + 56), 1000u);  // the leaf's len
    EXPECT_FALSE(bitmap.first_clear_bit().has_value());

    // A leaf of len 0 stores a 4-byte level record.
    const HierarchicalBitmap empty(0, 0, 1);
    EXPECT_EQ(empty.get_level(0).to_bytes(), std::vector<std::uint8_t>({0, 0, 0, 0}));
    EXPECT_EQ(empty.to_bytes().size(), 4u + 4 + 4);
    EXPECT_FALSE(empty.first_clear_bit().has_value());
}

TEST(HierarchicalBitmap, FullWordsPropagateUpAndClearsReachTheRoot) {
    // 8192 leaf bits give a middle level of 128 bits and a root of 2 bits.
    HierarchicalBitmap bitmap(64 * 64 * 2, 64 * 64 * 2, 64 * 64 * 2);  // three levels
    ASSERT_EQ(bitmap.get_height(), 3u);
    // Clear bit 64*64 + 70: every ancestor clears.
    const std::uint32_t bit = 64 * 64 + 70;
    // Bit 4166 lies in leaf word 65, which is middle bit 65; that bit lies in middle word 1, so
    // root bit 1 clears.
    bitmap.clear(bit);
    EXPECT_EQ(bitmap.get_level(1).get(bit / 64), false);
    EXPECT_EQ(bitmap.get_level(0).get(1), false);
    EXPECT_EQ(bitmap.first_clear_bit(), bit);
    // Setting it again fills the leaf word, which fills the middle word.
    bitmap.set(bit);
    EXPECT_TRUE(bitmap.get_level(1).get(bit / 64));
    EXPECT_TRUE(bitmap.get_level(0).get(1));
    EXPECT_FALSE(bitmap.first_clear_bit().has_value());
}

TEST(HierarchicalBitmap, ResizeAddsSetBitsAndKeepsOldOnes) {
    HierarchicalBitmap bitmap(10, 10, 1u << 12);
    bitmap.clear(3);
    bitmap.resize(300);
    EXPECT_EQ(bitmap.len(), 300u);
    EXPECT_FALSE(bitmap.get(3));
    for (std::uint32_t b = 10; b < 300; ++b) {
        ASSERT_TRUE(bitmap.get(b)) << b;
    }
    bitmap.set(3);
    EXPECT_FALSE(bitmap.first_clear_bit().has_value());
    // The grown bits are tracked by the upper levels too: clearing bit 299 makes first_clear_bit
    // find it.
    bitmap.clear(299);
    EXPECT_EQ(bitmap.first_clear_bit(), 299u);
}

// Checks a bitmap against a model and through its stored form, whose reader
// verifies every level invariant.
void check_against(const HierarchicalBitmap& bitmap, const std::vector<bool>& model, std::uint32_t seed) {
    ASSERT_EQ(bitmap.len(), model.size()) << "seed " << seed;
    std::optional<std::uint32_t> first;
    for (std::uint32_t b = 0; b < model.size(); ++b) {
        ASSERT_EQ(bitmap.get(b), model[b]) << "seed " << seed << " bit " << b;
        if (!first && !model[b]) {
            first = b;
        }
    }
    ASSERT_EQ(bitmap.first_clear_bit(), first) << "seed " << seed;
    const auto bytes = bitmap.to_bytes();
    ASSERT_EQ(bytes.size(), bitmap.serialized_len());
    const auto back = HierarchicalBitmap::from_bytes(bytes);
    ASSERT_TRUE(back.has_value()) << "seed " << seed << ": " << back.error().display();
    ASSERT_EQ(back->to_bytes(), bytes) << "seed " << seed;
    for (std::uint32_t i = 0; i < back->get_height(); ++i) {
        const std::uint32_t len = back->get_level(i).len();
        // Each level holds exactly the words its len needs, rounded up: (len + 63) / 64.
        ASSERT_EQ(back->get_level(i).words().size(), (len + 63) / 64) << "seed " << seed;
        ASSERT_EQ(len, bitmap.get_level(i).len());
    }
}

TEST(HierarchicalBitmap, RandomOperationsMatchAModel) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        std::uint32_t len = rng() % 3000;
        // Lengths start below 3000. The 1 << 14 bound gives three levels, which cover up to 64^3
        // leaf bits, so every later resize below 4000 fits within the height.
        HierarchicalBitmap bitmap(len, len + rng() % 200, 1u << 14);
        std::vector<bool> model(len, true);
        for (int step = 0; step < 600; ++step) {
            // About 3% of steps resize, 57% clear a random bit and 40% set one. The model is
            // compared every 25 steps and once more at the end.
            const std::uint32_t op = rng() % 100;
            if (op < 3) {
                // Grow, or shrink after setting the dropped bits as callers must.
                const std::uint32_t new_len = rng() % 4000;
                for (std::uint32_t b = new_len; b < model.size(); ++b) {
                    bitmap.set(b);
                }
                bitmap.resize(new_len);
                model.resize(new_len, true);
            } else if (!model.empty()) {
                const std::uint32_t b = rng() % model.size();
                if (op < 60) {
                    bitmap.clear(b);
                    model[b] = false;
                } else {
                    bitmap.set(b);
                    model[b] = true;
                }
            }
            if (step % 25 == 0) {
                check_against(bitmap, model, seed);
            }
        }
        check_against(bitmap, model, seed);
    }
}

TEST(HierarchicalBitmap, DamagedRecordsAreCorrupted) {
    // Levels of 1, 2 and 100 bits; leaf word 1 is full.
    HierarchicalBitmap sample(100, 100, 1u << 14);
    ASSERT_EQ(sample.get_height(), 3u);
    sample.clear(10);
    const auto good = sample.to_bytes();
    // The 16 header bytes hold the height and three ends. Then come two 12-byte records for the
    // single-word upper levels and 4 + 2 × 8 = 20 bytes for the 100-bit leaf, which is why the
    // leaf starts at byte 40.
    ASSERT_EQ(good.size(), 4u + 12 + 12 + 12 + 20);
    ASSERT_TRUE(HierarchicalBitmap::from_bytes(good).has_value());

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"no levels", {0, 0, 0, 0}});
    cases.push_back({"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1)});
    auto edit = [&](const char* name, auto&& change) {
        auto bytes = good;
        change(bytes);
        cases.push_back({name, std::move(bytes)});
    };
    edit("height beyond the record", [](auto& b) { store_u32(b.data(), 1000); });
    edit("offset before the levels", [](auto& b) { store_u32(b.data() + 4, 4); });
    edit("offsets out of order", [](auto& b) { store_u32(b.data() + 8, load_u32(b.data() + 4) - 1); });
    // Moving the root's end back 3 bytes leaves a 9-byte record, which is not a 4-byte len plus
    // whole words.
    edit("level not whole words", [](auto& b) { store_u32(b.data() + 4, load_u32(b.data() + 4) - 3); });
    // The leaf record (len, then two words) follows the header and two levels.
    const std::size_t leaf = 16 + 12 + 12;
    edit("leaf longer than its words", [&](auto& b) { store_u32(b.data() + leaf, 200); });
    // Byte 7 of leaf word 1 holds bits 120 to 127; the value 0x0f clears bits 124 to 127, which
    // lie past len 100 and must stay set.
    edit("clear bit beyond len", [&](auto& b) { b[leaf + 4 + 8 + 7] = 0x0f; });
    // Leaf word 1 is no longer full, yet the middle level still marks it as full.
    edit("parent disagrees with leaf", [&](auto& b) { b[leaf + 4 + 8] &= 0xfe; });  // clears bit 64
    edit("root longer than 64 bits", [&](auto& b) { store_u32(b.data() + 16, 65); });
    for (const Case& c : cases) {
        const auto result = HierarchicalBitmap::from_bytes(c.bytes);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_TRUE(result.error().is<StorageError::Corrupted>()) << c.name;
    }
}

TEST(HierarchicalBitmapDeathTest, OutOfRangeBitsAreFatal) {
    // With 1 << 12 the height is 2, so the root's at most 64 bits cover at most 64 leaf words; the
    // final resize to 262145 bits would need 4097 of them.
    HierarchicalBitmap bitmap(100, 100, 1u << 12);
    EXPECT_FATAL(bitmap.get(100), "assertion failed: bit < self.len");
    EXPECT_FATAL(bitmap.set(100), "assertion failed: bit < self.len");
    EXPECT_FATAL(bitmap.clear(100), "100 must be less than 100");
    // The height fixed at construction bounds growth.
    EXPECT_FATAL(bitmap.resize((1u << 12) * 64 + 1), "assertion failed: self.get_level(0).len() <= 64");
}

}  // namespace
}  // namespace tarvek::engine
