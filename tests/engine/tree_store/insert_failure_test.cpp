// An insert that fails part-way: the root slot stays, committed pages stay,
// and the transaction's trees refuse every further change.

#include <gtest/gtest.h>

#include <cstdint>

#include "tree_harness.hpp"

namespace tarvek::engine::test {
namespace {

TEST(InsertFailure, EveryFailingCallLeavesTheRootAndRefusesMore) {
    for (auto kind : {MemoryPages::Call::Read, MemoryPages::Call::Write, MemoryPages::Call::Allocate}) {
        for (std::uint64_t nth = 1;; ++nth) {
            SCOPED_TRACE(::testing::Message()
                         << "call kind " << static_cast<int>(kind) << ", failing call " << nth);
            TreeHarness h(512, kU64Bytes);
            for (std::uint64_t k = 0; k < 60; ++k) h.insert(u64_key(k * 10), filled(40, 1));
            h.commit();
            // Some changes of this transaction, so that in-place edits and
            // immediate frees are on the path too.
            for (std::uint64_t k = 0; k < 60; k += 7) h.insert(u64_key(k * 10 + 5), filled(30, 2));
            const auto root = h.tree().root();

            h.pages().fail_from(kind, nth);
            // A value that forces a split of a committed leaf and its parents.
            auto result = h.tree().insert(u64_key(301), filled(400, 3));
            h.pages().heal();
            if (result.has_value()) break;  // the insert no longer reaches the failing call

            EXPECT_EQ(h.tree().root(), root);
            EXPECT_TRUE(h.tree().failed());
            auto refused = h.tree().insert(u64_key(1), filled(1, 1));
            ASSERT_FALSE(refused.has_value());
            EXPECT_TRUE(refused.error().is<StorageError::PreviousIo>());
            EXPECT_FALSE(h.tree().insert_reserve(u64_key(2), 8).has_value());
            ASSERT_LT(nth, 50u);
        }
    }
}

TEST(InsertFailure, AFailedBuildNeitherFreesNorListsThePage) {
    TreeHarness h(512, kU64Bytes);
    for (std::uint64_t k = 0; k < 5; ++k) h.insert(u64_key(k), filled(40, 1));
    h.commit();
    const PageNumber leaf = h.tree().root()->root;
    h.pages().fail_from(MemoryPages::Call::Allocate, 1);
    ASSERT_FALSE(h.tree().insert(u64_key(9), filled(4, 1)).has_value());
    EXPECT_TRUE(h.pages().is_allocated(leaf));
    EXPECT_TRUE(h.freed().empty());
}

}  // namespace
}  // namespace tarvek::engine::test
