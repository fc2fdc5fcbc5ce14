#include "engine/tree_store/node_assembler.hpp"

#include "base/fatal.hpp"
#include "engine/tree_store/branch_writer.hpp"
#include "engine/tree_store/leaf_writer.hpp"
#include "engine/tree_store/node_checks.hpp"

namespace tarvek::engine {

std::size_t leaf_split_count(std::span<const std::size_t> pair_lengths) {
    const std::size_t n = pair_lengths.size();
    fatal_unless(n >= 2, "assertion failed: a leaf split needs two pairs");
    std::size_t total = 0;
    for (std::size_t len : pair_lengths) total += len;
    const std::size_t half = total / 2;
    std::size_t count = 0;
    std::size_t sum = 0;
    while (count < n) {
        sum += pair_lengths[count++];
        if (sum >= half) break;
    }
    return std::min(count, n - 1);
}

LeafAssembler::LeafAssembler(std::size_t capacity, FixedWidth fixed_key_width, FixedWidth fixed_value_width,
                             NodeAllocator& mem, PageTracker& allocated_pages)
    : key_width_(fixed_key_width), value_width_(fixed_value_width), mem_(&mem), allocated_pages_(&allocated_pages) {
    pairs_.reserve(capacity);
}

void LeafAssembler::push(Bytes key, Bytes value) {
    pairs_.push_back({key, value});
    key_bytes_ += key.size();
    value_bytes_ += value.size();
}

void LeafAssembler::push_all_except(const LeafReader& leaf, std::optional<std::size_t> skip) {
    pairs_.reserve(pairs_.size() + leaf.num_pairs());
    for (std::size_t i = 0; i < leaf.num_pairs(); ++i) {
        if (skip == i) continue;
        const std::optional<LeafEntry> entry = leaf.entry(i);
        fatal_unless(entry.has_value(), MALFORMED_LEAF_TEXT);
        push(entry->key, entry->value);
    }
}

std::size_t LeafAssembler::size() const noexcept {
    return leaf_size(pairs_.size(), key_bytes_, value_bytes_, key_width_, value_width_);
}

bool LeafAssembler::needs_split() const { return pairs_.size() >= 2 && size() > mem_->get_page_size(); }

std::expected<WritablePage, StorageError> LeafAssembler::build_range(PageTracker::Locked& tracker,
                                                                     std::size_t begin, std::size_t end) const {
    std::size_t keys = 0;
    std::size_t values = 0;
    for (std::size_t i = begin; i < end; ++i) {
        keys += pairs_[i].key.size();
        values += pairs_[i].value.size();
    }
    std::expected<WritablePage, StorageError> page =
        mem_->allocate(leaf_size(end - begin, keys, values, key_width_, value_width_));
    if (!page) return page;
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
    for (const LeafEntry& p : pairs_) lengths.push_back(p.key.size() + p.value.size());
    const std::size_t c = leaf_split_count(lengths);
    PageTracker::Locked tracker = allocated_pages_->lock();
    std::expected<WritablePage, StorageError> left = build_range(tracker, 0, c);
    if (!left) return std::unexpected(std::move(left.error()));
    // A failed second allocation drops the written left page: its bytes go
    // back to the write buffer, and it stays allocated and recorded for the
    // transaction's commit or abort to deal with.
    std::expected<WritablePage, StorageError> right = build_range(tracker, c, pairs_.size());
    if (!right) return std::unexpected(std::move(right.error()));
    return NodeSplit{std::move(*left), pairs_[c - 1].key, std::move(*right)};
}

BranchAssembler::BranchAssembler(std::size_t capacity, FixedWidth fixed_key_width, NodeAllocator& mem,
                                 PageTracker& allocated_pages)
    : key_width_(fixed_key_width), mem_(&mem), allocated_pages_(&allocated_pages) {
    children_.reserve(capacity);
    keys_.reserve(capacity > 0 ? capacity - 1 : 0);
}

void BranchAssembler::push_child(PageNumber page, PageChecksum checksum) { children_.push_back({page, checksum}); }

void BranchAssembler::push_key(Bytes key) {
    keys_.push_back(key);
    key_bytes_ += key.size();
}

void BranchAssembler::push_all(const BranchReader& branch) {
    const std::size_t n = branch.num_keys();
    for (std::size_t i = 0; i <= n; ++i) push_child(*branch.child_page(i), branch.child_checksum(i));
    for (std::size_t i = 0; i < n; ++i) push_key(*branch.key_at(i));
}

std::size_t BranchAssembler::size() const noexcept { return branch_size(keys_.size(), key_bytes_, key_width_); }

bool BranchAssembler::needs_split() const { return keys_.size() >= 3 && size() > mem_->get_page_size(); }

// Builds a branch of keys [first_key, end_key) and children [first_key, end_key].
std::expected<WritablePage, StorageError> BranchAssembler::build_range(PageTracker::Locked& tracker,
                                                                       std::size_t first_key,
                                                                       std::size_t end_key) const {
    const std::size_t n = end_key - first_key;
    fatal_unless(n > 0, "assertion failed: num_keys > 0");
    std::size_t keys = 0;
    for (std::size_t i = first_key; i < end_key; ++i) keys += keys_[i].size();
    std::expected<WritablePage, StorageError> page = mem_->allocate(branch_size(n, keys, key_width_));
    if (!page) return page;
    tracker.record(page->page_number());
    BranchPageWriter writer(page->memory_mut(), key_width_, n);
    writer.write_first_child(children_[first_key].page, children_[first_key].checksum);
    for (std::size_t i = 0; i < n; ++i) {
        const BranchChild& child = children_[first_key + i + 1];
        writer.write_nth_key(keys_[first_key + i], child.page, child.checksum, i);
    }
    writer.finish();
    return page;
}

std::expected<WritablePage, StorageError> BranchAssembler::build() && {
    assert_equal(children_.size(), keys_.size() + 1);
    PageTracker::Locked tracker = allocated_pages_->lock();
    return build_range(tracker, 0, keys_.size());
}

std::expected<NodeSplit, StorageError> BranchAssembler::build_split() && {
    assert_equal(children_.size(), keys_.size() + 1);
    const std::size_t q = keys_.size();
    fatal_unless(q >= 3, "assertion failed: self.keys.len() >= 3");
    const std::size_t s = q / 2;
    PageTracker::Locked tracker = allocated_pages_->lock();
    std::expected<WritablePage, StorageError> left = build_range(tracker, 0, s);
    if (!left) return std::unexpected(std::move(left.error()));
    std::expected<WritablePage, StorageError> right = build_range(tracker, s + 1, q);
    if (!right) return std::unexpected(std::move(right.error()));
    return NodeSplit{std::move(*left), keys_[s], std::move(*right)};
}

std::pair<std::vector<BranchChild>, std::vector<Bytes>> BranchAssembler::into_parts() && {
    return {std::move(children_), std::move(keys_)};
}

}  // namespace tarvek::engine
