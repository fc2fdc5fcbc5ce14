/*
 * Checks OffsetMap, keyed by file offset, against std::map over random inserts, removals and
 * lookups, and checks LruCache's eviction order. After each step the map's size must match the
 * reference. At the end for_each must visit exactly the reference's entries, and clear must leave
 * the map empty and usable again.
 */
#include "engine/page_store/offset_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "engine/page_store/lru_cache.hpp"

namespace tarvek::engine {
namespace {

// Random inserts, removals and lookups against std::map. Keys come from a
// small set of page offsets so probe runs collide, wrap around the table and
// get shifted back by removals.
TEST(OffsetMap, AgreesWithAReferenceMap) {
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        OffsetMap<std::string> map;
        std::map<std::uint64_t, std::string> reference;
        for (int step = 0; step < 20000; ++step) {
            // Only 300 distinct keys, all multiples of 4096, so the same key is inserted, taken
            // and looked up many times.
            const std::uint64_t key = (rng() % 300) * 4096;
            switch (rng() % 3) {
                case 0: {
                    const std::string value = std::to_string(step);
                    // On a key already present try_emplace keeps the old value and reports no
                    // insert, as std::map does; item then points at the stored value.
                    auto [item, inserted] = map.try_emplace(key, value);
                    auto [ref, ref_inserted] = reference.try_emplace(key, value);
                    ASSERT_EQ(inserted, ref_inserted);
                    ASSERT_EQ(*item, ref->second);
                    break;
                }
                case 1: {
                    // take removes the entry and returns its value, or nothing when the key is
                    // absent.
                    auto taken = map.take(key);
                    auto ref = reference.find(key);
                    ASSERT_EQ(taken.has_value(), ref != reference.end());
                    if (taken) {
                        ASSERT_EQ(*taken, ref->second);
                        reference.erase(ref);
                    }
                    break;
                }
                default: {
                    const std::string* found = map.find(key);
                    auto ref = reference.find(key);
                    ASSERT_EQ(found != nullptr, ref != reference.end());
                    if (found) {
                        ASSERT_EQ(*found, ref->second);
                    }
                }
            }
            ASSERT_EQ(map.size(), reference.size());
        }
        std::size_t visited = 0;
        // Counting visits as well as checking values shows that for_each reaches each entry once
        // and skips removed ones.
        map.for_each([&](std::uint64_t key, const std::string& value) {
            ++visited;
            EXPECT_EQ(reference.at(key), value);
        });
        EXPECT_EQ(visited, reference.size());
        map.clear();
        EXPECT_TRUE(map.empty());
        EXPECT_EQ(map.find(0), nullptr);
        // After clear, an insert of a previously used key succeeds again.
        EXPECT_TRUE(map.try_emplace(0, "again").second);
    }
}

TEST(LruCache, EvictsInQueueOrderGivingFlaggedEntriesASecondChance) {
    LruCache<int> cache;
    for (int i = 0; i < 4; ++i) cache.insert(static_cast<std::uint64_t>(i), i);
    // get marks entry 0 as recently used without moving it in the queue.
    ASSERT_NE(cache.get(0), nullptr);                  // 0 is flagged
    // Inserting over an existing key returns the old value (2), leaves the entry where it is and
    // clears its flag.
    EXPECT_EQ(cache.insert(2, 20), std::optional(2));  // a replaced value keeps its place, unflagged
    // Entry 0 is at the head but flagged, so it goes to the back unflagged and 1 is evicted; the
    // queue is now 2, 3, 0.
    EXPECT_EQ(cache.pop_least_recent()->first, 1u);    // 0 moved to the back
    EXPECT_EQ(cache.remove(3), std::optional(3));
    EXPECT_EQ(cache.pop_least_recent(), (std::pair<std::uint64_t, int>{2, 20}));
    EXPECT_EQ(cache.pop_least_recent()->first, 0u);
    EXPECT_FALSE(cache.pop_least_recent().has_value());
    // Removed and popped entries leave nothing behind in the queue.
    EXPECT_EQ(cache.queue_len(), 0u);
}

}  // namespace
}  // namespace tarvek::engine
