/*
 * Tests two small page-store helpers on their own: the five-byte stored form and sort order of
 * allocator state keys, and the page tracker's record, forget and close rules in its tracking and
 * ignoring modes. Rule breaks go through expect_fatal, which runs a body in a death-test child
 * process and turns a FatalAssertion into a message on stderr and exit code 101.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "base/fatal.hpp"
#include "engine/tree_store/page_store/allocator_state_table.hpp"
#include "engine/tree_store/page_store/page_tracker.hpp"

namespace tarvek::engine {
namespace {

TEST(AllocatorStateKey, StoredFormAndOrder) {
    using Bytes = std::array<std::uint8_t, 5>;
    // The first byte is the kind (3 for a region) and the region number follows in little-endian
    // order, so 0x01020304 is stored as 4, 3, 2, 1.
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
    EXPECT_EQ((AllocatorStateKey{AllocatorStateKey::Kind::RegionTracker, 7}), AllocatorStateKey::region_tracker());
}

// A body that returns normally exits with 0, so a body that breaks no rule fails the expectation.
// The text is a regular expression matched against stderr, which is why the parentheses in the
// messages below are escaped.
void expect_fatal(void (*body)(), const char* text) {
    EXPECT_EXIT(
        {
            try {
                body();
            } catch (const FatalAssertion& e) {
                std::fprintf(stderr, "%s\n", e.text().c_str());
                std::_Exit(101);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(101), text);
}

TEST(PageTracker, RecordsAndForgetsPagesByMode) {
    const PageNumber a{0, 1, 0}, b{2, 3, 1};
    PageTracker tracking = PageTracker::tracking();
    tracking.record(a);
    tracking.record(b);
    // Forgetting a, which was recorded, leaves only b; close then hands back the recorded set and
    // moves the tracker to Closed.
    tracking.remove_freed(a);
    EXPECT_EQ(tracking.pages(), (std::unordered_set<PageNumber>{b}));
    EXPECT_EQ(tracking.close(), (std::unordered_set<PageNumber>{b}));
    EXPECT_EQ(tracking.mode(), PageTracker::Mode::Closed);

    PageTracker ignoring = PageTracker::ignoring();
    ignoring.record(a);
    // In ignoring mode neither call keeps any state, and removing a page that was never recorded
    // is not a rule break.
    ignoring.remove_freed(b);
    EXPECT_TRUE(ignoring.pages().empty());
}

TEST(PageTrackerDeathTest, BrokenRulesAreFatal) {
    expect_fatal(
        [] {
            auto t = PageTracker::tracking();
            t.record(PageNumber{0, 1, 0});
            t.record(PageNumber{0, 1, 0});
        },
        "assertion failed: x.insert\\(page\\)");
    expect_fatal(
        [] {
            auto t = PageTracker::tracking();
            t.remove_freed(PageNumber{0, 1, 0});
        },
        "assertion failed: x.remove\\(&page\\)");
    expect_fatal(
        [] {
            auto t = PageTracker::tracking();
            (void)t.close();
            t.remove_freed(PageNumber{0, 1, 0});
        },
        "Page tracker is closed");
}

}  // namespace
}  // namespace tarvek::engine
