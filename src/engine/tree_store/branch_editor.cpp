/*
 * Overwrites the page number and checksum of one child of an existing branch in place, leaving its
 * keys and other children as they are. The constructor checks the node kind byte before any edit
 * is made.
 */
#include "engine/tree_store/branch_editor.hpp"

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/node_checks.hpp"

namespace tarvek::engine {

BranchEditor::BranchEditor(std::span<std::uint8_t> page) : page_(page) {
    fatal_unless(!page.empty(), "assertion failed: !page.is_empty()");
    assert_equal(page[0], NODE_BRANCH);
}

void BranchEditor::write_child(std::size_t i, PageNumber page, PageChecksum checksum) {
    fatal_unless(page_.size() >= 4, "branch page shorter than its 4-byte header");
    const std::size_t n = load_u16(page_.data() + 2);
    fatal_unless(i <= n, "branch child index out of range");
    // With n = 2 and i = 1, child_at is 8 + 16·3 + 8 = 64. Only this slot is bounds-checked,
    // because checksum slot i ends at 8 + 16(i+1), which is at or below child_at.
    const std::size_t child_at = branch_child_offset(n, i);
    fatal_unless(child_at + 8 <= page_.size(), MALFORMED_BRANCH_TEXT);
    checksum.store(page_.data() + branch_checksum_offset(i));
    store_u64(page_.data() + child_at, page.to_u64());
}

}  // namespace tarvek::engine
