/*
 * Reads a leaf lazily: the constructor reads the pair count and computes the data start D and
 * where the value offset array begins, and every accessor derives offsets on demand. The *_raw
 * helpers give a start or end for key i or value i either by arithmetic on a fixed width or by
 * loading a stored u32 end offset, each start being the previous element's end. checked turns such
 * a pair into a range only if it is ordered and inside the page; public accessors then return none
 * or stop with a fatal error. position binary-searches the keys, with a u64 fast path in the typed
 * overload.
 */
#include "engine/tree_store/leaf_reader.hpp"

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "engine/tree_store/u64_key_search.hpp"

namespace tarvek::engine {

LeafReader::LeafReader(Bytes page, FixedWidth fixed_key_width, FixedWidth fixed_value_width)
    : page_(page), key_width_(fixed_key_width), value_width_(fixed_value_width) {
    num_pairs_ = leaf_pair_count(page);
    data_start_ = leaf_data_start(num_pairs_, key_width_, value_width_);
    // The value offsets follow the key offsets: with variable keys and n = 3 they start at 4 + 12
    // = 16; with fixed keys at 4.
    value_offsets_start_ = 4 + (key_width_ ? 0 : 4 * num_pairs_);
}

std::optional<std::size_t> LeafReader::load_offset(std::size_t at) const noexcept {
    // Testing at > size first keeps size - at from wrapping: on a 4096-byte page at = 4093 leaves
    // 3 bytes, too few for a u32.
    if (at > page_.size() || page_.size() - at < 4) return std::nullopt;
    return load_u32(page_.data() + at);
}

std::optional<std::size_t> LeafReader::key_start_raw(std::size_t i) const noexcept {
    // A fixed key i starts at D + i * width: D = 4, width 8, i = 2 gives 20.
    if (key_width_) return data_start_ + i * *key_width_;
    if (i == 0) return data_start_;
    // Only end offsets are stored, so key i starts at the stored end of key i - 1.
    return load_offset(4 + 4 * (i - 1));
}

std::optional<std::size_t> LeafReader::key_end_raw(std::size_t i) const noexcept {
    if (key_width_) return data_start_ + (i + 1) * *key_width_;
    return load_offset(4 + 4 * i);
}

// Value 0 starts at the key section end K (D when the leaf is empty).
std::optional<std::size_t> LeafReader::value_start_raw(std::size_t i) const noexcept {
    // Value 0 and every fixed-width value are placed from K, the end of the last key: K = 36,
    // width 8, i = 2 gives 52.
    if (i == 0 || value_width_) {
        std::optional<std::size_t> k =
            num_pairs_ == 0 ? std::optional<std::size_t>(data_start_) : key_end_raw(num_pairs_ - 1);
        if (!k || !value_width_) return k;
        return *k + i * *value_width_;
    }
    // A variable value i starts at the stored end of value i - 1.
    return load_offset(value_offsets_start_ + 4 * (i - 1));
}

std::optional<std::size_t> LeafReader::value_end_raw(std::size_t i) const noexcept {
    if (value_width_) {
        std::optional<std::size_t> start = value_start_raw(i);
        if (!start) return start;
        return *start + *value_width_;
    }
    return load_offset(value_offsets_start_ + 4 * i);
}

std::optional<ByteRange> LeafReader::checked(std::optional<std::size_t> start,
                                             std::optional<std::size_t> end) const noexcept {
    // Rejects a reversed range or one past the page; a start before D is not checked here.
    if (!start || !end || *start > *end || *end > page_.size()) return std::nullopt;
    return ByteRange{*start, *end};
}

std::optional<EntryRanges> LeafReader::entry_ranges(std::size_t i) const {
    if (i >= num_pairs_) return std::nullopt;
    const std::optional<ByteRange> key = checked(key_start_raw(i), key_end_raw(i));
    const std::optional<ByteRange> value = checked(value_start_raw(i), value_end_raw(i));
    if (!key || !value) return std::nullopt;
    return EntryRanges{*key, *value};
}

std::optional<LeafEntry> LeafReader::entry(std::size_t i) const {
    const std::optional<EntryRanges> r = entry_ranges(i);
    if (!r) return std::nullopt;
    return LeafEntry{page_.subspan(r->key.start, r->key.size()), page_.subspan(r->value.start, r->value.size())};
}

std::optional<ByteRange> LeafReader::value_range(std::size_t i) const {
    if (i >= num_pairs_) return std::nullopt;
    return checked(value_start_raw(i), value_end_raw(i));
}

LeafEntry LeafReader::last_entry() const {
    fatal_unless(num_pairs_ > 0, "assertion failed: num_pairs > 0");
    const std::optional<LeafEntry> e = entry(num_pairs_ - 1);
    fatal_unless(e.has_value(), MALFORMED_LEAF_TEXT);
    return *e;
}

ByteRange LeafReader::key_range_or_fatal(std::size_t i) const {
    fatal_unless(i < num_pairs_, "leaf pair index out of range");
    const std::optional<ByteRange> key = checked(key_start_raw(i), key_end_raw(i));
    fatal_unless(key.has_value(), MALFORMED_LEAF_TEXT);
    return *key;
}

Bytes LeafReader::key_at(std::size_t i) const {
    const ByteRange r = key_range_or_fatal(i);
    return page_.subspan(r.start, r.size());
}

std::optional<std::size_t> LeafReader::value_start(std::size_t i) const {
    if (num_pairs_ == 0 || i > num_pairs_) return std::nullopt;
    // For i = n this reads the end of the last value, which is T.
    const std::optional<std::size_t> at = i == num_pairs_ ? value_end_raw(i - 1) : value_start_raw(i);
    if (!at || *at > page_.size()) return std::nullopt;
    return at;
}

std::size_t LeafReader::key_section_end() const {
    fatal_unless(num_pairs_ > 0, "assertion failed: num_pairs > 0");
    const std::optional<std::size_t> k = value_start_raw(0);
    // K must lie between D and the page end.
    fatal_unless(k.has_value() && *k >= data_start_ && *k <= page_.size(), MALFORMED_LEAF_TEXT);
    return *k;
}

std::size_t LeafReader::total_length() const {
    fatal_unless(num_pairs_ > 0, "assertion failed: num_pairs > 0");
    const std::optional<std::size_t> t = value_end_raw(num_pairs_ - 1);
    fatal_unless(t.has_value() && *t >= data_start_ && *t <= page_.size(), MALFORMED_LEAF_TEXT);
    return *t;
}

std::size_t LeafReader::keys_length(std::size_t a, std::size_t b) const {
    // An empty range returns 0 before any bounds check or read.
    if (b == 0 || a == b) return 0;
    fatal_unless(a < b && b <= num_pairs_, "leaf pair range out of range");
    // Keys a to b - 1 lie back to back, so one range from the start of key a to the end of key b -
    // 1 covers them: width 8, D = 4, a = 1, b = 3 gives [12, 28), 16 bytes.
    const std::optional<ByteRange> r = checked(key_start_raw(a), key_end_raw(b - 1));
    fatal_unless(r.has_value(), MALFORMED_LEAF_TEXT);
    return r->size();
}

std::size_t LeafReader::pairs_length(std::size_t a, std::size_t b) const {
    if (b == 0 || a == b) return 0;
    const std::size_t keys = keys_length(a, b);
    const std::optional<ByteRange> r = checked(value_start_raw(a), value_end_raw(b - 1));
    fatal_unless(r.has_value(), MALFORMED_LEAF_TEXT);
    return keys + r->size();
}

// On no equal key, lo ends at the insertion index: keys 10, 20, 30 and search 25 give mid 1 (lo =
// 2), then mid 2 (hi = 2), so {2, false}.
LeafPosition LeafReader::position(Bytes key, KeyCompare compare) const {
    std::size_t lo = 0;
    std::size_t hi = num_pairs_;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const std::strong_ordering c = compare(key, key_at(mid));
        if (c > 0) {
            lo = mid + 1;
        } else if (c < 0) {
            hi = mid;
        } else {
            return {mid, true};
        }
    }
    return {lo, false};
}

}  // namespace tarvek::engine

namespace tarvek::engine {

// The last test proves all n 8-byte keys lie inside the page: a 4096-byte page with D = 4 holds at
// most 511.
LeafPosition LeafReader::position(Bytes key, const KeyType& type) const {
    // The fast path needs every key in the page; a damaged leaf takes the
    // checked path, which fails on the first key outside the page.
    if (type.order == KeyOrder::U64 && key_width_ == 8 && num_pairs_ > 0 &&
        data_start_ <= page_.size() && (page_.size() - data_start_) / 8 >= num_pairs_) {
        const U64KeySearch at = search_u64_keys(page_.data() + data_start_, num_pairs_, decode_u64(key));
        return {at.index, at.found};
    }
    return position(key, type.compare);
}

}  // namespace tarvek::engine
