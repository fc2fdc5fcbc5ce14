#pragma once

// In-place edits of a leaf that the running write transaction wrote itself.
// After every edit the bytes [0, T') of the run are exactly those of a leaf
// built from scratch from the resulting pairs (byte 1 is never touched). The
// bytes from T' to the end of the run are not part of the node: a removal
// leaves stale bytes there.

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/vocabulary/types.hpp"

namespace tarvek::engine {

class LeafEditor {
public:
    // The run must not be empty and byte 0 must be NODE_LEAF (fatal otherwise).
    LeafEditor(std::span<std::uint8_t> page, FixedWidth fixed_key_width, FixedWidth fixed_value_width);

    // Inserts (key, value) as pair i, 0 <= i <= n. The run must have room for
    // the pair and its offset entries (fatal otherwise).
    void insert(std::size_t i, Bytes key, Bytes value);

    // Removes pair i. Requires i < n and n > 1: the last pair of a leaf is
    // never removed in place.
    void remove(std::size_t i);

    // Replaces the value of pair i; the grown leaf must fit the run.
    void replace_value(std::size_t i, Bytes value);

private:
    std::span<std::uint8_t> page_;
    FixedWidth key_width_;
    FixedWidth value_width_;
};

// Whether the value of pair i can become `new_length` bytes long in place:
// L - T >= new_length - old_length, a missing pair counting as length 0.
// An empty leaf is fatal.
bool leaf_value_fits_in_place(Bytes page, FixedWidth fixed_key_width, FixedWidth fixed_value_width,
                              std::size_t i, std::size_t new_length);

}  // namespace tarvek::engine
