/*
 * Builds new B-tree nodes from pairs, children and keys gathered in memory, and splits a node in
 * two when it outgrows a page. LeafAssembler and BranchAssembler collect entries through push
 * calls and are then consumed by build or build_split. Those allocate pages from the
 * NodeAllocator, record each page number in the shared PageTracker under its lock, and write the
 * bytes through the page writers. BranchSplice describes an existing branch with a range of its
 * children and keys replaced. It either writes that branch straight into a page, copying the
 * untouched parts as blocks, or pushes its entries into a BranchAssembler when the result must be
 * split.
 */
#include "engine/tree_store/node_assembler.hpp"

#include <cstring>

#include "base/bytes.hpp"

#include "base/fatal.hpp"
#include "engine/tree_store/branch_writer.hpp"
#include "engine/tree_store/leaf_writer.hpp"
#include "engine/tree_store/node_checks.hpp"

namespace tarvek::engine {

// Picks how many leading pairs go to the left half of a split: the fewest whose lengths reach half
// the total. Example: lengths [10, 10, 10, 10] give half 20 and a count of 2; [100, 1, 1] gives 1.
std::size_t leaf_split_count(std::span<const std::size_t> pair_lengths) {
    const std::size_t n = pair_lengths.size();
    fatal_unless(n >= 2, "assertion failed: a leaf split needs two pairs");
    std::size_t total = 0;
    for (std::size_t len : pair_lengths) total += len;
    // With all lengths zero, half is 0 and the first pair already reaches it, giving a count of 1.
    const std::size_t half = total / 2;
    std::size_t count = 0;
    std::size_t sum = 0;
    while (count < n) {
        sum += pair_lengths[count++];
        if (sum >= half) break;
    }
    // The cap keeps at least one pair on the right: [1, 1, 100] reaches half only with all three
    // pairs and returns 2.
    return std::min(count, n - 1);
}

LeafAssembler::LeafAssembler(std::size_t capacity, FixedWidth fixed_key_width, FixedWidth fixed_value_width,
                             NodeAllocator& mem, PageTracker& allocated_pages)
    : key_width_(fixed_key_width), value_width_(fixed_value_width), mem_(&mem), allocated_pages_(&allocated_pages) {
    pairs_.reserve(capacity);
}

void LeafAssembler::push(Bytes key, Bytes value) {
    pairs_.push_back({key, value});
    // The running byte totals let size answer without rescanning the pairs.
    key_bytes_ += key.size();
    value_bytes_ += value.size();
}

void LeafAssembler::push_all_except(const LeafReader& leaf, std::optional<std::size_t> skip) {
    pairs_.reserve(pairs_.size() + leaf.num_pairs());
    for (std::size_t i = 0; i < leaf.num_pairs(); ++i) {
        // An empty skip compares unequal to every index, so then every pair is pushed.
        if (skip == i) continue;
        const std::optional<LeafEntry> entry = leaf.entry(i);
        fatal_unless(entry.has_value(), MALFORMED_LEAF_TEXT);
        push(entry->key, entry->value);
    }
}

std::size_t LeafAssembler::size() const noexcept {
    return leaf_size(pairs_.size(), key_bytes_, value_bytes_, key_width_, value_width_);
}

// A single pair is never split, even when it is larger than a page; the allocator hands back
// enough pages for any requested size.
bool LeafAssembler::needs_split() const { return pairs_.size() >= 2 && size() > mem_->get_page_size(); }

std::expected<WritablePage, StorageError> LeafAssembler::build_range(PageTracker::Locked& tracker,
                                                                     std::size_t begin, std::size_t end) const {
    // The totals for just this range give the exact size to allocate and the provisioned key bytes
    // the writer checks against.
    std::size_t keys = 0;
    std::size_t values = 0;
    for (std::size_t i = begin; i < end; ++i) {
        keys += pairs_[i].key.size();
        values += pairs_[i].value.size();
    }
    std::expected<WritablePage, StorageError> page =
        mem_->allocate(leaf_size(end - begin, keys, values, key_width_, value_width_));
    if (!page) return page;
    // The page is recorded as soon as it is allocated, before any bytes are written to it.
    tracker.record(page->page_number());
    LeafPageWriter writer(page->memory_mut(), key_width_, value_width_, end - begin, keys);
    for (std::size_t i = begin; i < end; ++i) writer.append(pairs_[i].key, pairs_[i].value);
    writer.finish();
    return page;
}

std::expected<WritablePage, StorageError> LeafAssembler::build() && {
    PageTracker::Locked tracker = allocated_pages_->lock();
    return build_range(tracker, 0, pairs_.size());
}

std::expected<NodeSplit, StorageError> LeafAssembler::build_split() && {
    std::vector<std::size_t> lengths;
    lengths.reserve(pairs_.size());
    // Split weights count key and value bytes only, not offset entries.
    for (const LeafEntry& p : pairs_) lengths.push_back(p.key.size() + p.value.size());
    const std::size_t c = leaf_split_count(lengths);
    // The lock is held across both allocations, so both halves are recorded under one lock.
    PageTracker::Locked tracker = allocated_pages_->lock();
    std::expected<WritablePage, StorageError> left = build_range(tracker, 0, c);
    if (!left) return std::unexpected(std::move(left.error()));
    // A failed second allocation drops the written left page: its bytes go
    // back to the write buffer, and it stays allocated and recorded for the
    // transaction's commit or abort to deal with.
    std::expected<WritablePage, StorageError> right = build_range(tracker, c, pairs_.size());
    if (!right) return std::unexpected(std::move(right.error()));
    // The separator handed up is the last key of the left half.
    return NodeSplit{std::move(*left), pairs_[c - 1].key, std::move(*right)};
}

BranchAssembler::BranchAssembler(std::size_t capacity, FixedWidth fixed_key_width, NodeAllocator& mem,
                                 PageTracker& allocated_pages)
    : key_width_(fixed_key_width), mem_(&mem), allocated_pages_(&allocated_pages) {
    children_.reserve(capacity);
    // A branch with c children holds c - 1 keys; a capacity of zero reserves no keys rather than
    // wrapping below zero.
    keys_.reserve(capacity > 0 ? capacity - 1 : 0);
}

void BranchAssembler::push_child(PageNumber page, PageChecksum checksum) { children_.push_back({page, checksum}); }

void BranchAssembler::push_key(Bytes key) {
    keys_.push_back(key);
    key_bytes_ += key.size();
}

void BranchAssembler::push_all(const BranchReader& branch) {
    const std::size_t n = branch.num_keys();
    // For n keys the branch yields n + 1 children, pushed before the keys into their separate
    // lists.
    for (std::size_t i = 0; i <= n; ++i) push_child(*branch.child_page(i), branch.child_checksum(i));
    for (std::size_t i = 0; i < n; ++i) push_key(*branch.key_at(i));
}

std::size_t BranchAssembler::size() const noexcept { return branch_size(keys_.size(), key_bytes_, key_width_); }

// Three keys is the fewest that can split: the middle key goes up and each side keeps at least
// one.
bool BranchAssembler::needs_split() const { return keys_.size() >= 3 && size() > mem_->get_page_size(); }

// Builds a branch of keys [first_key, end_key) and children [first_key, end_key].
std::expected<WritablePage, StorageError> BranchAssembler::build_range(PageTracker::Locked& tracker,
                                                                       std::size_t first_key,
                                                                       std::size_t end_key) const {
    // Example: build_range(t, 2, 4) writes keys 2 and 3 with children 2, 3 and 4.
    const std::size_t n = end_key - first_key;
    fatal_unless(n > 0, "assertion failed: num_keys > 0");
    std::size_t keys = 0;
    for (std::size_t i = first_key; i < end_key; ++i) keys += keys_[i].size();
    std::expected<WritablePage, StorageError> page = mem_->allocate(branch_size(n, keys, key_width_));
    if (!page) return page;
    tracker.record(page->page_number());
    BranchPageWriter writer(page->memory_mut(), key_width_, n);
    // The first child has no key before it; key first_key + i is followed by child first_key + i +
    // 1.
    writer.write_first_child(children_[first_key].page, children_[first_key].checksum);
    for (std::size_t i = 0; i < n; ++i) {
        const BranchChild& child = children_[first_key + i + 1];
        writer.write_nth_key(keys_[first_key + i], child.page, child.checksum, i);
    }
    writer.finish();
    return page;
}

std::expected<WritablePage, StorageError> BranchAssembler::build() && {
    // Every key must sit between two children before a branch can be written.
    assert_equal(children_.size(), keys_.size() + 1);
    PageTracker::Locked tracker = allocated_pages_->lock();
    return build_range(tracker, 0, keys_.size());
}

std::expected<NodeSplit, StorageError> BranchAssembler::build_split() && {
    assert_equal(children_.size(), keys_.size() + 1);
    const std::size_t q = keys_.size();
    fatal_unless(q >= 3, "assertion failed: self.keys.len() >= 3");
    // Example: 5 keys give s = 2, so the left branch holds keys 0–1 and children 0–2, the right
    // holds keys 3–4 and children 3–5, and key 2 is handed up.
    const std::size_t s = q / 2;
    PageTracker::Locked tracker = allocated_pages_->lock();
    std::expected<WritablePage, StorageError> left = build_range(tracker, 0, s);
    if (!left) return std::unexpected(std::move(left.error()));
    std::expected<WritablePage, StorageError> right = build_range(tracker, s + 1, q);
    if (!right) return std::unexpected(std::move(right.error()));
    return NodeSplit{std::move(*left), keys_[s], std::move(*right)};
}

std::pair<std::vector<BranchChild>, std::vector<Bytes>> BranchAssembler::into_parts() && {
    // The children and keys are moved out, leaving the consumed assembler empty of them.
    return {std::move(children_), std::move(keys_)};
}

BranchSplice::BranchSplice(const BranchReader& from, std::size_t lo, std::size_t hi,
                           std::span<const BranchChild> children, std::span<const Bytes> keys)
    : from_(&from), lo_(lo), hi_(hi), children_(children), keys_(keys) {
    // The splice replaces old children lo to hi inclusive and old keys lo to hi - 1 with
    // `children` and `keys`. Example: k = 4, lo = 1, hi = 2 and two new keys give 4 - 1 + 2 = 5
    // keys and six children.
    const std::size_t k = from.num_keys();
    fatal_unless(lo <= hi && hi <= k, "branch child index out of range");
    assert_equal(children.size(), keys.size() + 1);
    num_keys_ = k - (hi - lo) + keys.size();
    std::size_t replaced = 0;
    for (const Bytes key : keys) replaced += key.size();
    // Key bytes are the old key section minus the cut span plus the new keys, measured through
    // key_start so no key is copied.
    key_bytes_ = (key_start(k) - key_start(0)) - (key_start(hi) - key_start(lo)) + replaced;
}

// Byte position in `from` where key i starts; i = k gives the end of the last key, or the start of
// the key section when there are no keys.
std::size_t BranchSplice::key_start(std::size_t i) const {
    const std::size_t k = from_->num_keys();
    if (i == k) {
        if (k == 0) return branch_keys_start(0, from_->fixed_key_width());
        const std::optional<Bytes> last = from_->key_at(k - 1);
        fatal_unless(last.has_value(), MALFORMED_BRANCH_TEXT);
        // The difference from the page start turns the key's view into a page offset.
        return static_cast<std::size_t>(last->data() + last->size() - from_->page().data());
    }
    const std::optional<Bytes> key = from_->key_at(i);
    fatal_unless(key.has_value(), MALFORMED_BRANCH_TEXT);
    return static_cast<std::size_t>(key->data() - from_->page().data());
}

void BranchSplice::write(std::span<std::uint8_t> page) const {
    const std::size_t n = num_keys_;
    const std::size_t k = from_->num_keys();
    const FixedWidth kw = from_->fixed_key_width();
    fatal_unless(n > 0, "assertion failed: num_keys > 0");
    fatal_unless(page.size() >= size(), "branch writer: page too short for the branch");
    const std::uint8_t* in = from_->page().data();
    // The checksum and page arrays lie before the keys; the key section
    // check below (through key_start) keeps every copy inside `from`.
    fatal_unless(branch_keys_start(k, kw) <= from_->page().size(), MALFORMED_BRANCH_TEXT);
    const std::size_t old_keys = key_start(0);
    const std::size_t cut_start = key_start(lo_);
    const std::size_t cut_end = key_start(hi_);
    const std::size_t old_end = key_start(k);
    // Key positions must run in order, so every block copied below has a non-negative length
    // inside the old key section.
    fatal_unless(old_keys <= cut_start && cut_start <= cut_end && cut_end <= old_end, MALFORMED_BRANCH_TEXT);

    std::uint8_t* out = page.data();
    out[0] = NODE_BRANCH;
    store_u16(out + 2, checked_u16(n));
    // Children: [0, lo) as they are, the new ones, then (hi, k].
    const std::size_t tail = k - hi_;
    // Checksum offsets don't depend on the key count, while child page offsets do, so the two
    // arrays are copied separately with the old and new counts.
    std::memcpy(out + branch_checksum_offset(0), in + branch_checksum_offset(0), 16 * lo_);
    std::memcpy(out + branch_child_offset(n, 0), in + branch_child_offset(k, 0), 8 * lo_);
    for (std::size_t c = 0; c < children_.size(); ++c) {
        children_[c].checksum.store(out + branch_checksum_offset(lo_ + c));
        store_u64(out + branch_child_offset(n, lo_ + c), children_[c].page.to_u64());
    }
    const std::size_t after = lo_ + children_.size();
    std::memcpy(out + branch_checksum_offset(after), in + branch_checksum_offset(hi_ + 1), 16 * tail);
    std::memcpy(out + branch_child_offset(n, after), in + branch_child_offset(k, hi_ + 1), 8 * tail);

    // Keys: [0, lo) as they are, the new ones, then [hi, k).
    const std::size_t keys = branch_keys_start(n, kw);
    std::size_t at = keys;
    // The key bytes of [0, lo) move as one block.
    std::memcpy(out + at, in + old_keys, cut_start - old_keys);
    at += cut_start - old_keys;
    const std::size_t new_keys_start = at;
    for (const Bytes key : keys_) {
        if (kw) assert_width(*kw, key.size());
        if (!key.empty()) std::memcpy(out + at, key.data(), key.size());
        at += key.size();
    }
    // The old keys from hi on follow as one block; with fixed-width keys there are no offsets and
    // the branch is complete.
    std::memcpy(out + at, in + cut_end, old_end - cut_end);
    if (kw) return;

    // Variable-width keys: every end offset, rebased to where its key now lies.
    const std::uint8_t* old_offsets = in + branch_key_offsets_start(k);
    std::uint8_t* offsets = out + branch_key_offsets_start(n);
    // previous starts at the old key section, so no offset can point before it.
    std::size_t previous = old_keys;
    // Copies old end offsets first to last - 1 into slots starting at `into`, rebasing each from
    // old position `base` to new position `rebased`, and stops the process if one runs backwards
    // or past the old keys.
    auto copy_offsets = [&](std::size_t first, std::size_t last, std::size_t into, std::size_t base,
                            std::size_t rebased) {
        for (std::size_t i = first; i < last; ++i) {
            const std::size_t end = load_u32(old_offsets + 4 * i);
            fatal_unless(end >= previous && end <= old_end, MALFORMED_BRANCH_TEXT);
            previous = end;
            store_u32(offsets + 4 * (into + i - first), checked_u32(end - base + rebased));
        }
    };
    // Example: old keys start at 100 with lengths 3, 5 and 2, lo = 1, hi = 2, and the new key
    // section starts at 150; key 0 ends at 103 and becomes 153.
    copy_offsets(0, lo_, 0, old_keys, keys);
    std::size_t end = new_keys_start;
    // New keys get end offsets counted from where they were copied: two 2-byte keys end at 155 and
    // 157.
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        end += keys_[i].size();
        store_u32(offsets + 4 * (lo_ + i), checked_u32(end));
    }
    // The check restarts at cut_end because the tail's old offsets continue from there; key 2,
    // ending at 110, becomes 110 - 108 + 157 = 159.
    previous = cut_end;
    copy_offsets(hi_, k, lo_ + keys_.size(), cut_end, end);
}

// Pushes the same children and keys, in the order write lays them out, into an assembler, so a
// splice too large for one page can be split by it.
void BranchSplice::push_into(BranchAssembler& out) const {
    const BranchReader& from = *from_;
    const std::size_t k = from.num_keys();
    auto push_old_child = [&](std::size_t i) {
        const std::optional<PageNumber> page = from.child_page(i);
        fatal_unless(page.has_value(), MALFORMED_BRANCH_TEXT);
        out.push_child(*page, from.child_checksum(i));
    };
    auto push_old_key = [&](std::size_t i) {
        const std::optional<Bytes> key = from.key_at(i);
        fatal_unless(key.has_value(), MALFORMED_BRANCH_TEXT);
        out.push_key(*key);
    };
    for (std::size_t i = 0; i < lo_; ++i) push_old_child(i);
    for (const BranchChild& child : children_) out.push_child(child.page, child.checksum);
    for (std::size_t i = hi_ + 1; i <= k; ++i) push_old_child(i);
    for (std::size_t i = 0; i < lo_; ++i) push_old_key(i);
    for (const Bytes key : keys_) out.push_key(key);
    for (std::size_t i = hi_; i < k; ++i) push_old_key(i);
}

}  // namespace tarvek::engine
