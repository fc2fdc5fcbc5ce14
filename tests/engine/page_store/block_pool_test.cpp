#include "engine/page_store/block_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "engine/page_store/page_buffer.hpp"

namespace tarvek::engine {
namespace {

TEST(BlockPool, ReusesBlocksOfPooledSizesUpToItsBound) {
    BlockPool pool;
    constexpr std::size_t kHeader = 64;
    // A released 4 KiB block comes back for the next 4 KiB request, aligned.
    void* a = pool.take(kHeader, 4096);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % BlockPool::ALIGNMENT, 0u);
    pool.give(a, kHeader, 4096);
    EXPECT_EQ(pool.idle_blocks(4096), 1u);
    EXPECT_EQ(pool.take(kHeader, 4096), a);
    EXPECT_EQ(pool.idle_blocks(4096), 0u);
    pool.give(a, kHeader, 4096);

    // Other sizes neither share the class nor get pooled.
    for (std::size_t odd : {std::size_t{320}, std::size_t{4095}, std::size_t{1} << 17}) {
        SCOPED_TRACE(odd);
        void* b = pool.take(kHeader, odd);
        pool.give(b, kHeader, odd);
        EXPECT_EQ(pool.idle_blocks(odd), 0u);
    }
    EXPECT_EQ(pool.idle_blocks(4096), 1u);

    // A burst of releases keeps only the bounded number of idle blocks.
    constexpr std::size_t kLen = std::size_t{1} << BlockPool::MAX_SHIFT;
    const std::size_t bound = BlockPool::IDLE_BYTES_PER_CLASS / kLen;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < bound + 5; ++i) blocks.push_back(pool.take(kHeader, kLen));
    for (void* b : blocks) pool.give(b, kHeader, kLen);
    EXPECT_EQ(pool.idle_blocks(kLen), bound);
    // Empty the pool so the test leaves nothing behind.
    for (std::size_t i = 0; i < bound; ++i)
        ::operator delete (pool.take(kHeader, kLen), std::align_val_t{64});
    ::operator delete (pool.take(kHeader, 4096), std::align_val_t{64});
}

TEST(BlockPool, RecycledBlocksStartClean) {
    // A zeroed buffer on a recycled block must not show the old bytes.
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
