/*
 * Builds a branch in the layout branch_reader.hpp describes. The constructor writes the kind and
 * the key count, and write_first_child fills child 0. Then write_nth_key must be called for n = 0,
 * 1, 2 in order; each call adds separator n and child n + 1, plus the key's end offset for
 * variable-width keys. finish confirms that every key arrived.
 */
#include "engine/tree_store/branch_writer.hpp"

#include <cstring>
#include <exception>

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/node_checks.hpp"

namespace tarvek::engine {

BranchPageWriter::BranchPageWriter(std::span<std::uint8_t> page, FixedWidth fixed_key_width, std::size_t num_keys)
    : page_(page), key_width_(fixed_key_width), num_keys_(num_keys) {
    fatal_unless(num_keys > 0, "assertion failed: num_keys > 0");
    // key_end_ starts at the first key byte and advances by each key's length. It is therefore
    // both where the next key goes and, for variable-width keys, the end offset stored for the key
    // just written.
    key_end_ = branch_keys_start(num_keys, fixed_key_width);
    fatal_unless(page.size() >= key_end_, "branch writer: page too short for the branch");
    page_[0] = NODE_BRANCH;
    store_u16(page_.data() + 2, checked_u16(num_keys));
}

void BranchPageWriter::write_first_child(PageNumber page, PageChecksum checksum) {
    checksum.store(page_.data() + branch_checksum_offset(0));
    store_u64(page_.data() + branch_child_offset(num_keys_, 0), page.to_u64());
}

void BranchPageWriter::write_nth_key(Bytes key, PageNumber page, PageChecksum checksum, std::size_t n) {
    fatal_unless(n < num_keys_, "assertion failed: n < self.num_keys");
    assert_equal(n, written_);
    if (key_width_) assert_width(*key_width_, key.size());
    checksum.store(page_.data() + branch_checksum_offset(n + 1));
    store_u64(page_.data() + branch_child_offset(num_keys_, n + 1), page.to_u64());
    const std::size_t start = key_end_;
    fatal_unless(key.size() <= page_.size() - start, "branch writer: key does not fit the page");
    key_end_ += key.size();
    if (!key_width_) store_u32(page_.data() + branch_key_offsets_start(num_keys_) + 4 * n, checked_u32(key_end_));
    if (!key.empty()) std::memcpy(page_.data() + start, key.data(), key.size());
    ++written_;
}

void BranchPageWriter::finish() const {
    if (std::uncaught_exceptions() > 0) return;
    assert_equal(written_, num_keys_);
}

}  // namespace tarvek::engine
