// Random inserts, overwrites and removes against a std::map, emptying the
// tree now and then and filling it again, with the structural,
// committed-bytes and page-accounting checks after every step.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/tree_store/branch_writer.hpp"
#include "tree_harness.hpp"

namespace tarvek::engine::test {
namespace {

// One seeded run: the page size, byte or u64 keys, whether to commit now and then, and whether all
// pairs share one size.
struct RandomCase {
    std::uint32_t page_size;
    bool variable_keys;
    bool commits;
    // Every pair the same size: then no step may leave a node other than the
    // root under a third of the page.
    bool uniform_pairs;
    std::uint64_t seed;
};

// Builds a name like "page512_u64keys_onetxn_mixed". The seed is left out of the name, and PrintTo
// shows it instead.
std::string case_name(const ::testing::TestParamInfo<RandomCase>& info) {
    const RandomCase& c = info.param;
    return "page" + std::to_string(c.page_size) + (c.variable_keys ? "_bytekeys" : "_u64keys") +
           (c.commits ? "_commits" : "_onetxn") + (c.uniform_pairs ? "_uniform" : "_mixed");
}

// Every node but the root holds at least page_size / 3 bytes.
void expect_no_underfull(MemoryPages& pages, const TreeLayout& layout, PageNumber number, bool is_root) {
    auto page = pages.get_page(number, ReadHint::MaybeDirty);
    ASSERT_TRUE(page.has_value());
    // The threshold is a third of the page: 170 bytes for 512-byte pages and 1365 bytes for
    // 4096-byte pages.
    const std::size_t threshold = pages.get_page_size() / 3;
    if (node_kind(page->memory()) == NODE_LEAF) {
        const LeafReader leaf(page->memory(), layout.key_width(), layout.value_width);
        if (!is_root) {
            EXPECT_GE(leaf.total_length(), threshold) << "underfull leaf " << number.to_string();
        }
        return;
    }
    const BranchReader branch(page->memory(), layout.key_width());
    // Key bytes are summed so that branch_size can give the branch's encoded size, which is then
    // compared with the threshold.
    std::size_t key_bytes = 0;
    for (std::size_t i = 0; i < branch.num_keys(); ++i) key_bytes += branch.key_at(i)->size();
    if (!is_root) {
        EXPECT_GE(branch_size(branch.num_keys(), key_bytes, layout.key_width()), threshold)
            << "underfull branch " << number.to_string();
    }
    // A branch has num_keys + 1 children, none of them the root.
    for (std::size_t i = 0; i <= branch.num_keys(); ++i) {
        expect_no_underfull(pages, layout, *branch.child_page(i), false);
    }
}

// Prints only the seed, which is what is needed to replay a failing case.
void PrintTo(const RandomCase& c, std::ostream* out) {
    *out << "seed " << c.seed;
}

class RandomRemove : public ::testing::TestWithParam<RandomCase> {};

TEST_P(RandomRemove, MatchesAMapAfterEveryStep) {
    const RandomCase& c = GetParam();
    SCOPED_TRACE(::testing::Message() << "seed " << c.seed);
    std::mt19937_64 rng(c.seed);
    TreeHarness h(c.page_size, c.variable_keys ? kBytesBytes : kU64Bytes);

    // Fixed keys: each id is multiplied and reduced modulo 100000, giving u64 keys in an order
    // unrelated to id. Byte keys: the decimal id is resized to id % 41 bytes and padded with 'a',
    // 'b' or 'c'. For example, id 45 gives "45aa" and id 7 gives "7bbbbbb". Ids 0 and 41 both give
    // the empty key.
    const auto random_key = [&]() -> ByteVec {
        const std::uint64_t id = rng() % 1000;
        if (!c.variable_keys) return u64_key(id * 2654435761u % 100000);
        std::string key = std::to_string(id);
        key.resize(id % 41, static_cast<char>('a' + id % 3));
        return bytes(key);
    };
    const auto random_value = [&]() -> ByteVec {
        // Uniform values are page_size / 16 bytes: 32 or 256. Otherwise 70% are under 64 bytes,
        // 22% are under a page, and 8% are longer.
        if (c.uniform_pairs) return filled(c.page_size / 16, static_cast<std::uint8_t>(rng()));
        const std::uint64_t pick = rng() % 100;
        std::size_t length;
        if (pick < 70) {
            length = rng() % 64;
        } else if (pick < 92) {
            length = rng() % c.page_size;
        } else {
            length = rng() % (3 * c.page_size + 1);  // up to three pages
        }
        return filled(length, static_cast<std::uint8_t>(rng()));
    };
    const auto some_stored_key = [&]() -> ByteVec {
        auto it = h.model().begin();
        // Picks a random stored pair. The model must not be empty, since its size is the modulus.
        std::advance(it, static_cast<std::ptrdiff_t>(rng() % h.model().size()));
        return it->first;
    };
    const auto check = [&]() {
        h.check();
        // The fill bound is checked only for uniform pairs. With mixed sizes it is not required.
        if (c.uniform_pairs && h.tree().root()) {
            expect_no_underfull(h.pages(), h.layout(), h.tree().root()->root, true);
        }
    };

    constexpr int kSteps = 1300;
    for (int step = 0; step < kSteps; ++step) {
        SCOPED_TRACE(::testing::Message() << "step " << step);
        // Mostly inserts, then (after emptying the tree once) mostly inserts
        // again and finally mostly removes.
        const bool growing = step < 1000;
        const std::uint64_t pick = rng() % 100;
        // An empty model always inserts, so some_stored_key is never called on an empty map.
        if (h.model().empty() || pick < (growing ? 80u : 20u)) {
            h.insert(random_key(), random_value());
        } else if (pick < 95) {
            h.remove(some_stored_key());
        } else {
            h.remove(random_key());  // often absent
        }
        check();
        // Stops at the first failure, so one broken step does not flood the log.
        if (::testing::Test::HasFailure()) return;
        // Commits at steps 96, 193, 290 and every 97 steps after.
        if (c.commits && step % 97 == 96) h.commit();

        // After step 549 the tree is drained one random key at a time, with checks after each
        // removal, and later refilled by the remaining steps.
        if (step == 549) {
            // Empty the tree completely, in random order, then refill it.
            while (!h.model().empty()) {
                h.remove(some_stored_key());
                check();
                if (::testing::Test::HasFailure()) return;
            }
            // Removing the last pair leaves the tree with no root.
            EXPECT_FALSE(h.tree().root().has_value());
            if (c.commits) h.commit();
        }
    }
}

// Two page sizes, each key kind, runs with and without commits, and two uniform-pair runs, each
// with its own seed.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomRemove,
                         ::testing::Values(RandomCase{512, false, false, false, 0xde1e7e01},
                                           RandomCase{512, true, true, false, 0xde1e7e02},
                                           RandomCase{4096, false, true, false, 0xde1e7e03},
                                           RandomCase{4096, true, false, false, 0xde1e7e04},
                                           RandomCase{512, false, true, true, 0xde1e7e05},
                                           RandomCase{4096, false, false, true, 0xde1e7e06}),
                         case_name);

}  // namespace
}  // namespace tarvek::engine::test
