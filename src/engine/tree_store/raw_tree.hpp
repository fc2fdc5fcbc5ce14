#pragma once

// Untyped views of one stored B-tree, for the code that works on a tree's
// pages rather than its pairs: page walks, checksum verification and
// checksum finalisation. They carry only what reading a node needs (the
// fixed widths) and the page store the pages come from.
//
//   RawTree         a read-only view: every page read uses `read_hint`.
//   RawMutableTree  the view finalisation works on, inside the running write
//                   transaction; it shares the transaction's freed-pages list.

#include <memory>
#include <optional>

#include "engine/page_store/page_buffer.hpp"
#include "engine/tree_store/btree.hpp"
#include "engine/tree_store/tree_pages.hpp"
#include "engine/vocabulary/tree_header.hpp"
#include "engine/vocabulary/types.hpp"

namespace tarvek::engine {

struct RawTree {
    std::optional<TreeHeader> root;
    FixedWidth fixed_key_width;
    FixedWidth fixed_value_width;
    std::shared_ptr<TreePages> mem;
    ReadHint read_hint = ReadHint::MaybeDirty;
};

struct RawMutableTree {
    std::optional<TreeHeader> root;
    FixedWidth fixed_key_width;
    FixedWidth fixed_value_width;
    // Declared before `mem` so that the page store handle is released first.
    std::shared_ptr<FreedPageList> freed_pages;
    std::shared_ptr<TreePages> mem;
};

}  // namespace tarvek::engine
