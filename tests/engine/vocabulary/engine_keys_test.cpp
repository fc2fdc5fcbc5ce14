/*
 * Tests the byte codecs for engine keys. The allocator-state key is one kind byte followed by a
 * 4-byte region, and is ordered by kind rank and then by region number.
 * TransactionIdWithPagination is two 8-byte numbers, ordered by transaction and then by page.
 * PageList is a u16 count followed by 8-byte page numbers, and it can be filled in place inside a
 * reserved value. Each ordering is checked pairwise against list position, round trips are
 * checked, and wrong lengths or unknown kinds are shown to be fatal.
 */
#include "engine/vocabulary/engine_keys.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/bytes.hpp"
#include "support/expect_fatal.hpp"

namespace tarvek::engine {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// Always writes 5 bytes, then resizes: a size of 4 drops the last region byte, and a size of 6
// adds a zero byte.
ByteVec state_key(std::uint8_t kind, std::uint32_t region, std::size_t size = 5) {
    ByteVec out(5);
    out[0] = kind;
    store_u32(out.data() + 1, region);
    out.resize(size);
    return out;
}

TEST(AllocatorStateKeyOrder, KindsRankThenRegions) {
    // Ascending: kinds 0-2 (equal to each other), regions by number (not by
    // byte order: 256 after 255), the region tracker, the transaction id.
    const std::vector<ByteVec> ascending = {
        state_key(1, 0),   state_key(3, 0), state_key(3, 255),
        state_key(3, 256), state_key(4, 0), state_key(5, 0),
    };
    // Every ordered pair is compared, with i <=> j as the expected result, so both directions and
    // self-equality are covered.
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            EXPECT_EQ(AllocatorStateKeyCodec::compare(ascending[i], ascending[j]), i <=> j)
                << i << " vs " << j;
        }
    }
    // Kinds 0, 1 and 2 are one variant whatever their length; the region
    // bytes of kinds 4 and 5 take no part.
    EXPECT_EQ(AllocatorStateKeyCodec::compare(state_key(0, 9, 1), state_key(2, 3)),
              std::strong_ordering::equal);
    // Kind 4 keys with regions 9 and 1 compare equal, so the region bytes are ignored.
    EXPECT_EQ(AllocatorStateKeyCodec::compare(state_key(4, 9), state_key(4, 1)), std::strong_ordering::equal);
    EXPECT_EQ(AllocatorStateKeyCodec::compare(state_key(5, 9), state_key(5, 1)), std::strong_ordering::equal);

    // The stored form round-trips through the page manager's key.
    for (const auto& key : {AllocatorStateKey::for_region(7), AllocatorStateKey::region_tracker(),
                            AllocatorStateKey::transaction_id()}) {
        // Each key is encoded and then decoded, and must come back equal.
        const auto bytes = AllocatorStateKeyCodec::to_bytes(key);
        EXPECT_EQ(AllocatorStateKeyCodec::from_bytes(bytes), key);
    }
    // from_bytes reads the region from bytes 1-4 exactly as store_u32 wrote them.
    EXPECT_EQ(AllocatorStateKeyCodec::from_bytes(state_key(3, 0x01020304)).region, 0x01020304u);
}

TEST(AllocatorStateKeyOrderDeathTest, MalformedKeysAreFatal) {
    // An empty key fails before any length check.
    EXPECT_FATAL(AllocatorStateKeyCodec::compare(ByteVec{}, state_key(3, 0)), "allocator-state key is empty");
    // A 4-byte key is one byte short of the required 5.
    EXPECT_FATAL(AllocatorStateKeyCodec::compare(state_key(3, 0, 4), state_key(4, 0)), "must be 5 bytes");
    EXPECT_FATAL(AllocatorStateKeyCodec::from_bytes(state_key(3, 0, 6)), "must be 5 bytes");
    // Kind 6 is neither a known kind nor one of the ignored kinds 0-2.
    EXPECT_FATAL(AllocatorStateKeyCodec::compare(state_key(4, 0), state_key(6, 0)),
                 "internal error: entered unreachable code");
}

TEST(TransactionIdWithPaginationOrder, TransactionThenPage) {
    using T = TransactionIdWithPagination;
    // {1, 1} before {1, 256}: stored least-significant first, 256 would sort before 1 byte by
    // byte, so compare must decode the numbers.
    const std::vector<T> ascending = {{1, 0}, {1, 1}, {1, 256}, {2, 0}, {256, 0}, {UINT64_MAX, UINT64_MAX}};
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        EXPECT_EQ(T::from_bytes(T::to_bytes(ascending[i])), ascending[i]);
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            EXPECT_EQ(T::compare(T::to_bytes(ascending[i]), T::to_bytes(ascending[j])), i <=> j)
                << i << " vs " << j;
        }
    }
    const auto bytes = T::to_bytes({0x0102, 0x0304});
    EXPECT_EQ(load_u64(bytes.data()), 0x0102u);
    // The transaction id fills bytes 0-7 and the page fills bytes 8-15.
    EXPECT_EQ(load_u64(bytes.data() + 8), 0x0304u);
}

TEST(TransactionIdWithPaginationOrderDeathTest, KeysMustBeSixteenBytes) {
    const auto good = TransactionIdWithPagination::to_bytes({1, 2});
    // Only the first 8 bytes, the transaction half.
    const ByteVec short_key(good.begin(), good.begin() + 8);
    ByteVec long_key(good.begin(), good.end());
    long_key.push_back(0);
    EXPECT_FATAL(TransactionIdWithPagination::compare(good, short_key), "must be 16 bytes long, found 8");
    EXPECT_FATAL(TransactionIdWithPagination::compare(long_key, good), "must be 16 bytes long, found 17");
}

TEST(PageList, StoredFormAndInPlaceAppend) {
    const std::vector<PageNumber> pages = {{0, 3, 0}, {1, 5, 2}, {7, 0xFFFFF, 0}};
    const auto exact = PageList::encode(pages);
    // 2 count bytes plus 8 per page: 2 + 24 = 26.
    ASSERT_EQ(exact.size(), 2u + 8 * 3);
    EXPECT_EQ(load_u16(exact.data()), 3);
    // Offset 10 = 2 + 8, the start of the second entry.
    EXPECT_EQ(load_u64(exact.data() + 10), pages[1].to_u64());

    // A reserved value of room for 200 pages, filled in place; the bytes
    // past the count stay zero and the count is a u16, not a u64.
    ByteVec reserved(PageList::value_size(200));
    // value_size(200) = 2 + 8 × 200 = 1602.
    ASSERT_EQ(reserved.size(), 1602u);
    for (const auto& page : pages) PageList::push(reserved, page);
    const PageList list(reserved);
    ASSERT_EQ(list.size(), 3u);
    for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(list.at(i), pages[i]);
    // Past the 26 filled bytes, everything stays zero.
    EXPECT_TRUE(std::all_of(reserved.begin() + 26, reserved.end(), [](auto b) { return b == 0; }));
    // Pushing in place yields the same prefix that encode produces for the same pages.
    EXPECT_EQ(ByteVec(reserved.begin(), reserved.begin() + 26), exact);
}

TEST(PageListDeathTest, ListsTooShortForTheirCountAreFatal) {
    // One byte cannot even hold the u16 count.
    EXPECT_FATAL(PageList(ByteVec{1}), "shorter than its count");
    ByteVec claims_two = PageList::encode(std::vector<PageNumber>{{0, 1, 0}});
    // Byte 0 is the low byte of the count, so the list now claims 2 entries but carries bytes for
    // only 1.
    claims_two[0] = 2;
    EXPECT_FATAL(PageList{claims_two}, "too short for its count");
    ByteVec full(PageList::value_size(1));
    PageList::push(full, PageNumber{0, 1, 0});
    // value_size(1) leaves room for exactly one page, so the second push has nowhere to go.
    EXPECT_FATAL(PageList::push(full, PageNumber{0, 2, 0}), "page list is full");
}

}  // namespace
}  // namespace tarvek::engine
