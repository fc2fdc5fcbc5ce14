#include "engine/page_store/block_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/page_store/page_buffer.hpp"

namespace tarvek::engine {
namespace {

TEST(BlockPool, ReusesBlocksAndGivesEmptySlabsBackBeyondOneSpare) {
    BlockPool pool;
    constexpr std::size_t kHeader = 64;
    constexpr std::size_t kLen = 4096;
    // A released block is the next one handed out, aligned.
    void* a = pool.take(kHeader, kLen);
    void* b = pool.take(kHeader, kLen);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % BlockPool::ALIGNMENT, 0u);
    EXPECT_GE(static_cast<char*>(b) - static_cast<char*>(a), static_cast<std::ptrdiff_t>(kHeader + kLen));
    pool.give(a, kHeader, kLen);
    EXPECT_EQ(pool.idle_blocks(kLen), 1u);
    EXPECT_EQ(pool.take(kHeader, kLen), a);
    EXPECT_EQ(pool.idle_blocks(kLen), 0u);

    // Other sizes neither share the class nor get pooled.
    for (std::size_t odd : {std::size_t{320}, std::size_t{4095}, std::size_t{1} << 17}) {
        SCOPED_TRACE(odd);
        void* other = pool.take(kHeader, odd);
        pool.give(other, kHeader, odd);
        EXPECT_EQ(pool.idle_blocks(odd), 0u);
        EXPECT_EQ(pool.slabs(odd), 0u);
    }

    // Three slabs' worth of blocks, every byte writable; all given back, the
    // class keeps one empty slab and returns the others.
    const std::size_t per_slab = (BlockPool::SLAB_BYTES - 64) / (kHeader + kLen);
    std::vector<void*> blocks{a, b};
    while (blocks.size() < 3 * per_slab) blocks.push_back(pool.take(kHeader, kLen));
    for (void* block : blocks) std::memset(block, 0x5A, kHeader + kLen);
    EXPECT_EQ(pool.slabs(kLen), 3u);
    // Given back out of order, from the slabs' middles first.
    std::ranges::reverse(blocks);
    for (void* block : blocks) pool.give(block, kHeader, kLen);
    EXPECT_EQ(pool.slabs(kLen), 1u);
    EXPECT_EQ(pool.idle_blocks(kLen), 0u);
    // The spare serves the next burst.
    void* again = pool.take(kHeader, kLen);
    EXPECT_EQ(pool.slabs(kLen), 1u);
    pool.give(again, kHeader, kLen);
}

TEST(BlockPool, AFullSlabTakesBlocksBackAndIsUsedFirstAgain) {
    BlockPool pool;
    constexpr std::size_t kHeader = 64;
    constexpr std::size_t kLen = std::size_t{1} << BlockPool::MAX_SHIFT;
    const std::size_t per_slab = (BlockPool::SLAB_BYTES - 64) / (kHeader + kLen);
    std::vector<void*> first;
    for (std::size_t i = 0; i < per_slab; ++i) first.push_back(pool.take(kHeader, kLen));
    void* second = pool.take(kHeader, kLen);  // the first slab is full
    EXPECT_EQ(pool.slabs(kLen), 2u);
    // A block of the full slab comes back and is handed out again.
    pool.give(first[per_slab / 2], kHeader, kLen);
    EXPECT_EQ(pool.take(kHeader, kLen), first[per_slab / 2]);
    for (void* block : first) pool.give(block, kHeader, kLen);
    pool.give(second, kHeader, kLen);
    EXPECT_EQ(pool.slabs(kLen), 1u);
}

TEST(BlockPool, RecycledBlocksStartClean) {
    // A zeroed buffer on a recycled block must not show the old bytes. (The
    // buffer kept alive holds the slab, which would otherwise go back empty.)
    PageBuffer kept = PageBuffer::zeroed(4096);
    {
        PageBuffer dirty = PageBuffer::zeroed(4096);
        std::ranges::fill(dirty.get_mut(), 0xAB);
    }
    // The next buffer of this size is a recycled block (this one or another).
    ASSERT_GT(BlockPool::shared().idle_blocks(4096), 0u);
    PageBuffer fresh = PageBuffer::zeroed(4096);
    EXPECT_TRUE(std::ranges::all_of(fresh.bytes(), [](std::uint8_t b) { return b == 0; }));
    const std::uint8_t src[3] = {1, 2, 3};
    EXPECT_TRUE(std::ranges::equal(PageBuffer::copy_of(src).bytes(), src));
}

TEST(BlockPool, BuffersMoveBetweenThreads) {
    // Buffers made on one thread and released on others, as readers do.
    std::vector<PageBuffer> made;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 200; ++i) made.push_back(PageBuffer::zeroed(i % 2 ? 4096 : 8192));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            std::vector<PageBuffer> share(made.begin() + t * 50, made.begin() + (t + 1) * 50);
            threads.emplace_back([share = std::move(share)]() mutable {
                for (int i = 0; i < 50; ++i) {
                    PageBuffer own = PageBuffer::copy_of(share[static_cast<std::size_t>(i)].bytes());
                    EXPECT_EQ(own.bytes()[0], 0);
                }
                share.clear();
            });
        }
        made.clear();
        for (auto& t : threads) t.join();
    }
}

}  // namespace
}  // namespace tarvek::engine
