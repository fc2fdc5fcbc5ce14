#pragma once

// Node checksums: XXH3-128 (seed 0) over exactly the bytes a node uses, [0, T)
// of a leaf and [0, end of the last key) of a branch, whatever the run size.
// Unlike the readers these routines trust nothing in the page: damage is
// reported as StorageError::Corrupted naming the page.

#include <expected>

#include "engine/page_store/page_buffer.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/page_number.hpp"
#include "engine/vocabulary/types.hpp"
#include "engine/vocabulary/xxh3.hpp"

namespace tarvek::engine {

std::expected<PageChecksum, StorageError> leaf_checksum_of(Bytes page, PageNumber page_number,
                                                           FixedWidth fixed_key_width,
                                                           FixedWidth fixed_value_width);
std::expected<PageChecksum, StorageError> branch_checksum_of(Bytes page, PageNumber page_number,
                                                             FixedWidth fixed_key_width);

inline std::expected<PageChecksum, StorageError> leaf_checksum(const Page& page, FixedWidth fixed_key_width,
                                                               FixedWidth fixed_value_width) {
    return leaf_checksum_of(page.memory(), page.page_number, fixed_key_width, fixed_value_width);
}
inline std::expected<PageChecksum, StorageError> leaf_checksum_writable(const WritablePage& page,
                                                                        FixedWidth fixed_key_width,
                                                                        FixedWidth fixed_value_width) {
    return leaf_checksum_of(page.memory(), page.page_number(), fixed_key_width, fixed_value_width);
}
inline std::expected<PageChecksum, StorageError> branch_checksum(const Page& page, FixedWidth fixed_key_width) {
    return branch_checksum_of(page.memory(), page.page_number, fixed_key_width);
}
inline std::expected<PageChecksum, StorageError> branch_checksum_writable(const WritablePage& page,
                                                                          FixedWidth fixed_key_width) {
    return branch_checksum_of(page.memory(), page.page_number(), fixed_key_width);
}

}  // namespace tarvek::engine
