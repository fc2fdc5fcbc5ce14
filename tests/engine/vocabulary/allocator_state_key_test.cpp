#include "engine/vocabulary/allocator_state_key.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/expect_fatal.hpp"

namespace tarvek::engine {
namespace {

TEST(AllocatorStateKey, StoredFormAndOrder) {
    using Bytes = std::array<std::uint8_t, 5>;
    EXPECT_EQ(AllocatorStateKey::for_region(0x01020304).to_bytes(), (Bytes{3, 4, 3, 2, 1}));
    EXPECT_EQ(AllocatorStateKey::region_tracker().to_bytes(), (Bytes{4, 0, 0, 0, 0}));
    EXPECT_EQ(AllocatorStateKey::transaction_id().to_bytes(), (Bytes{5, 0, 0, 0, 0}));

    // Regions in ascending order, then the tracker, then the transaction id.
    const std::vector<AllocatorStateKey> sorted = {
        AllocatorStateKey::for_region(0), AllocatorStateKey::for_region(1),
        AllocatorStateKey::for_region(0xFFFFFFFF), AllocatorStateKey::region_tracker(),
        AllocatorStateKey::transaction_id()};
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
        EXPECT_LT(sorted[i], sorted[i + 1]) << i;
    }
    // The region number of the other kinds takes no part.
    EXPECT_EQ((AllocatorStateKey{AllocatorStateKey::Kind::RegionTracker, 7}),
              AllocatorStateKey::region_tracker());
}

}  // namespace
}  // namespace tarvek::engine
