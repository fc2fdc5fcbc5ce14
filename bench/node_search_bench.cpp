// Binary search inside one leaf and one branch, for fixed-width (u64) and
// variable-width (string) keys, on 4 KiB nodes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/branch_writer.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/leaf_writer.hpp"

namespace {

using namespace tarvek;
using namespace tarvek::engine;

// Keys are the odd numbers 1, 3, ..., 2n-1, written as 8 bytes by store_u64. Probes come from
// u64_keys(2n), so the first n probes equal stored keys and the other n lie past the largest key.
// For example, 255 keys hold 1..509, while the 510 probes run up to 1019.
std::vector<std::vector<std::uint8_t>> u64_keys(std::size_t n) {
    std::vector<std::vector<std::uint8_t>> keys;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::uint8_t> k(8);
        store_u64(k.data(), 2 * i + 1);
        keys.push_back(std::move(k));
    }
    return keys;
}

// Each key is "target/" followed by 2i+1 as eight zero-padded digits, which makes 15 bytes. The
// padding makes byte order agree with numeric order. Only the characters are copied, without the
// terminating NUL.
std::vector<std::vector<std::uint8_t>> string_keys(std::size_t n) {
    std::vector<std::vector<std::uint8_t>> keys;
    for (std::size_t i = 0; i < n; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "target/%08zu", 2 * i + 1);
        keys.emplace_back(buf, buf + std::string_view(buf).size());
    }
    return keys;
}

// The writer is told the key count and the total key bytes before any append. Every key gets the
// same 8 zero bytes as its value. The page is a fixed 4096 bytes.
std::vector<std::uint8_t> leaf_of(const std::vector<std::vector<std::uint8_t>>& keys, FixedWidth key_width) {
    std::size_t key_bytes = 0;
    for (const auto& k : keys) key_bytes += k.size();
    const std::uint8_t value[8] = {};
    std::vector<std::uint8_t> page(4096);
    LeafPageWriter writer(page, key_width, 8, keys.size(), key_bytes);
    for (const auto& k : keys) writer.append(k, value);
    writer.finish();
    return page;
}

// The page is sized by branch_size from the same counts. The first child is page 0 and key i leads
// to child i+1, so each key has a distinct child number.
std::vector<std::uint8_t> branch_of(const std::vector<std::vector<std::uint8_t>>& keys, FixedWidth key_width) {
    std::size_t key_bytes = 0;
    for (const auto& k : keys) key_bytes += k.size();
    std::vector<std::uint8_t> page(branch_size(keys.size(), key_bytes, key_width));
    BranchPageWriter writer(page, key_width, keys.size());
    writer.write_first_child(PageNumber{0, 0, 0}, CHECKSUM_PENDING);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        writer.write_nth_key(keys[i], PageNumber{0, static_cast<std::uint32_t>(i + 1), 0}, CHECKSUM_PENDING, i);
    }
    writer.finish();
    return page;
}

// The page is built once, outside the timed loop. Each iteration builds a fresh reader over it and
// does one search. Probes are taken in turn via i++ % size, and DoNotOptimize keeps the result
// from being discarded.
template <bool Leaf>
void run(benchmark::State& state, const std::vector<std::vector<std::uint8_t>>& keys, FixedWidth key_width,
         KeyCompare compare, const std::vector<std::vector<std::uint8_t>>& probes) {
    const std::vector<std::uint8_t> page = Leaf ? leaf_of(keys, key_width) : branch_of(keys, key_width);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& probe = probes[i++ % probes.size()];
        if constexpr (Leaf) {
            benchmark::DoNotOptimize(LeafReader(page, key_width, 8).position(probe, compare));
        } else {
            benchmark::DoNotOptimize(BranchReader(page, key_width).child_for_key(probe, compare));
        }
    }
}

// Each case probes with twice as many keys as it stores, so half the probes hit and half fall past
// the last key.
void BM_LeafSearchU64(benchmark::State& state) {
    run<true>(state, u64_keys(255), 8, &U64::compare, u64_keys(510));
}
void BM_LeafSearchString(benchmark::State& state) {
    run<true>(state, string_keys(140), std::nullopt, &Str::compare, string_keys(280));
}
void BM_BranchSearchU64(benchmark::State& state) {
    run<false>(state, u64_keys(125), 8, &U64::compare, u64_keys(250));
}
void BM_BranchSearchString(benchmark::State& state) {
    run<false>(state, string_keys(90), std::nullopt, &Str::compare, string_keys(180));
}

BENCHMARK(BM_LeafSearchU64);
BENCHMARK(BM_LeafSearchString);
BENCHMARK(BM_BranchSearchU64);
BENCHMARK(BM_BranchSearchString);

}  // namespace
