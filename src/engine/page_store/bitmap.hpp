#pragma once

// Free-space bitmaps of the page allocator. A set bit means "not available"
// (allocated, split, known to be full, or beyond the end), a clear bit means
// "available". Both types keep every bit at a position >= len set, in every
// word they hold; the first-clear search relies on it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "engine/vocabulary/error.hpp"

namespace tarvek::engine {

class FlatBitmap {
public:
    // `len` valid bits, ceil(capacity / 64) words, every bit set.
    FlatBitmap(std::uint32_t len, std::uint32_t capacity);

    std::uint32_t len() const noexcept { return len_; }
    std::span<const std::uint64_t> words() const noexcept { return words_; }

    bool get(std::uint32_t bit) const {
        fatal_unless(bit < len_, "assertion failed: bit < self.len");
        return (words_[bit >> 6] & (std::uint64_t{1} << (bit & 63))) != 0;
    }
    void set(std::uint32_t bit);
    void clear(std::uint32_t bit);

    // Stored form: u32 len, then the first ceil(len / 64) words.
    std::size_t serialized_len() const noexcept;
    void append_to(std::vector<std::uint8_t>& out) const;
    std::vector<std::uint8_t> to_bytes() const;
    // Damage is reported with a fixed text.
    static std::expected<FlatBitmap, StorageError> from_bytes(std::span<const std::uint8_t> bytes);

    bool operator==(const FlatBitmap&) const = default;

private:
    friend class HierarchicalBitmap;
    FlatBitmap() = default;

    std::uint32_t len_ = 0;
    std::vector<std::uint64_t> words_;
};

// A stack of FlatBitmap levels, root first. Bit j of level k - 1 is set
// exactly when word j of level k is all ones, so the lowest clear leaf bit is
// found with one word read per level. The height is fixed at construction and
// bounds how far the bitmap can grow: the root never exceeds 64 bits.
class HierarchicalBitmap {
public:
    // Every bit set. `capacity` reserves words up front, `max_capacity`
    // decides the height (and so the largest length a resize may reach).
    HierarchicalBitmap(std::uint32_t len, std::uint32_t capacity, std::uint32_t max_capacity);

    std::uint32_t len() const noexcept { return levels_.back().len_; }
    std::uint32_t get_height() const noexcept { return static_cast<std::uint32_t>(levels_.size()); }
    const FlatBitmap& get_level(std::uint32_t i) const;

    bool get(std::uint32_t bit) const { return levels_.back().get(bit); }
    void set(std::uint32_t bit);
    void clear(std::uint32_t bit);
    std::optional<std::uint32_t> first_clear_bit() const;
    // Whether every bit of [start, start + count) is set, for a power-of-two
    // `count` and a `start` aligned to it. Costs one word read per level.
    bool all_set_aligned(std::uint32_t start, std::uint32_t count) const;
    // New bits are set; a shrink only lowers the length, so the caller must
    // have set the dropped bits first.
    void resize(std::uint32_t new_len);

    std::size_t serialized_len() const noexcept;
    void append_to(std::vector<std::uint8_t>& out) const;
    std::vector<std::uint8_t> to_bytes() const;
    // Refuses records that break the stored form or the bitmap's invariants
    // (which would otherwise make lookups read past the words or hand out
    // bits beyond the length).
    static std::expected<HierarchicalBitmap, StorageError> from_bytes(std::span<const std::uint8_t> bytes);

    bool operator==(const HierarchicalBitmap&) const = default;

private:
    HierarchicalBitmap() = default;
    std::expected<void, StorageError> check_invariants() const;

    std::vector<FlatBitmap> levels_;
};

}  // namespace tarvek::engine
