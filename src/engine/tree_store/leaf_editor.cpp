#include "engine/tree_store/leaf_editor.hpp"

#include <cstring>

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/node_checks.hpp"

namespace tarvek::engine {
namespace {

// The section boundaries of a leaf, read once before an edit.
struct LeafLayout {
    std::size_t n;
    std::size_t value_offsets;  // start of the value offset array
    std::size_t data;           // D
    std::size_t keys_end;       // K
    std::size_t total;          // T
};

LeafLayout layout_of(const LeafReader& r) {
    const std::size_t n = r.num_pairs();
    const std::size_t d = leaf_data_start(n, r.fixed_key_width(), r.fixed_value_width());
    if (n == 0) return {0, 4, d, d, d};
    return {n, 4 + (r.fixed_key_width() ? 0 : 4 * n), d, r.key_section_end(), r.total_length()};
}

constexpr std::string_view LEAF_EDIT_DOES_NOT_FIT = "assertion failed: edited leaf fits its page";

void move_bytes(std::uint8_t* base, std::size_t from, std::size_t to, std::size_t len) {
    if (len != 0 && from != to) std::memmove(base + to, base + from, len);
}

void add_to_offset(std::uint8_t* at, std::ptrdiff_t delta) {
    store_u32(at, checked_u32(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(load_u32(at)) + delta)));
}

// Moves the end offsets [from, to) of the array at `offsets` right by `delta`.
void grow_offsets(std::uint8_t* offsets, std::size_t from, std::size_t to, std::size_t delta) {
    for (std::size_t j = from; j < to; ++j) {
        std::uint8_t* at = offsets + 4 * j;
        store_u32(at, checked_u32(load_u32(at) + delta));
    }
}

// Writes the n - 1 end offsets left of an array of n at `from` without entry
// i to `to` (at most `from`): entries before i less `before`, the ones after
// it less `after`. An offset below its shift belongs to a damaged leaf.
void shrink_offsets_around(const std::uint8_t* from, std::uint8_t* to, std::size_t i, std::size_t n,
                           std::size_t before, std::size_t after) {
    for (std::size_t j = 0; j < i; ++j) {
        const std::uint32_t end = load_u32(from + 4 * j);
        fatal_unless(end >= before, MALFORMED_LEAF_TEXT);
        store_u32(to + 4 * j, static_cast<std::uint32_t>(end - before));
    }
    for (std::size_t j = i; j + 1 < n; ++j) {
        const std::uint32_t end = load_u32(from + 4 * (j + 1));
        fatal_unless(end >= after, MALFORMED_LEAF_TEXT);
        store_u32(to + 4 * j, static_cast<std::uint32_t>(end - after));
    }
}

}  // namespace

LeafEditor::LeafEditor(std::span<std::uint8_t> page, FixedWidth fixed_key_width, FixedWidth fixed_value_width)
    : page_(page), key_width_(fixed_key_width), value_width_(fixed_value_width) {
    fatal_unless(!page.empty(), "assertion failed: !page.is_empty()");
    assert_equal(page[0], NODE_LEAF);
}

void LeafEditor::insert(std::size_t i, Bytes key, Bytes value) {
    if (key_width_) assert_width(*key_width_, key.size());
    if (value_width_) assert_width(*value_width_, value.size());
    const LeafReader reader(page_, key_width_, value_width_);
    const LeafLayout old = layout_of(reader);
    fatal_unless(i <= old.n, "assertion failed: i <= num_pairs");
    fatal_unless(old.n < 0xFFFF, "leaf already holds the most pairs a node can count");
    const bool kv = !key_width_;
    const bool vv = !value_width_;
    const std::size_t key_off_growth = kv ? 4 : 0;
    const std::size_t value_off_growth = vv ? 4 : 0;
    const std::size_t grow_o = key_off_growth + value_off_growth;
    const std::size_t a = key.size();
    const std::size_t b = value.size();
    const std::size_t room = page_.size() - old.total;
    fatal_unless(a <= room && b <= room - a && grow_o <= room - a - b, LEAF_EDIT_DOES_NOT_FIT);

    // Old positions of pair i's key and value (the section ends for i = n).
    std::size_t key_i = old.keys_end;
    std::size_t value_i = old.total;
    if (i < old.n) {
        const std::optional<EntryRanges> at = reader.entry_ranges(i);
        fatal_unless(at.has_value(), MALFORMED_LEAF_TEXT);
        key_i = at->key.start;
        value_i = at->value.start;
    }

    // Every section moves right by a shift that never shrinks from left to
    // right, so moving the rightmost first never overwrites unmoved bytes.
    std::uint8_t* p = page_.data();
    move_bytes(p, value_i, value_i + grow_o + a + b, old.total - value_i);
    move_bytes(p, key_i, key_i + grow_o + a, value_i - key_i);
    move_bytes(p, old.data, old.data + grow_o, key_i - old.data);
    if (vv) {
        const std::size_t vo = old.value_offsets;
        move_bytes(p, vo + 4 * i, vo + key_off_growth + 4 * (i + 1), 4 * (old.n - i));
        move_bytes(p, vo, vo + key_off_growth, 4 * i);
    }
    if (kv) move_bytes(p, 4 + 4 * i, 4 + 4 * (i + 1), 4 * (old.n - i));

    // Ends before pair i move by the offset growth (and, for values, the new
    // key); ends after it by the new pair as well.
    const std::size_t n = old.n + 1;
    const std::size_t value_offsets = 4 + 4 * n * (kv ? 1 : 0);
    if (kv) {
        grow_offsets(p + 4, 0, i, grow_o);
        grow_offsets(p + 4, i + 1, n, grow_o + a);
    }
    if (vv) {
        grow_offsets(p + value_offsets, 0, i, grow_o + a);
        grow_offsets(p + value_offsets, i + 1, n, grow_o + a + b);
    }
    const std::size_t new_key = key_i + grow_o;
    const std::size_t new_value = value_i + grow_o + a;
    if (kv) store_u32(p + 4 + 4 * i, checked_u32(new_key + a));
    if (vv) store_u32(p + value_offsets + 4 * i, checked_u32(new_value + b));
    if (a != 0) std::memcpy(p + new_key, key.data(), a);
    if (b != 0) std::memcpy(p + new_value, value.data(), b);
    store_u16(p + 2, checked_u16(n));
}

void LeafEditor::remove(std::size_t i) {
    const LeafReader reader(page_, key_width_, value_width_);
    const std::size_t n = reader.num_pairs();
    fatal_unless(i < n, "assertion failed: i < num_pairs");
    fatal_unless(n > 1, "assertion failed: num_pairs > 1");
    const std::size_t data = leaf_data_start(n, key_width_, value_width_);
    const std::size_t total = reader.total_length();
    const std::optional<EntryRanges> r = reader.entry_ranges(i);
    fatal_unless(r.has_value() && data <= r->key.start && r->key.end <= r->value.start && r->value.end <= total,
                 MALFORMED_LEAF_TEXT);
    const bool kv = !key_width_;
    const bool vv = !value_width_;
    const std::size_t key_off_shrink = kv ? 4 : 0;
    const std::size_t shrink_o = key_off_shrink + (vv ? 4 : 0);
    const std::size_t a = r->key.size();
    const std::size_t b = r->value.size();

    // The offset arrays first: each loses entry i and every end moves left by
    // what now goes before it. New entry j comes from old entry j or j + 1 at
    // the same or a higher address, so one pass from left to right reads
    // every old entry before it is overwritten.
    std::uint8_t* p = page_.data();
    if (kv) shrink_offsets_around(p + 4, p + 4, i, n, shrink_o, shrink_o + a);
    if (vv) {
        const std::size_t from = 4 + 4 * n * (kv ? 1 : 0);
        shrink_offsets_around(p + from, p + from - key_off_shrink, i, n, shrink_o + a, shrink_o + a + b);
    }
    // Then the data, which moves left by shifts that never shrink from left
    // to right, so moving the leftmost first is safe. Nothing at or past the
    // new end is written: the bytes there stay as they were.
    move_bytes(p, data, data - shrink_o, r->key.start - data);
    move_bytes(p, r->key.end, r->key.end - shrink_o - a, r->value.start - r->key.end);
    move_bytes(p, r->value.end, r->value.end - shrink_o - a - b, total - r->value.end);
    store_u16(p + 2, checked_u16(n - 1));
}

void LeafEditor::replace_value(std::size_t i, Bytes value) {
    if (value_width_) assert_width(*value_width_, value.size());
    const LeafReader reader(page_, key_width_, value_width_);
    const LeafLayout old = layout_of(reader);
    fatal_unless(i < old.n, "assertion failed: i < num_pairs");
    const std::optional<ByteRange> r = reader.value_range(i);
    fatal_unless(r.has_value(), MALFORMED_LEAF_TEXT);
    const auto delta = static_cast<std::ptrdiff_t>(value.size()) - static_cast<std::ptrdiff_t>(r->size());
    fatal_unless(static_cast<std::ptrdiff_t>(old.total) + delta <= static_cast<std::ptrdiff_t>(page_.size()),
                 LEAF_EDIT_DOES_NOT_FIT);
    std::uint8_t* p = page_.data();
    move_bytes(p, r->end, static_cast<std::size_t>(static_cast<std::ptrdiff_t>(r->end) + delta), old.total - r->end);
    if (!value.empty()) std::memcpy(p + r->start, value.data(), value.size());
    if (!value_width_ && delta != 0) {
        for (std::size_t j = i; j < old.n; ++j) add_to_offset(p + old.value_offsets + 4 * j, delta);
    }
}

bool leaf_value_fits_in_place(Bytes page, FixedWidth fixed_key_width, FixedWidth fixed_value_width,
                              std::size_t i, std::size_t new_length) {
    const LeafReader reader(page, fixed_key_width, fixed_value_width);
    const std::size_t total = reader.total_length();  // fatal on an empty leaf
    const std::optional<ByteRange> old = reader.value_range(i);
    const auto old_length = static_cast<std::int64_t>(old ? old->size() : 0);
    const auto room = static_cast<std::int64_t>(page.size()) - static_cast<std::int64_t>(total);
    return room >= static_cast<std::int64_t>(new_length) - old_length;
}

}  // namespace tarvek::engine
