#pragma once

// Fills a freshly allocated page run with a leaf, pair by pair, in the layout
// described in leaf_reader.hpp.

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/vocabulary/types.hpp"

namespace tarvek::engine {

// The byte size of a leaf of n pairs with the given key and value totals.
constexpr std::size_t leaf_size(std::size_t n, std::size_t key_bytes, std::size_t value_bytes,
                                const FixedWidth& key_width, const FixedWidth& value_width) noexcept {
    return 4 + (key_width ? 0 : 4 * n) + (value_width ? 0 : 4 * n) + key_bytes + value_bytes;
}

class LeafPageWriter {
public:
    // Writes the node header. The page must hold at least the 4 header bytes;
    // more than 65535 pairs is fatal. `provisioned_key_bytes` is the sum of the
    // key lengths to come: values are written after that many key bytes.
    LeafPageWriter(std::span<std::uint8_t> page, FixedWidth fixed_key_width, FixedWidth fixed_value_width,
                   std::size_t num_pairs, std::size_t provisioned_key_bytes);

    void append(Bytes key, Bytes value);

    // Checks that every pair was written and that the keys filled exactly the
    // provisioned space. Skipped while another failure unwinds.
    void finish() const;

private:
    std::span<std::uint8_t> page_;
    FixedWidth key_width_;
    FixedWidth value_width_;
    std::size_t num_pairs_;
    std::size_t provisioned_key_bytes_;
    std::size_t written_ = 0;
    std::size_t data_start_;
    std::size_t key_end_;
    std::size_t value_end_;
};

}  // namespace tarvek::engine
