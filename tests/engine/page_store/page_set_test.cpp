#include "engine/page_store/page_set.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace tarvek::engine {
namespace {

std::set<PageNumber> contents(const PageSet& set) {
    std::set<PageNumber> out;
    set.for_each([&out](PageNumber page) { EXPECT_TRUE(out.insert(page).second) << page.to_string(); });
    return out;
}

// Random inserts and erases over a small key space (so probe runs collide,
// wrap around the table's end and are cut by erases), checked step by step
// against an ordered set.
TEST(PageSet, MatchesAReferenceSetUnderRandomChanges) {
    const std::uint32_t seed = 20261214;
    std::mt19937 rng(seed);
    std::vector<PageNumber> keys;
    for (std::uint32_t region = 0; region < 3; ++region) {
        for (std::uint32_t index = 0; index < 40; ++index) {
            keys.push_back({region, index, static_cast<std::uint8_t>(index % 3)});
        }
    }
    keys.push_back({0xFFFFF, 0, 20});
    keys.push_back({0xFFFFF, 0xFFFFF, 0});

    PageSet set;
    std::set<PageNumber> expected;
    for (int step = 0; step < 20000; ++step) {
        const PageNumber page = keys[rng() % keys.size()];
        // Grow to most of the key space, then drain it, twice over.
        const bool add = (step / 5000) % 2 == 0 ? rng() % 4 != 0 : rng() % 4 == 0;
        if (add) {
            ASSERT_EQ(set.insert(page), expected.insert(page).second) << "seed " << seed << " step " << step;
        } else {
            ASSERT_EQ(set.erase(page), expected.erase(page) == 1) << "seed " << seed << " step " << step;
        }
        ASSERT_EQ(set.size(), expected.size());
        if (step % 97 == 0) {
            for (const PageNumber& key : keys) {
                ASSERT_EQ(set.contains(key), expected.contains(key))
                    << key.to_string() << " seed " << seed << " step " << step;
            }
            ASSERT_EQ(contents(set), expected);
        }
    }
}

TEST(PageSet, ClearMergeAndReuse) {
    PageSet big;
    for (std::uint32_t i = 0; i < 5000; ++i) big.insert({i % 7, i, 0});
    // The same position with another order is another run.
    EXPECT_FALSE(big.contains({0, 0, 1}));
    EXPECT_TRUE(big.contains({0, 0, 0}));

    PageSet small;
    small.insert({0, 0, 0});
    small.insert({9, 1, 4});
    big.merge_from(small);
    EXPECT_TRUE(small.empty());
    EXPECT_FALSE(small.contains({9, 1, 4}));
    EXPECT_EQ(big.size(), 5001u);
    EXPECT_TRUE(big.contains({9, 1, 4}));

    // Cleared after a large and after a small content: empty, and usable again.
    for (int round = 0; round < 2; ++round) {
        big.clear();
        EXPECT_TRUE(big.empty());
        EXPECT_FALSE(big.contains({0, 0, 0}));
        EXPECT_FALSE(big.erase({0, 0, 0}));
        EXPECT_TRUE(contents(big).empty());
        EXPECT_TRUE(big.insert({2, 3, 0}));
        EXPECT_TRUE(big.contains({2, 3, 0}));
        EXPECT_EQ(big.size(), 1u);
    }
}

}  // namespace
}  // namespace tarvek::engine
