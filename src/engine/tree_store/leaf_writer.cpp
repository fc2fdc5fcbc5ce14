/*
 * Lays out B-tree leaf pages: a 4-byte header (kind byte, pair count in bytes 2–3), a key
 * end-offset array unless keys have a fixed width, a value end-offset array unless values do, then
 * all keys and then all values. LeafPageWriter fills one leaf pair by pair. It is told the pair
 * count and total key bytes up front, so values can start right after the key section, and finish
 * checks that both promises were kept. leaf_run, leaf_runs_size and write_leaf_runs instead copy
 * whole ranges of pairs out of existing leaves, section by section, with each end offset rebased
 * to its new position.
 */
#include "engine/tree_store/leaf_writer.hpp"

#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/node_checks.hpp"

namespace tarvek::engine {

LeafPageWriter::LeafPageWriter(std::span<std::uint8_t> page, FixedWidth fixed_key_width,
                               FixedWidth fixed_value_width, std::size_t num_pairs,
                               std::size_t provisioned_key_bytes)
    : page_(page),
      key_width_(fixed_key_width),
      value_width_(fixed_value_width),
      num_pairs_(num_pairs),
      provisioned_key_bytes_(provisioned_key_bytes),
      data_start_(leaf_data_start(num_pairs, fixed_key_width, fixed_value_width)) {
    // Only the header is checked here; append checks each pair's bytes against the page size.
    fatal_unless(page.size() >= 4, "leaf page shorter than its 4-byte header");
    page_[0] = NODE_LEAF;
    store_u16(page_.data() + 2, checked_u16(num_pairs));
    // Keys grow from the start of the data section and values from just past the provisioned key
    // bytes. Example: 2 pairs with variable keys and values give data_start 4 + 8 + 8 = 20; with 3
    // provisioned key bytes, values start at 23.
    key_end_ = data_start_;
    value_end_ = data_start_ + provisioned_key_bytes_;
}

void LeafPageWriter::append(Bytes key, Bytes value) {
    if (key_width_) assert_width(*key_width_, key.size());
    if (value_width_) assert_width(*value_width_, value.size());
    fatal_unless(written_ < num_pairs_, "leaf writer: more pairs than provisioned");
    const std::size_t key_start = key_end_;
    key_end_ += key.size();
    // The key section may not grow past the provisioned bytes, or keys would overwrite values
    // already written there.
    fatal_unless(key_end_ - data_start_ <= provisioned_key_bytes_,
                 "assertion failed: written_key_len <= self.provisioned_key_bytes");
    const std::size_t value_start = value_end_;
    value_end_ += value.size();
    // Values lie past the offset arrays and the whole key section, so this one check also keeps
    // this pair's key bytes and offset slots inside the page.
    fatal_unless(value_end_ <= page_.size(), "leaf writer: pair does not fit the page");
    // Offsets are absolute end positions in the page, not lengths: continuing the example, keys
    // "ab" then "c" store 22 and 23.
    if (!key_width_) store_u32(page_.data() + 4 + 4 * written_, checked_u32(key_end_));
    if (!value_width_) {
        // The value offset array follows the key offset array, which takes 4 bytes per pair only
        // when keys are variable-width.
        const std::size_t at = 4 + (key_width_ ? 0 : 4 * num_pairs_) + 4 * written_;
        store_u32(page_.data() + at, checked_u32(value_end_));
    }
    if (!key.empty()) std::memcpy(page_.data() + key_start, key.data(), key.size());
    if (!value.empty()) std::memcpy(page_.data() + value_start, value.data(), value.size());
    ++written_;
}

void LeafPageWriter::finish() const {
    // A writer abandoned midway by an exception would fail both checks below.
    if (std::uncaught_exceptions() > 0) return;
    assert_equal(written_, num_pairs_);
    // Fewer key bytes than provisioned would leave the values not starting where the last key
    // ends.
    assert_equal(data_start_ + provisioned_key_bytes_, key_end_);
}

}  // namespace tarvek::engine

namespace tarvek::engine {

LeafRun leaf_run(const LeafReader& leaf, std::size_t begin, std::size_t end) {
    // An empty run reads no entry, so its begin is not range-checked against the leaf.
    if (begin == end) return LeafRun{&leaf, begin, end, {0, 0}, {0, 0}};
    fatal_unless(begin < end && end <= leaf.num_pairs(), "leaf pair range out of range");
    // The keys and values of a run are contiguous, so the first pair's starts and the last pair's
    // ends bound each section; the pairs in between are not read here.
    const std::optional<EntryRanges> first = leaf.entry_ranges(begin);
    const std::optional<EntryRanges> last = leaf.entry_ranges(end - 1);
    fatal_unless(first.has_value() && last.has_value() && first->key.start <= last->key.end &&
                     first->value.start <= last->value.end,
                 MALFORMED_LEAF_TEXT);
    return LeafRun{&leaf, begin, end, {first->key.start, last->key.end}, {first->value.start, last->value.end}};
}

std::size_t leaf_runs_size(std::span<const LeafRun> runs) noexcept {
    std::size_t n = 0;
    std::size_t keys = 0;
    std::size_t values = 0;
    for (const LeafRun& run : runs) {
        n += run.num_pairs();
        keys += run.keys.size();
        values += run.values.size();
    }
    // With no runs the result is the bare 4-byte header, whatever the widths.
    if (runs.empty()) return leaf_size(0, 0, 0, 0, 0);
    const LeafReader& leaf = *runs.front().leaf;
    // Widths come from the first run's leaf; write_leaf_runs likewise uses them for every run.
    return leaf_size(n, keys, values, leaf.fixed_key_width(), leaf.fixed_value_width());
}

namespace {

// Copies the end offsets of pairs [run.begin, run.end) from the array at
// `from` (indexed by source pair) to the array at `to` (indexed from the
// run's first pair), rebased from `section` to `start`. Every offset must lie
// in `section` and none may run backwards: the check a pair-by-pair copy
// makes on each entry.
void copy_end_offsets(const std::uint8_t* from, std::uint8_t* to, const LeafRun& run, ByteRange section,
                      std::size_t start) {
    // previous starts at the section's start, so the first end offset can't precede it either.
    std::size_t previous = section.start;
    for (std::size_t j = run.begin; j < run.end; ++j) {
        const std::size_t end = load_u32(from + 4 * j);
        fatal_unless(end >= previous && end <= section.end, MALFORMED_LEAF_TEXT);
        previous = end;
        // Example: a section {30, 40} rebased to start 50 turns an end offset of 35 into 55.
        store_u32(to + 4 * (j - run.begin), checked_u32(end - section.start + start));
    }
}

}  // namespace

void write_leaf_runs(std::span<std::uint8_t> page, std::span<const LeafRun> runs) {
    fatal_unless(!runs.empty(), "leaf writer: no pairs to copy");
    const FixedWidth kw = runs.front().leaf->fixed_key_width();
    const FixedWidth vw = runs.front().leaf->fixed_value_width();
    std::size_t n = 0;
    std::size_t key_bytes = 0;
    for (const LeafRun& run : runs) {
        n += run.num_pairs();
        key_bytes += run.keys.size();
    }
    // leaf_runs_size covers the header, offset arrays and every key and value byte, so no write
    // below leaves the page.
    fatal_unless(page.size() >= 4 && leaf_runs_size(runs) <= page.size(), "leaf writer: pair does not fit the page");
    std::uint8_t* out = page.data();
    out[0] = NODE_LEAF;
    store_u16(out + 2, checked_u16(n));
    // Where the value end-offset array starts in the new leaf: past n key offsets when keys are
    // variable-width.
    const std::size_t value_offsets = 4 + (kw ? 0 : 4 * n);
    std::size_t key_at = leaf_data_start(n, kw, vw);
    // All keys of all runs come first, so values start after the total key bytes, as
    // LeafPageWriter provisions them.
    std::size_t value_at = key_at + key_bytes;
    std::size_t pair = 0;  // index in the new leaf of the run's first pair
    for (const LeafRun& run : runs) {
        // An empty run has ranges {0, 0} and nothing to copy; skipping it leaves its leaf unread.
        if (run.num_pairs() == 0) continue;
        const LeafReader& leaf = *run.leaf;
        const std::uint8_t* in = leaf.page().data();
        // The offset arrays lie before the data section, which must lie in the page.
        fatal_unless(leaf_data_start(leaf.num_pairs(), kw, vw) <= leaf.page().size(), MALFORMED_LEAF_TEXT);
        // Source key offsets are indexed by the source leaf's own pair numbers; the destination
        // slots start at this run's position in the new leaf.
        if (!kw) copy_end_offsets(in + 4, out + 4 + 4 * pair, run, run.keys, key_at);
        if (!vw) {
            // The source's own pair count sizes its key offset array, so its value offsets start
            // past that.
            const std::size_t from = 4 + (kw ? 0 : 4 * leaf.num_pairs());
            copy_end_offsets(in + from, out + value_offsets + 4 * pair, run, run.values, value_at);
        }
        if (run.keys.size() != 0) std::memcpy(out + key_at, in + run.keys.start, run.keys.size());
        if (run.values.size() != 0) std::memcpy(out + value_at, in + run.values.start, run.values.size());
        // The cursors advance by whole sections, so the next run lands right after this one.
        key_at += run.keys.size();
        value_at += run.values.size();
        pair += run.num_pairs();
    }
}

}  // namespace tarvek::engine
