#pragma once

// Fills a freshly allocated page run with a leaf, pair by pair, in the layout
// described in leaf_reader.hpp.

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/tree_store/leaf_reader.hpp"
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

namespace tarvek::engine {

// Pairs [begin, end) of a leaf, with the byte ranges their keys and their
// values fill, checked against the page once so that the whole run can be
// copied section by section.
struct LeafRun {
    const LeafReader* leaf;
    std::size_t begin;
    std::size_t end;
    ByteRange keys;
    ByteRange values;

    std::size_t num_pairs() const noexcept { return end - begin; }
};

// The run of pairs [begin, end) of `leaf`; an empty range gives an empty run.
// A range past the leaf or offsets outside the page are fatal.
LeafRun leaf_run(const LeafReader& leaf, std::size_t begin, std::size_t end);

// The byte size of one leaf holding the pairs of `runs`.
std::size_t leaf_runs_size(std::span<const LeafRun> runs) noexcept;

// Writes one leaf holding the pairs of `runs`, in order, into `page`: the
// bytes a LeafPageWriter writes for the same pairs appended one by one (byte
// 1 and everything past the leaf stay as they are), copied a section at a
// time. The page must hold leaf_runs_size(runs) bytes (fatal otherwise).
void write_leaf_runs(std::span<std::uint8_t> page, std::span<const LeafRun> runs);

}  // namespace tarvek::engine
