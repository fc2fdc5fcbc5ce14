// Random inserts and overwrites against a std::map, with the structural,
// committed-bytes and page-accounting checks after every step.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "tree_harness.hpp"

namespace tarvek::engine::test {
namespace {

struct RandomCase {
    std::uint32_t page_size;
    bool variable_keys;
    bool commits;
    std::uint64_t seed;
};

std::string case_name(const ::testing::TestParamInfo<RandomCase>& info) {
    const RandomCase& c = info.param;
    return "page" + std::to_string(c.page_size) + (c.variable_keys ? "_bytekeys" : "_u64keys") +
           (c.commits ? "_commits" : "_onetxn");
}

void PrintTo(const RandomCase& c, std::ostream* os) {
    *os << "seed " << c.seed;
}

class RandomInsert : public ::testing::TestWithParam<RandomCase> {};

TEST_P(RandomInsert, MatchesAMapAfterEveryStep) {
    const RandomCase& c = GetParam();
    SCOPED_TRACE(::testing::Message() << "seed " << c.seed);
    std::mt19937_64 rng(c.seed);
    TreeHarness h(c.page_size, c.variable_keys ? kBytesBytes : kU64Bytes);

    const auto random_key = [&]() -> ByteVec {
        const std::uint64_t id = rng() % 500;
        if (!c.variable_keys) return u64_key(id * 2654435761u % 100000);
        // Keys of 0 to 40 bytes, sharing prefixes so that order by length matters.
        std::string key = std::to_string(id);
        key.resize(id % 41, static_cast<char>('a' + id % 3));
        return bytes(key);
    };
    const auto random_value = [&]() -> ByteVec {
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

#if defined(__SANITIZE_ADDRESS__)
    constexpr int kSteps = 500;  // the sanitizer build checks the same paths, more slowly
#else
    constexpr int kSteps = 3000;
#endif
    for (int step = 0; step < kSteps; ++step) {
        SCOPED_TRACE(::testing::Message() << "step " << step);
        h.insert(random_key(), random_value());
        const bool committing = c.commits && step % 67 == 66;
        // Committed bytes are compared every few steps and before each commit;
        // a change to them would persist until then.
        h.check(/*compare_bytes=*/committing || step % 8 == 0);
        if (::testing::Test::HasFailure()) return;
        if (committing) h.commit();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, RandomInsert,
    ::testing::Values(RandomCase{512, false, false, 0x5eed01}, RandomCase{512, false, true, 0x5eed02},
                      RandomCase{512, true, true, 0x5eed03}, RandomCase{4096, false, true, 0x5eed04},
                      RandomCase{4096, true, false, 0x5eed05}, RandomCase{4096, true, true, 0x5eed06}),
    case_name);

}  // namespace
}  // namespace tarvek::engine::test
