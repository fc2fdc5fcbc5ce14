/*
 * PageBuffer is a shared byte buffer: copies share the same bytes and a use count, and a move
 * empties the source. Write access through get_mut is allowed only while the buffer is unique; on
 * a shared buffer it raises a FatalAssertion.
 */
#include "engine/page_store/page_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/fatal.hpp"

namespace tarvek::engine {
namespace {

TEST(PageBuffer, SharesBytesAndGivesWriteAccessOnlyWhenUnique) {
    PageBuffer a = PageBuffer::zeroed(4096);
    EXPECT_EQ(a.size(), 4096u);
    // The bytes are aligned to operator new's default alignment.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u);
    a.get_mut()[0] = 7;
    {
        PageBuffer b = a;
        EXPECT_EQ(a.use_count(), 2u);
        EXPECT_TRUE(b.same_buffer(a));
        EXPECT_EQ(b.bytes()[0], 7);
    }
    EXPECT_TRUE(a.is_unique());
    PageBuffer moved = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(moved.bytes()[0], 7);
    EXPECT_EQ(PageBuffer::zeroed(0).size(), 0u);
}

TEST(PageBufferDeathTest, GetMutOnSharedBufferIsFatal) {
    EXPECT_EXIT(
        {
            try {
                PageBuffer a = PageBuffer::zeroed(16);
                PageBuffer b = a;
                // Two handles share the bytes, so get_mut throws; the child process prints the
                // text and exits with 101 for EXPECT_EXIT to match.
                a.get_mut();
            } catch (const FatalAssertion& f) {
                fprintf(stderr, "%s\n", f.text().c_str());
                _Exit(101);
            }
        },
        testing::ExitedWithCode(101), "shared buffer");
}

}  // namespace
}  // namespace tarvek::engine
