#pragma once

// Read-only view of a leaf node. Layout (all integers little-endian):
//
//   0      u8   1 (NODE_LEAF)
//   1      u8   never written
//   2      u16  num_pairs n
//   4      u32 x n  key end offsets      (variable-width keys only)
//   ...    u32 x n  value end offsets    (variable-width values only)
//   D      key 0 .. key n-1, back to back
//   K      value 0 .. value n-1, back to back, ending at T (total_length)
//
// Offsets count from the start of the page. Nothing is decoded up front:
// every accessor computes its offsets on demand and returns slices of the
// page. Every offset read from the page is checked against the page before
// it is used, so a damaged page can never make the reader leave it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "engine/vocabulary/file_format.hpp"
#include "engine/vocabulary/types.hpp"

namespace tarvek::engine {

// Fatal text for a leaf whose offsets point outside its page or run backwards.
inline constexpr std::string_view MALFORMED_LEAF_TEXT = "malformed leaf page: offset outside the page";

struct LeafEntry {
    Bytes key;
    Bytes value;
};

struct ByteRange {
    std::size_t start;
    std::size_t end;
    std::size_t size() const noexcept { return end - start; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct EntryRanges {
    ByteRange key;
    ByteRange value;
};

// Where a key would go in a leaf: its index, and whether the pair there holds
// an equal key.
struct LeafPosition {
    std::size_t index;
    bool found;
};

class LeafReader {
public:
    // A page shorter than the 4-byte node header is fatal.
    LeafReader(Bytes page, FixedWidth fixed_key_width, FixedWidth fixed_value_width);

    std::size_t num_pairs() const noexcept { return num_pairs_; }
    Bytes page() const noexcept { return page_; }
    FixedWidth fixed_key_width() const noexcept { return key_width_; }
    FixedWidth fixed_value_width() const noexcept { return value_width_; }

    // Pair i, or none when i >= num_pairs or an offset lies outside the page.
    std::optional<LeafEntry> entry(std::size_t i) const;
    std::optional<EntryRanges> entry_ranges(std::size_t i) const;
    std::optional<ByteRange> value_range(std::size_t i) const;

    // The last pair; an empty leaf is fatal.
    LeafEntry last_entry() const;
    // Key i; i >= num_pairs is fatal.
    Bytes key_at(std::size_t i) const;

    // Start of value i; for i = num_pairs the end of the last value. None when
    // i > num_pairs or the leaf is empty.
    std::optional<std::size_t> value_start(std::size_t i) const;

    // End of the key section (K) and of the node (T); fatal on an empty leaf.
    std::size_t key_section_end() const;
    std::size_t total_length() const;

    // Key bytes, and key plus value bytes, of pairs [a, b).
    std::size_t keys_length(std::size_t a, std::size_t b) const;
    std::size_t pairs_length(std::size_t a, std::size_t b) const;

    // Binary search for `key` in the key order `compare`.
    LeafPosition position(Bytes key, KeyCompare compare) const;
    // The same search in the order of `type`, run on the key bytes in place
    // for the orders KeyOrder names.
    LeafPosition position(Bytes key, const KeyType& type) const;

private:
    std::optional<std::size_t> load_offset(std::size_t at) const noexcept;
    std::optional<std::size_t> key_start_raw(std::size_t i) const noexcept;
    std::optional<std::size_t> key_end_raw(std::size_t i) const noexcept;
    std::optional<std::size_t> value_start_raw(std::size_t i) const noexcept;
    std::optional<std::size_t> value_end_raw(std::size_t i) const noexcept;
    std::optional<ByteRange> checked(std::optional<std::size_t> start,
                                     std::optional<std::size_t> end) const noexcept;
    ByteRange key_range_or_fatal(std::size_t i) const;

    Bytes page_;
    FixedWidth key_width_;
    FixedWidth value_width_;
    std::size_t num_pairs_;
    std::size_t data_start_;
    std::size_t value_offsets_start_;
};

// The start of the data section of a leaf of n pairs.
constexpr std::size_t leaf_data_start(std::size_t n, const FixedWidth& key_width,
                                      const FixedWidth& value_width) noexcept {
    return 4 + (key_width ? 0 : 4 * n) + (value_width ? 0 : 4 * n);
}

// The pair count in a leaf's header; a page shorter than the header is fatal.
inline std::size_t leaf_pair_count(Bytes page) {
    fatal_unless(page.size() >= 4, "leaf page shorter than its 4-byte header");
    return load_u16(page.data() + 2);
}

}  // namespace tarvek::engine
