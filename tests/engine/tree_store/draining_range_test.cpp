/*
 * Tests the drain over a tree of 16-byte page-list keys, which removes the keys below an end key
 * one pair at a time and hands each pair out. While the drain runs, it frees no page and lists
 * none; the pages it replaced are dealt with only when it ends. Helpers build committed trees of
 * even keys, read every pair back through a full range, and check that each allocated page is
 * either reachable from the root or listed. The tests cover plain drains, guards with an early and
 * repeated finish, a drain of uncommitted pages, failing allocations that leave the tree failed,
 * and the key-width assertion.
 */
#include "engine/tree_store/draining_range.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "support/expect_fatal.hpp"
#include "tree_checks_support.hpp"
#include "tree_harness.hpp"

namespace tarvek::engine::test {
namespace {

using Call = MemoryPages::Call;

// Page-list keys: 16 bytes that order as the numbers they encode.
constexpr TreeLayout kPageListLayout{KeyType{16, &bytes_compare}, std::nullopt};

// Writes n big-endian into the last 8 bytes and leaves the first 8 zero, so byte comparison orders
// keys as their numbers: 258 puts 0x01 in byte 14 and 0x02 in byte 15.
ByteVec list_key(std::uint64_t n) {
    ByteVec key(16, 0);
    for (std::size_t i = 0; i < 8; ++i) key[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return key;
}

// Lengths run from 12 to 34 bytes with n, so leaves hold differing numbers of pairs; n = 30 gives
// 19 bytes, each the low byte of n.
ByteVec list_value(std::uint64_t n) {
    return filled(12 + n % 23, static_cast<std::uint8_t>(n));
}

// A committed tree of the keys 0, 2, ..., 2 * (count - 1).
void fill_committed(TreeHarness& h, std::uint64_t count) {
    // Only even keys are stored, so an odd end such as 161 falls between 160 and 162 and drains
    // keys 0 to 160: 81 pairs.
    for (std::uint64_t n = 0; n < count; ++n) h.insert(list_key(2 * n), list_value(n));
    h.commit();
}

std::vector<std::pair<ByteVec, ByteVec>> tree_pairs(MutableTree& tree) {
    std::vector<std::pair<ByteVec, ByteVec>> out;
    auto range = tree.range_full();
    EXPECT_TRUE(range.has_value());
    for (;;) {
        auto entry = range->next();
        EXPECT_TRUE(entry.has_value());
        // Ends on the last pair or on an error, which the expectations above report.
        if (!entry || !entry->has_value()) break;
        out.emplace_back(to_vec((*entry)->key()), to_vec((*entry)->value()));
    }
    return out;
}

// After a drain: every allocated page is reachable from the root or listed,
// never both; listed pages belong to the last commit and appear once. After
// a failed change the pages it allocated stay unaccounted until the abort.
void expect_pages_accounted(TreeHarness& h, bool failed = false) {
    std::set<PageNumber> reachable;
    if (h.tree().root()) {
        for (PageNumber p : reachable_pages(h.pages(), h.tree().root()->root)) reachable.insert(p);
    }
    for (PageNumber p : reachable) EXPECT_TRUE(h.pages().is_allocated(p)) << "reachable page freed";
    std::set<PageNumber> listed;
    for (PageNumber p : h.freed()) {
        EXPECT_TRUE(listed.insert(p).second) << "listed twice: " << p.to_string();
        // Pages this transaction allocated must be freed at the end, never listed, so only
        // committed pages may appear here.
        EXPECT_FALSE(h.pages().uncommitted(p)) << "new page listed: " << p.to_string();
        EXPECT_TRUE(h.pages().is_allocated(p)) << "listed page freed: " << p.to_string();
        EXPECT_FALSE(reachable.contains(p)) << "listed page still reachable: " << p.to_string();
    }
    // Pages the failed change allocated are neither reachable nor listed until the abort, so the
    // leak check would flag them.
    if (failed) return;
    for (PageNumber p : h.pages().allocated()) {
        EXPECT_TRUE(reachable.contains(p) || listed.contains(p)) << "leaked: " << p.to_string();
    }
}

TEST(DrainingRange, RemovesTheKeysBelowTheEndAndDefersEveryFree) {
    // End 0 drains nothing, 1 only key 0, 161 keys 0 to 160, and 1000 is past the largest key 398,
    // so all 200 go.
    const struct {
        std::uint64_t end;  // drain keys < end
        std::size_t drained;
    } cases[] = {{0, 0}, {1, 1}, {161, 81}, {1000, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        TreeHarness h(512, kPageListLayout);
        fill_committed(h, 200);
        const auto before = tree_pairs(h.tree());
        const auto frees = h.pages().frees();

        std::vector<std::pair<ByteVec, ByteVec>> handed_out;
        {
            auto drain = drain_upto_txidpage_pagelist(h.tree(), list_key(c.end));
            ASSERT_TRUE(drain.has_value());
            for (;;) {
                auto entry = drain->next_txidpage_pagelist();
                ASSERT_TRUE(entry.has_value()) << entry.error().debug();
                if (!entry->has_value()) break;
                handed_out.emplace_back(to_vec((*entry)->key()), to_vec((*entry)->value()));
                // A pair counts as removed from the tree's length as soon as it is handed out; an
                // emptied tree has no root and counts as 0.
                EXPECT_EQ(h.tree().root() ? h.tree().root()->length : 0, 200 - handed_out.size());
            }
            EXPECT_EQ(h.pages().frees(), frees) << "a page was freed before the drain ended";
            EXPECT_TRUE(h.freed().empty());
        }

        // Every entry read the removed pair from the old pages.
        EXPECT_EQ(handed_out, std::vector(before.begin(), before.begin() + c.drained));
        EXPECT_EQ(tree_pairs(h.tree()), std::vector(before.begin() + c.drained, before.end()));
        if (c.drained == 200) {
            EXPECT_FALSE(h.tree().root().has_value());
        }
        if (c.drained == 0) {
            EXPECT_TRUE(h.freed().empty());
            EXPECT_EQ(h.pages().frees(), frees);
        }
        if (c.drained > 1) {
            // Removals rebuilt pages the drain itself had created: freed at the end.
            EXPECT_GT(h.pages().frees(), frees);
        }
        expect_pages_accounted(h);
    }
}

TEST(DrainingRange, GuardsAndEarlyEnd) {
    TreeHarness h(512, kPageListLayout);
    fill_committed(h, 100);
    const auto before = tree_pairs(h.tree());
    {
        // The guard form of the drain: each step yields separate key and value guards instead of
        // one entry.
        auto drain = DrainingRange::upto(h.tree(), list_key(1000));
        ASSERT_TRUE(drain.has_value());
        for (std::size_t i = 0; i < 30; ++i) {
            auto guards = drain->next();
            ASSERT_TRUE(guards.has_value() && guards->has_value());
            EXPECT_EQ(to_vec((*guards)->key.bytes()), before[i].first);
            EXPECT_EQ(to_vec((*guards)->value.bytes()), before[i].second);
        }
        // Finishing after 30 pairs leaves the other 70 in the tree and settles the pages the drain
        // replaced.
        drain->finish();
        drain->finish();  // ending twice does nothing more
    }
    EXPECT_EQ(tree_pairs(h.tree()), std::vector(before.begin() + 30, before.end()));
    expect_pages_accounted(h);

    // The tree goes on as usual after the drain, and commits cleanly.
    h.commit();
    EXPECT_EQ(tree_pairs(h.tree()), std::vector(before.begin() + 30, before.end()));
}

TEST(DrainingRange, DrainOfPagesWrittenInTheSameTransaction) {
    // Nothing committed: every replaced page is freed at the end, none listed.
    TreeHarness h(512, kPageListLayout);
    // Keys are consecutive here, so an end of 100 drains exactly keys 0 to 99.
    for (std::uint64_t n = 0; n < 150; ++n) h.insert(list_key(n), list_value(n));
    {
        auto drain = DrainingRange::upto(h.tree(), list_key(100));
        ASSERT_TRUE(drain.has_value());
        std::size_t count = 0;
        while (true) {
            auto entry = drain->next();
            ASSERT_TRUE(entry.has_value());
            if (!entry->has_value()) break;
            ++count;
        }
        EXPECT_EQ(count, 100u);
    }
    EXPECT_TRUE(h.freed().empty());
    expect_pages_accounted(h);
    EXPECT_EQ(tree_pairs(h.tree()).size(), 50u);
}

TEST(DrainingRange, AFailedRemovalListsNothingTheTreeStillReaches) {
    for (std::uint64_t nth : {1, 2, 3, 7}) {
        SCOPED_TRACE(nth);
        TreeHarness h(512, kPageListLayout);
        fill_committed(h, 200);
        {
            auto drain = DrainingRange::upto(h.tree(), list_key(1000));
            ASSERT_TRUE(drain.has_value());
            // Allocation number nth and every later one fail, so some removal in the drain runs
            // out of pages partway through.
            h.pages().fail_from(Call::Allocate, nth);
            std::optional<StorageError> error;
            // 400 steps exceed the 200 stored pairs, so a drain that never failed would fail the
            // assertion below.
            for (int i = 0; i < 400 && !error; ++i) {
                auto entry = drain->next_txidpage_pagelist();
                if (!entry) error = entry.error();
            }
            ASSERT_TRUE(error.has_value());
            EXPECT_TRUE(h.tree().failed());
        }
        // Reads must succeed again so the root can be walked for the page check.
        h.pages().heal();
        EXPECT_NE(h.tree().root(), std::nullopt);
        expect_pages_accounted(h, true);
        // Refused from now on, like every change of a failed tree.
        auto again = DrainingRange::upto(h.tree(), list_key(1000));
        EXPECT_FALSE(again.has_value());
    }
}

TEST(DrainingRange, KeysMustBeSixteenBytes) {
    TreeHarness h(512, kBytesBytes);
    h.insert(bytes("short"), bytes("v"));
    // The tree uses variable-width keys, and the one-byte end key reaches the drain's 16-byte
    // assertion.
    EXPECT_FATAL(
        {
            auto drain = DrainingRange::upto(h.tree(), bytes("z"));
            (void)drain->next_txidpage_pagelist();
        },
        "assertion failed: key.len() == 16");
}

}  // namespace
}  // namespace tarvek::engine::test
