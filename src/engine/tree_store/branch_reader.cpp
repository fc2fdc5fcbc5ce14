/*
 * Decodes separators, child page numbers and child checksums from a branch page, and routes a key
 * to the child whose subtree holds it. Every offset read goes through load_checked or an explicit
 * bound first, so a damaged page ends in a fatal assertion. For U64-ordered 8-byte keys, the
 * contiguous separator array goes to search_u64_keys; all other orders use a binary search with
 * the caller's comparator.
 */
#include "engine/tree_store/branch_reader.hpp"

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "engine/tree_store/u64_key_search.hpp"

namespace tarvek::engine {

BranchReader::BranchReader(Bytes page, FixedWidth fixed_key_width) : page_(page), key_width_(fixed_key_width) {
    fatal_unless(page.size() >= 4, "branch page shorter than its 4-byte header");
    num_keys_ = load_u16(page.data() + 2);
}

// Checks that `width` bytes at `at` lie inside the page and returns `at`.
std::size_t BranchReader::load_checked(std::size_t at, std::size_t width) const {
    // The bound is written as a subtraction, so at + width cannot wrap around for a huge offset
    // read from the page.
    fatal_unless(at <= page_.size() && page_.size() - at >= width, MALFORMED_BRANCH_TEXT);
    return at;
}

std::optional<Bytes> BranchReader::key_at(std::size_t i) const {
    if (i >= num_keys_) return std::nullopt;
    const std::size_t keys = branch_keys_start(num_keys_, key_width_);
    std::size_t start;
    std::size_t end;
    if (key_width_) {
        start = keys + i * *key_width_;
        end = start + *key_width_;
    } else {
        const std::size_t offsets = branch_key_offsets_start(num_keys_);
        // Variable-width keys store only end offsets: key i starts where key i-1 ends, and key 0
        // starts right after the offset table. For example, with n = 2, keys start at 32 + 48 + 8
        // = 88.
        start = i == 0 ? keys : load_u32(page_.data() + load_checked(offsets + 4 * (i - 1), 4));
        end = load_u32(page_.data() + load_checked(offsets + 4 * i, 4));
    }
    // Both offsets come from the page, so a start past end, or an end past the page, means damage
    // rather than a short key.
    fatal_unless(start <= end && end <= page_.size(), MALFORMED_BRANCH_TEXT);
    return page_.subspan(start, end - start);
}

std::optional<PageNumber> BranchReader::child_page(std::size_t i) const {
    if (i > num_keys_) return std::nullopt;
    const std::size_t at = load_checked(branch_child_offset(num_keys_, i), 8);
    return PageNumber::from_u64(load_u64(page_.data() + at));
}

PageChecksum BranchReader::child_checksum(std::size_t i) const {
    fatal_unless(i <= num_keys_, "branch child index out of range");
    return PageChecksum::load(page_.data() + load_checked(branch_checksum_offset(i), PAGE_CHECKSUM_SIZE));
}

std::size_t BranchReader::child_index_for_key(Bytes key, KeyCompare compare) const {
    std::size_t lo = 0;
    std::size_t hi = num_keys_;
    while (lo < hi) {
        // The midpoint is computed without lo + hi, so it cannot overflow.
        const std::size_t mid = (lo & hi) + ((lo ^ hi) >> 1);
        const std::optional<Bytes> separator = key_at(mid);
        fatal_unless(separator.has_value(), MALFORMED_BRANCH_TEXT);
        const std::strong_ordering c = compare(key, *separator);
        if (c > 0) {
            lo = mid + 1;
        } else if (c < 0) {
            hi = mid;
        } else {
            // An exact match returns mid, because a key equal to separator mid belongs to child
            // mid, on its left.
            return mid;
        }
    }
    // With no match, lo is the first separator above key, or num_keys when key is above every
    // separator, which selects the last child.
    return lo;
}

ChildRef BranchReader::child_for_key(Bytes key, KeyCompare compare) const {
    const std::size_t index = child_index_for_key(key, compare);
    const std::optional<PageNumber> page = child_page(index);
    fatal_unless(page.has_value(), MALFORMED_BRANCH_TEXT);
    return {index, *page};
}

std::size_t BranchReader::child_index_for_key(Bytes key, const KeyType& type) const {
    // The fast path needs every separator in the page; a damaged branch takes
    // the checked path, which fails on the first separator outside the page.
    if (type.order == KeyOrder::U64 && key_width_ == 8 && num_keys_ > 0) {
        const std::size_t start = branch_keys_start(num_keys_, key_width_);
        // Dividing instead of multiplying num_keys by 8 keeps the bound itself from overflowing.
        if (start <= page_.size() && (page_.size() - start) / 8 >= num_keys_) {
            return search_u64_keys(page_.data() + start, num_keys_, decode_u64(key)).index;
        }
    }
    return child_index_for_key(key, type.compare);
}

ChildRef BranchReader::child_for_key(Bytes key, const KeyType& type) const {
    const std::size_t index = child_index_for_key(key, type);
    const std::optional<PageNumber> page = child_page(index);
    fatal_unless(page.has_value(), MALFORMED_BRANCH_TEXT);
    return {index, *page};
}

}  // namespace tarvek::engine
