/*
 * Implements a flat bitmap of 64-bit words and a multi-level bitmap stacked from them, where a set
 * bit marks a position that is unavailable. HierarchicalBitmap keeps one FlatBitmap per level,
 * root first. Its set and clear change the leaf word, then climb only while a word's fullness
 * changes, so each parent bit stays equal to "the child word is all ones". That rule, together
 * with every bit at or beyond a level's length staying set, lets first_clear_bit and
 * all_set_aligned read one word per level. Both types serialize to little-endian records; the
 * hierarchical record adds a level count and each level's end offset, and parsing checks every
 * invariant before returning a bitmap.
 */
#include "engine/page_store/bitmap.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "base/bytes.hpp"
#include "base/fatal.hpp"

namespace tarvek::engine {

namespace {

constexpr std::uint64_t FULL = ~std::uint64_t{0};

// Words needed for x bits: 130 gives 2 + 1 = 3, and 128 gives exactly 2. Computed without x + 63,
// so it cannot overflow for x near the 32-bit limit.
constexpr std::uint32_t div_ceil_64(std::uint32_t x) noexcept {
    return (x >> 6) + ((x & 63) != 0 ? 1 : 0);
}

constexpr std::uint64_t bit_mask(std::uint32_t bit) noexcept {
    // Only the low six bits choose the position, so a global bit index can be passed directly for
    // the bit inside its word.
    return std::uint64_t{1} << (bit & 63);
}

// Mask of the bits at positions >= `from` within one word (from in 0..63).
constexpr std::uint64_t mask_from(std::uint32_t from) noexcept {
    // from = 0 gives every bit; masking with 63 keeps the shift below 64, which would be undefined
    // behaviour.
    return FULL << (from & 63);
}

std::uint32_t checked_u32(std::size_t v) {
    // Offsets in the stored form are u32; a record longer than that stops the process rather than
    // wrapping.
    fatal_unless(v <= std::numeric_limits<std::uint32_t>::max(),
                 "bitmap record offset does not fit in 32 bits");
    return static_cast<std::uint32_t>(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// FlatBitmap

FlatBitmap::FlatBitmap(std::uint32_t len, std::uint32_t capacity)
    : len_(len), words_(div_ceil_64(capacity), FULL) {}

void FlatBitmap::set(std::uint32_t bit) {
    fatal_unless(bit < len_, "assertion failed: bit < self.len");
    // bit >> 6 picks the word, and the low six bits pick the position inside it.
    words_[bit >> 6] |= bit_mask(bit);
}

void FlatBitmap::clear(std::uint32_t bit) {
    if (bit >= len_) [[unlikely]] {
        fatal(std::to_string(bit) + " must be less than " + std::to_string(len_));
    }
    words_[bit >> 6] &= ~bit_mask(bit);
}

std::size_t FlatBitmap::serialized_len() const noexcept {
    // Only the words covering len are stored, not the extra capacity: len 100 gives 4 + 8 * 2 = 20
    // bytes.
    return 4 + 8 * std::size_t{div_ceil_64(len_)};
}

void FlatBitmap::append_to(std::vector<std::uint8_t>& out) const {
    append_le(out, len_);
    const std::uint32_t n = div_ceil_64(len_);
    for (std::uint32_t i = 0; i < n; ++i) {
        // Words past ceil(len / 64) that were reserved by capacity are not written, so a round
        // trip keeps only the stored words.
        append_le(out, words_[i]);
    }
}

std::vector<std::uint8_t> FlatBitmap::to_bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(serialized_len());
    append_to(out);
    return out;
}

std::expected<FlatBitmap, StorageError> FlatBitmap::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) {
        return std::unexpected(StorageError::corrupted("bitmap level record is shorter than 4 bytes"));
    }
    // The word count comes from the record's size and is not compared with len here;
    // HierarchicalBitmap::from_bytes checks that through check_invariants.
    if ((bytes.size() - 4) % 8 != 0) {
        return std::unexpected(StorageError::corrupted("bitmap level record is not a whole number of words"));
    }
    FlatBitmap bitmap;
    bitmap.len_ = load_u32(bytes.data());
    bitmap.words_.resize((bytes.size() - 4) / 8);
    for (std::size_t i = 0; i < bitmap.words_.size(); ++i) {
        bitmap.words_[i] = load_u64(bytes.data() + 4 + 8 * i);
    }
    return bitmap;
}

// ---------------------------------------------------------------------------
// HierarchicalBitmap

HierarchicalBitmap::HierarchicalBitmap(std::uint32_t len, std::uint32_t capacity,
                                       std::uint32_t max_capacity) {
    // Leaf first, then each level above it, until one word covers everything.
    for (;;) {
        levels_.emplace_back(len, capacity);
        // Example: len 100 and capacity 5000 build (100, 5000) with 79 words, then (2, 79) with 2
        // words, then (1, 2) with 1 word, and stop because 2 <= 64.
        if (capacity <= 64) {
            break;
        }
        // A parent has one bit per child word, so both the length and the capacity shrink by 64,
        // rounding up.
        len = div_ceil_64(len);
        capacity = div_ceil_64(capacity);
    }
    // Built leaf first, then flipped so that levels_.front() is the root and levels_.back() is the
    // leaf, the order every other method assumes.
    std::reverse(levels_.begin(), levels_.end());

    // Reserve the height that a bitmap of max_capacity bits needs.
    std::size_t height = 1;
    // max_capacity 5000 becomes 79 and then 2, giving height 3; up to 64 bits need one level, and
    // up to 4096 need two.
    while (max_capacity > 64) {
        max_capacity = div_ceil_64(max_capacity);
        ++height;
    }
    while (levels_.size() < height) {
        // Each added root has one bit per word of the level below it. Its bits are all set,
        // matching the all-ones words beneath, so the parent rule holds from the start.
        const std::uint32_t root_len = div_ceil_64(levels_.front().len_);
        levels_.insert(levels_.begin(), FlatBitmap(root_len, root_len));
    }
}

const FlatBitmap& HierarchicalBitmap::get_level(std::uint32_t i) const {
    fatal_unless(i < levels_.size(), "assertion failed: i < self.get_height()");
    return levels_[i];
}

void HierarchicalBitmap::set(std::uint32_t bit) {
    FlatBitmap& leaf = levels_.back();
    fatal_unless(bit < leaf.len_, "assertion failed: bit < self.len");
    std::uint64_t& word = leaf.words_[bit >> 6];
    const std::uint64_t before = word;
    word |= bit_mask(bit);
    // Only a word that just became full changes its parent's bit; a parent
    // whose word just became full changes the grandparent's, and so on.
    if (word != FULL || before == FULL) {
        return;
    }
    // level runs from the level just above the leaf down to the root at index 0. Each shift by 6
    // turns a child word index into the parent's bit index.
    for (std::size_t level = levels_.size() - 1; level-- > 0;) {
        bit >>= 6;
        FlatBitmap& flat = levels_[level];
        fatal_unless(bit < flat.len_, "assertion failed: bit < self.len");
        std::uint64_t& parent = flat.words_[bit >> 6];
        parent |= bit_mask(bit);
        // A parent word that is still not full leaves its own parent bit clear, so nothing higher
        // changes.
        if (parent != FULL) {
            return;
        }
    }
}

void HierarchicalBitmap::clear(std::uint32_t bit) {
    FlatBitmap& leaf = levels_.back();
    if (bit >= leaf.len_) [[unlikely]] {
        fatal(std::to_string(bit) + " must be less than " + std::to_string(leaf.len_));
    }
    std::uint64_t& word = leaf.words_[bit >> 6];
    const std::uint64_t before = word;
    word &= ~bit_mask(bit);
    // A word that was not full already has every ancestor bit clear.
    if (before != FULL) {
        return;
    }
    // Climbing stops at the first parent word that was not full before, because only a full word
    // had its bit set one level up.
    for (std::size_t level = levels_.size() - 1; level-- > 0;) {
        bit >>= 6;
        FlatBitmap& flat = levels_[level];
        if (bit >= flat.len_) [[unlikely]] {
            fatal(std::to_string(bit) + " must be less than " + std::to_string(flat.len_));
        }
        std::uint64_t& parent = flat.words_[bit >> 6];
        const std::uint64_t parent_before = parent;
        parent &= ~bit_mask(bit);
        if (parent_before != FULL) {
            return;
        }
    }
}

std::optional<std::uint32_t> HierarchicalBitmap::first_clear_bit() const {
    const FlatBitmap& root = levels_.front();
    // A full root word means every leaf word is full, so no clear bit exists.
    if (root.len_ == 0 || root.words_.empty() || root.words_[0] == FULL) {
        return std::nullopt;
    }
    // countr_one counts the trailing set bits, which is the index of the lowest clear bit.
    std::uint32_t c = static_cast<std::uint32_t>(std::countr_one(root.words_[0]));
    for (std::size_t level = 1; level < levels_.size(); ++level) {
        const FlatBitmap& flat = levels_[level];
        fatal_unless(flat.len_ != 0 && c < flat.words_.size() && flat.words_[c] != FULL,
                     "bitmap invariant broken: a clear bit above a full word");
        // Example: root word 0b0111 gives c = 3; if word 3 of the next level has its low 8 bits
        // set, c becomes 3 * 64 + 8 = 200. Because bits beyond len stay set, the result never
        // lands past the length.
        c = c * 64 + static_cast<std::uint32_t>(std::countr_one(flat.words_[c]));
    }
    return c;
}

bool HierarchicalBitmap::all_set_aligned(std::uint32_t start, std::uint32_t count) const {
    // The precondition makes the range one aligned block: count 8 at start 24 fits inside one
    // word, and count 4096 at start 8192 covers exactly 64 whole leaf words.
    fatal_unless(std::has_single_bit(count) && start % count == 0 &&
                     std::uint64_t{start} + count <= levels_.back().len_,
                 "assertion failed: aligned range within the bitmap");
    // A run of whole words is full exactly when the matching parent bits are
    // set, so climb until the range fits in one word.
    std::size_t level = levels_.size() - 1;
    while (count > 64) {
        fatal_unless(level > 0, "bitmap invariant broken: range wider than the root");
        // Example: start 4096 and count 4096 become start 64 and count 64 one level up; leaf words
        // 64..127 map to parent bits 64..127, which is exactly parent word 1.
        start >>= 6;
        count >>= 6;
        --level;
    }
    // count == 64 takes every bit and avoids the undefined 1 << 64; otherwise start 24 with count
    // 8 gives 0xFF << 24.
    const std::uint64_t mask = count == 64 ? FULL : ((std::uint64_t{1} << count) - 1) << (start & 63);
    return (levels_[level].words_[start >> 6] & mask) == mask;
}

void HierarchicalBitmap::resize(std::uint32_t new_len) {
    // Runs from the leaf to the root; each level's new length is the ceiling over 64 of the one
    // below, so a leaf of 5000 asks for 79 and then 2.
    for (std::size_t level = levels_.size(); level-- > 0;) {
        FlatBitmap& flat = levels_[level];
        const std::uint32_t words = div_ceil_64(new_len);
        if (flat.words_.size() < words) {
            // Added words are all ones, so new child words are full and agree with the new parent
            // bits set below.
            flat.words_.resize(words, FULL);
        }
        const std::uint32_t old = flat.len_;
        flat.len_ = new_len;
        // Bits beyond the old length are set already; setting them again keeps
        // the bitmap correct even if a caller broke that rule.
        for (std::uint32_t bit = old; bit < new_len;) {
            const std::uint32_t word = bit >> 6;
            // Example: old 70 and new_len 100 give word 1 and word_end 100, and a mask of bits
            // 6..35, which are positions 70..99.
            const std::uint32_t word_end = std::min<std::uint64_t>(std::uint64_t{word + 1} * 64, new_len);
            std::uint64_t mask = mask_from(bit);
            // Only a last, partial word needs its upper bits trimmed; a word filled to its end
            // keeps mask_from(bit) as it is.
            if (word_end < std::uint64_t{word + 1} * 64) {
                mask &= ~mask_from(word_end);
            }
            flat.words_[word] |= mask;
            bit = word_end;
        }
        new_len = div_ceil_64(new_len);
    }
    // A grow past the height fixed at construction leaves a root longer than 64 bits, which stops
    // the process here.
    fatal_unless(levels_.front().len_ <= 64, "assertion failed: self.get_level(0).len() <= 64");
}

std::size_t HierarchicalBitmap::serialized_len() const noexcept {
    // The header is the u32 level count plus one u32 end offset per level.
    std::size_t total = 4 + 4 * levels_.size();
    for (const FlatBitmap& level : levels_) {
        total += level.serialized_len();
    }
    return total;
}

void HierarchicalBitmap::append_to(std::vector<std::uint8_t>& out) const {
    const std::size_t start = out.size();
    append_le(out, checked_u32(levels_.size()));
    // Ends are measured from the start of this bitmap's own record, not from the start of out; the
    // first level of a three-level bitmap begins at 4 + 12 = 16.
    std::size_t end = 4 + 4 * levels_.size();
    for (const FlatBitmap& level : levels_) {
        end += level.serialized_len();
        append_le(out, checked_u32(end));
    }
    fatal_unless(out.size() - start == 4 + 4 * levels_.size(),
                 "assertion failed: bitmap offsets end where the levels begin");
    for (const FlatBitmap& level : levels_) {
        level.append_to(out);
    }
}

std::vector<std::uint8_t> HierarchicalBitmap::to_bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(serialized_len());
    append_to(out);
    return out;
}

std::expected<HierarchicalBitmap, StorageError> HierarchicalBitmap::from_bytes(
    std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) {
        return std::unexpected(StorageError::corrupted("bitmap record is shorter than its height"));
    }
    const std::uint32_t height = load_u32(bytes.data());
    // Computed in 64 bits, so a huge stored height cannot overflow the header size.
    const std::uint64_t levels_start = 4 + 4 * std::uint64_t{height};
    if (height == 0) {
        return std::unexpected(StorageError::corrupted("bitmap record has no levels"));
    }
    if (levels_start > bytes.size()) {
        return std::unexpected(StorageError::corrupted("bitmap record is shorter than its level offsets"));
    }
    HierarchicalBitmap bitmap;
    bitmap.levels_.reserve(height);
    std::uint64_t start = levels_start;
    for (std::uint32_t i = 0; i < height; ++i) {
        // Level i spans from the previous end to its own end, and the first level starts right
        // after the offsets. Equal offsets give an empty slice, which FlatBitmap::from_bytes
        // rejects as shorter than 4 bytes.
        const std::uint64_t end = load_u32(bytes.data() + 4 + 4 * std::size_t{i});
        if (end < start || end > bytes.size()) {
            return std::unexpected(
                StorageError::corrupted("bitmap level offsets are out of order or beyond the record"));
        }
        auto level = FlatBitmap::from_bytes(bytes.subspan(start, end - start));
        if (!level) {
            return std::unexpected(std::move(level.error()));
        }
        bitmap.levels_.push_back(std::move(*level));
        start = end;
    }
    // A record is returned only after it passes every structural check, so later lookups never
    // read past a level's words.
    if (auto checked = bitmap.check_invariants(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return bitmap;
}

std::expected<void, StorageError> HierarchicalBitmap::check_invariants() const {
    // front() exists because from_bytes rejects a height of zero before calling this.
    if (levels_.front().len_ > 64) {
        return std::unexpected(StorageError::corrupted("bitmap root is longer than 64 bits"));
    }
    for (std::size_t k = 0; k < levels_.size(); ++k) {
        const FlatBitmap& level = levels_[k];
        const std::uint32_t needed = div_ceil_64(level.len_);
        if (level.words_.size() < needed) {
            return std::unexpected(
                StorageError::corrupted("bitmap level holds fewer words than its length needs"));
        }
        // Level k must have one bit per word of level k + 1: a leaf of 100 bits needs a parent of
        // exactly 2.
        if (k + 1 < levels_.size() && level.len_ != div_ceil_64(levels_[k + 1].len_)) {
            return std::unexpected(
                StorageError::corrupted("bitmap level length does not match the level below"));
        }
        for (std::size_t w = 0; w < level.words_.size(); ++w) {
            // beyond is the part of word w at positions >= len: the whole word when it lies past
            // len, none when it ends before len, otherwise the upper part. len 100 and w 1 give
            // bits 36..63, which are positions 100..127. Words held past the length must be all
            // ones too.
            const std::uint64_t beyond = std::uint64_t{level.len_} <= w * 64         ? FULL
                                         : std::uint64_t{level.len_} >= (w + 1) * 64 ? 0
                                                                                     : mask_from(level.len_);
            if ((level.words_[w] & beyond) != beyond) {
                return std::unexpected(StorageError::corrupted("bitmap has a clear bit beyond its length"));
            }
        }
        if (k > 0) {
            const FlatBitmap& parent = levels_[k - 1];
            // parent.len_ equals ceil(level.len_ / 64), and this level's word count was checked
            // above, so words_[j] is in range.
            for (std::uint32_t j = 0; j < parent.len_; ++j) {
                const bool full = level.words_[j] == FULL;
                const bool marked = (parent.words_[j >> 6] & bit_mask(j)) != 0;
                if (full != marked) {
                    return std::unexpected(
                        StorageError::corrupted("bitmap level does not match the level below"));
                }
            }
        }
    }
    return {};
}

}  // namespace tarvek::engine
