#pragma once

// Read-only view of a branch node. Layout (all integers little-endian), with
// n = num_keys >= 1 and n + 1 children:
//
//   0              u8    2 (NODE_BRANCH)
//   1              u8    never written
//   2              u16   num_keys n
//   4              4 bytes never written
//   8 + 16i        u128  checksum of child i (low half first), i = 0..n
//   8 + 16(n+1) + 8i u64 packed page number of child i
//   32 + 24n + 4i  u32   end offset of key i (variable-width keys only)
//   then           key 0 .. key n-1, back to back
//
// Child i holds the keys k with key(i-1) < k <= key(i); child n the keys
// above key(n-1): a key equal to a separator goes left. Every offset read
// from the page is checked against the page first; a damaged branch met here
// is a fatal assertion, never a read outside the page.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/vocabulary/page_number.hpp"
#include "engine/vocabulary/types.hpp"
#include "engine/vocabulary/xxh3.hpp"

namespace tarvek::engine {

// The checksum recorded for every node the running write transaction wrote or
// edited, until checksum finalisation replaces it.
inline constexpr PageChecksum CHECKSUM_PENDING{999, 0};

inline constexpr std::string_view MALFORMED_BRANCH_TEXT = "malformed branch page: offset outside the page";

// Byte positions of the parts of a branch of n keys.
constexpr std::size_t branch_checksum_offset(std::size_t i) noexcept { return 8 + 16 * i; }
constexpr std::size_t branch_child_offset(std::size_t n, std::size_t i) noexcept { return 8 + 16 * (n + 1) + 8 * i; }
constexpr std::size_t branch_key_offsets_start(std::size_t n) noexcept { return 32 + 24 * n; }
constexpr std::size_t branch_keys_start(std::size_t n, const FixedWidth& key_width) noexcept {
    return 32 + 24 * n + (key_width ? 0 : 4 * n);
}

struct ChildRef {
    std::size_t index;
    PageNumber page;
};

class BranchReader {
public:
    // A page shorter than the 4-byte node header is fatal.
    BranchReader(Bytes page, FixedWidth fixed_key_width);

    std::size_t num_keys() const noexcept { return num_keys_; }
    Bytes page() const noexcept { return page_; }
    FixedWidth fixed_key_width() const noexcept { return key_width_; }

    // Separator i; none when i >= num_keys.
    std::optional<Bytes> key_at(std::size_t i) const;
    // Child i; none when i > num_keys.
    std::optional<PageNumber> child_page(std::size_t i) const;
    // The stored checksum of child i (i <= num_keys).
    PageChecksum child_checksum(std::size_t i) const;

    // The child whose subtree holds `key` in the key order `compare`.
    ChildRef child_for_key(Bytes key, KeyCompare compare) const;
    std::size_t child_index_for_key(Bytes key, KeyCompare compare) const;
    // The same in the order of `type`, searching the separators in place for
    // the orders KeyOrder names.
    ChildRef child_for_key(Bytes key, const KeyType& type) const;
    std::size_t child_index_for_key(Bytes key, const KeyType& type) const;

private:
    std::size_t load_checked(std::size_t at, std::size_t width) const;

    Bytes page_;
    FixedWidth key_width_;
    std::size_t num_keys_;
};

}  // namespace tarvek::engine
