#pragma once

// Builds node images in plain byte vectors for the node-format tests.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "engine/tree_store/leaf_writer.hpp"
#include "engine/vocabulary/types.hpp"
#include "support/expect_fatal.hpp"

namespace tarvek::engine::test {

using Pair = std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline std::vector<std::uint8_t> u64_bytes(std::uint64_t v) {
    std::vector<std::uint8_t> out(8);
    store_u64(out.data(), v);
    return out;
}

// A leaf of `pairs` in a zeroed run of `run` bytes (0: exactly the leaf size).
inline std::vector<std::uint8_t> build_leaf(const std::vector<Pair>& pairs, FixedWidth key_width,
                                            FixedWidth value_width, std::size_t run) {
    std::size_t keys = 0;
    std::size_t values = 0;
    for (const auto& [k, v] : pairs) {
        keys += k.size();
        values += v.size();
    }
    const std::size_t size = leaf_size(pairs.size(), keys, values, key_width, value_width);
    std::vector<std::uint8_t> page(run == 0 ? size : run);
    LeafPageWriter writer(page, key_width, value_width, pairs.size(), keys);
    for (const auto& [k, v] : pairs) writer.append(k, v);
    writer.finish();
    return page;
}

}  // namespace tarvek::engine::test
