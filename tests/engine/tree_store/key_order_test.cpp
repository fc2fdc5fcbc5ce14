// Key orders: the searches on u64 keys read the key bytes in place and must
// answer exactly what the search through the compare function answers, and
// fail the same way on damaged pages and bad keys; the text order skips the
// full UTF-8 check for ASCII keys but still refuses invalid text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/branch_writer.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/vocabulary/types.hpp"
#include "node_fixtures.hpp"

namespace tarvek::engine {
namespace {

using test::build_leaf;
using test::u64_bytes;

constexpr KeyType kU64 = key_type_of<U64>();

std::vector<std::uint8_t> build_u64_branch(const std::vector<std::uint64_t>& keys) {
    std::vector<std::uint8_t> page(branch_size(keys.size(), 8 * keys.size(), 8));
    BranchPageWriter writer(page, 8, keys.size());
    writer.write_first_child(PageNumber{0, 100, 0}, PageChecksum{1, 0});
    for (std::size_t i = 0; i < keys.size(); ++i) {
        writer.write_nth_key(u64_bytes(keys[i]), PageNumber{0, static_cast<std::uint32_t>(101 + i), 0},
                             PageChecksum{2, 0}, i);
    }
    writer.finish();
    return page;
}

// Sorted distinct keys spread over the whole range (the high bit included,
// so a signed comparison would misplace them).
std::vector<std::uint64_t> sorted_keys(std::mt19937_64& rng, std::size_t n) {
    std::vector<std::uint64_t> keys;
    while (keys.size() < n) {
        keys.push_back(rng() >> (rng() % 64));
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
    return keys;
}

std::vector<std::uint64_t> probes_for(const std::vector<std::uint64_t>& keys) {
    std::vector<std::uint64_t> probes = {0, 1, ~0ULL, ~0ULL - 1, 1ULL << 63};
    for (const std::uint64_t k : keys) {
        probes.push_back(k);
        probes.push_back(k - 1);
        probes.push_back(k + 1);
    }
    return probes;
}

TEST(U64Search, LeafAndBranchAgreeWithTheCompareFunction) {
    constexpr std::uint64_t kSeed = 0x5eed'0001;
    std::mt19937_64 rng(kSeed);
    for (const std::size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 33u, 200u}) {
        const std::vector<std::uint64_t> keys = sorted_keys(rng, n);
        std::vector<test::Pair> pairs;
        for (const std::uint64_t k : keys) pairs.push_back({u64_bytes(k), u64_bytes(~k)});
        const std::vector<std::uint8_t> leaf_page = build_leaf(pairs, 8, 8, 0);
        const LeafReader leaf(leaf_page, 8, 8);
        for (const std::uint64_t probe : probes_for(keys)) {
            const auto key = u64_bytes(probe);
            const LeafPosition fast = leaf.position(key, kU64);
            const LeafPosition slow = leaf.position(key, &U64::compare);
            EXPECT_EQ(fast.index, slow.index) << "seed " << kSeed << " n " << n << " probe " << probe;
            EXPECT_EQ(fast.found, slow.found) << "seed " << kSeed << " n " << n << " probe " << probe;
        }
        if (n == 0) continue;
        const std::vector<std::uint8_t> branch_page = build_u64_branch(keys);
        const BranchReader branch(branch_page, 8);
        for (const std::uint64_t probe : probes_for(keys)) {
            const auto key = u64_bytes(probe);
            const ChildRef fast = branch.child_for_key(key, kU64);
            const ChildRef slow = branch.child_for_key(key, &U64::compare);
            EXPECT_EQ(fast.index, slow.index) << "seed " << kSeed << " n " << n << " probe " << probe;
            EXPECT_EQ(fast.page, slow.page) << "seed " << kSeed << " n " << n << " probe " << probe;
        }
    }
}

TEST(U64Search, OnlyTheU64CodecGetsTheDirectOrder) {
    EXPECT_EQ(key_type_of<U64>().order, KeyOrder::U64);
    EXPECT_EQ(key_type_of<Str>().order, KeyOrder::Custom);
    EXPECT_EQ(key_type_of<ByteStr>().order, KeyOrder::Custom);
    EXPECT_EQ(key_type_of<Unit>().order, KeyOrder::Custom);
}

TEST(U64SearchDeathTest, DamagedPagesAndBadKeysStayFatal) {
    const std::vector<std::uint8_t> leaf_page = build_leaf({{u64_bytes(5), u64_bytes(6)}}, 8, 8, 0);
    // A pair count whose keys run past the page end.
    std::vector<std::uint8_t> long_leaf = leaf_page;
    store_u16(long_leaf.data() + 2, 900);
    EXPECT_FATAL(LeafReader(long_leaf, 8, 8).position(u64_bytes(7), kU64), "malformed leaf");
    EXPECT_FATAL(LeafReader(leaf_page, 8, 8).position(std::vector<std::uint8_t>(3), kU64),
                 "stored u64 must be 8 bytes long, found 3");
    // An empty leaf compares nothing, so any key answers index 0.
    const std::vector<std::uint8_t> empty_leaf = build_leaf({}, 8, 8, 0);
    EXPECT_EQ(LeafReader(empty_leaf, 8, 8).position(std::vector<std::uint8_t>(3), kU64).index, 0u);

    std::vector<std::uint8_t> long_branch = build_u64_branch({10, 20});
    store_u16(long_branch.data() + 2, 700);
    EXPECT_FATAL(BranchReader(long_branch, 8).child_for_key(u64_bytes(15), kU64), "malformed branch");
    EXPECT_FATAL(BranchReader(build_u64_branch({10}), 8).child_for_key(std::vector<std::uint8_t>(9), kU64),
                 "found 9");
}

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

TEST(StrCompare, OrdersTextByItsBytes) {
    struct Case {
        std::string_view a;
        std::string_view b;
        std::strong_ordering expected;
    };
    const Case cases[] = {
        {"", "", std::strong_ordering::equal},
        {"", "a", std::strong_ordering::less},
        {"abcdefgh", "abcdefgh", std::strong_ordering::equal},
        {"abcdefghi", "abcdefgh", std::strong_ordering::greater},
        {"z", "\xc3\xa9", std::strong_ordering::less},           // ASCII below a two-byte letter
        {"caf\xc3\xa9s", "cafe", std::strong_ordering::greater},  // multi-byte text against ASCII
        {"0123456789\xe2\x82\xac", "0123456789", std::strong_ordering::greater},
    };
    for (const Case& c : cases) EXPECT_EQ(str_compare(text(c.a), text(c.b)), c.expected) << c.a << " vs " << c.b;
}

TEST(StrCompareDeathTest, InvalidTextOnEitherSideIsFatal) {
    // Bad bytes in the eight-byte words and in the tail, on both sides.
    EXPECT_FATAL(str_compare(text("abcdefg\xff"), text("a")), "not valid UTF-8");
    EXPECT_FATAL(str_compare(text("a"), text("abcdefgh\xc3")), "not valid UTF-8");
    EXPECT_FATAL(str_compare(text("\x80"), text("\x80")), "not valid UTF-8");
}

}  // namespace
}  // namespace tarvek::engine
