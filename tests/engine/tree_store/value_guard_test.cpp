/*
 * Checks ValueGuard, which pairs a page holder (owned, writable, read-only or detached) with a
 * byte range and decodes that range as a chosen type. Each built-in type is decoded from one
 * hand-built page, and wrong lengths, invalid UTF-8 and out-of-range offsets are shown to be
 * fatal. A guard carrying a PendingRemoval leaves its leaf untouched until it is destroyed, then
 * deletes just its pair and returns the edited page to the fake write buffer. A detached holder
 * keeps serving the old bytes after its page is freed and rewritten.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/node_assembler.hpp"
#include "engine/tree_store/value_guard.hpp"
#include "fake_allocator.hpp"
#include "node_fixtures.hpp"

namespace tarvek::engine {
namespace {

using test::bytes_of;
using test::FakeAllocator;
using test::u64_bytes;

// Takes the vector by value, so every call made with the same lvalue page gives its guard a
// separate copy.
AnyPage owned(std::vector<std::uint8_t> bytes) { return AnyPage::owned(std::move(bytes)); }

TEST(ValueGuard, DecodesEveryBuiltInType) {
    // The page lays out two 'x' bytes at offsets 0-1, the 8-byte number at 2-9 and 6 bytes of
    // UTF-8 at 10-15, 16 bytes in all.
    std::vector<std::uint8_t> page = bytes_of("xx");
    const std::vector<std::uint8_t> n = u64_bytes(0xFFFFFFFFFFFFFFFEULL);
    page.insert(page.end(), n.begin(), n.end());
    // Six bytes, because \xC3\xA9 is one two-byte UTF-8 sequence.
    const std::vector<std::uint8_t> text = bytes_of("h\xC3\xA9llo");
    page.insert(page.end(), text.begin(), text.end());

    EXPECT_EQ((ValueGuard<U64>(owned(page), 2, 8).value()), 0xFFFFFFFFFFFFFFFEULL);
    // The same 8 bytes read as signed give -2, since every bit is set except the lowest.
    EXPECT_EQ((ValueGuard<I64>(owned(page), 2, 8).value()), -2);
    EXPECT_EQ((ValueGuard<Str>(owned(page), 10, 6).value()), "h\xC3\xA9llo");
    const ValueGuard<ByteStr> bytes_guard(owned(page), 0, 3);
    const Bytes raw = bytes_guard.value();  // a view that lives as long as the guard
    // The third byte is 0xFE, the low byte of the number, which shows u64_bytes writes
    // least-significant first.
    EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.end()), (std::vector<std::uint8_t>{'x', 'x', 0xFE}));
    // Offset 16 is the page's end; a zero-length range there is still accepted.
    EXPECT_EQ((ValueGuard<Unit>(owned(page), 16, 0).value()), std::monostate{});
    EXPECT_TRUE(ValueGuard<ByteStr>(owned({}), 0, 0).value().empty());  // an empty owned holder frees nothing
}

TEST(ValueGuardDeathTest, BadBytesAreFatal) {
    const std::vector<std::uint8_t> page = bytes_of("1234567\xFF");
    // Seven bytes cannot hold a U64.
    EXPECT_FATAL((void)ValueGuard<U64>(owned(page), 0, 7).value(), "8 bytes");
    // Byte 0xFF never occurs in valid UTF-8.
    EXPECT_FATAL((void)ValueGuard<Str>(owned(page), 0, 8).value(), "UTF-8");
    // 4 + 5 = 9 runs past the 8-byte page.
    EXPECT_FATAL((void)ValueGuard<ByteStr>(owned(page), 4, 5).value(), "outside its page");
    // SIZE_MAX + 2 wraps to 1 in size_t, yet the range is still rejected, so the bounds check does
    // not trust the wrapped sum.
    EXPECT_FATAL((void)ValueGuard<ByteStr>(owned(page), SIZE_MAX, 2).value(), "outside its page");
}

// A leaf of three string pairs on a page checked out of a (fake) write buffer.
WritablePage three_pair_leaf(FakeAllocator& mem, PageTracker& tracker) {
    LeafAssembler a(3, std::nullopt, std::nullopt, mem, tracker);
    static const auto k = std::vector{bytes_of("a"), bytes_of("b"), bytes_of("c")};
    static const auto v = std::vector{bytes_of("one"), bytes_of("two"), bytes_of("three")};
    for (int i = 0; i < 3; ++i) a.push(k[i], v[i]);
    // build() is called on an rvalue, consuming the assembler; its result is unwrapped and the
    // page moved out.
    return std::move(std::move(a).build().value());
}

TEST(ValueGuard, PendingRemovalRemovesExactlyItsPairOnRelease) {
    FakeAllocator mem;
    PageTracker tracker;
    WritablePage page = three_pair_leaf(mem, tracker);
    // The byte range of pair 1's value, "two", within the leaf page.
    const ByteRange value = *LeafReader(page.memory(), std::nullopt, std::nullopt).value_range(1);
    {
        // The guard takes over the writable page, and the removal names pair index 1.
        ValueGuard<Str> guard(AnyPage::writable(std::move(page)), value.start, value.size(),
                              PendingRemoval{std::nullopt, 1});
        EXPECT_EQ(guard.value(), "two");
        // Until the release the leaf still holds the pair.
        EXPECT_EQ(LeafReader(guard.raw().page().memory(), std::nullopt, std::nullopt).num_pairs(), 3u);
    }
    const std::optional<PageBuffer> after = mem.written(0);  // the edited page went back to the write buffer
    ASSERT_TRUE(after.has_value());
    const LeafReader r(after->bytes(), std::nullopt, std::nullopt);
    // Three pairs became two, with "c"/"three" shifted to index 1, so only the middle pair went.
    ASSERT_EQ(r.num_pairs(), 2u);
    EXPECT_EQ(as_text(r.entry(0)->key), "a");
    EXPECT_EQ(as_text(r.entry(1)->key), "c");
    EXPECT_EQ(as_text(r.entry(1)->value), "three");
}

TEST(ValueGuardDeathTest, PendingRemovalNeedsAWritableHolder) {
    const std::vector<std::uint8_t> leaf = test::build_leaf({{bytes_of("a"), bytes_of("1")}, {bytes_of("b"), bytes_of("2")}},
                                                            std::nullopt, std::nullopt, 0);
    // A fresh holder is built for each use because every guard consumes the AnyPage it is given.
    auto read_only = [&] { return AnyPage::read_only(Page{PageNumber{0, 1, 0}, PageBuffer::copy_of(leaf)}); };
    // The temporary guard is built and destroyed within this one expression; a removal on a
    // read-only holder ends in the unreachable-code failure.
    EXPECT_FATAL(ValueGuard<ByteStr>(read_only(), 0, 1, PendingRemoval{std::nullopt, 0}),
                 "internal error: entered unreachable code");
    // While another failure unwinds the release only drops the holder, and
    // the failure in progress is the one reported.
    EXPECT_FATAL(
        {
            ValueGuard<ByteStr> guard(read_only(), 0, 1, PendingRemoval{std::nullopt, 0});
            fatal("the first failure");
        },
        "the first failure");
}

TEST(ValueGuard, DetachedHolderKeepsTheOldBytesAfterThePageIsReused) {
    FakeAllocator mem;
    PageTracker tracker;
    // Held in an optional so the guard can outlive the scope that owns the page.
    std::optional<ValueGuard<Str>> guard;
    std::uint64_t offset;
    {
        WritablePage page = three_pair_leaf(mem, tracker);
        offset = page.offset();
        const ByteRange value = *LeafReader(page.memory(), std::nullopt, std::nullopt).value_range(2);
        // Only the page's buffer goes into the holder; the WritablePage itself is dropped at the
        // end of the block.
        guard.emplace(AnyPage::detached(page.buffer()), value.start, value.size());
    }
    // The page is freed (its write-buffer copy dropped) and the same run is
    // allocated again and rewritten.
    {
        // The cache is edited under the write buffer's mutex.
        auto lock = mem.write_buffer->mutex.lock();
        mem.write_buffer->cache.remove(offset);
        mem.write_buffer->cache.insert(offset, std::nullopt);
    }
    // A new page at the same offset, filled with 0x5A, replaces every byte a shared buffer could
    // have exposed; the guard still reads "three".
    WritablePage reused(mem.write_buffer, offset, PageBuffer::zeroed(4096));
    std::span<std::uint8_t> bytes = reused.memory_mut();
    std::fill(bytes.begin(), bytes.end(), 0x5A);
    EXPECT_EQ(guard->value(), "three");
    guard.reset();
}

}  // namespace
}  // namespace tarvek::engine
