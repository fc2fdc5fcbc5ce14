/*
 * Checksums a leaf or branch by finding where its used bytes end and hashing bytes [0, end) with
 * xxh3_checksum. The end comes from the count in bytes 2..3 and the node's fixed widths, or from
 * the last entry of an offset table read out of the page. Each such read is bounds-checked, and a
 * zero count, an offset past the page or an end past the page becomes a corrupted error that names
 * the page.
 */
#include "engine/tree_store/node_checksum.hpp"

#include <string>

#include "base/bytes.hpp"
#include "engine/tree_store/branch_reader.hpp"

namespace tarvek::engine {
namespace {

std::unexpected<StorageError> damage(std::string_view kind, PageNumber page, std::string_view what) {
    std::string text(kind);
    text += " page ";
    text += page.to_string();
    text += " corrupted. ";
    text += what;
    return std::unexpected(StorageError::corrupted(std::move(text)));
}

// The u32 at `at`, when all four bytes lie inside the page.
std::optional<std::size_t> offset_entry(Bytes page, std::size_t at) {
    // Testing `at > page.size()` first keeps `page.size() - at` from wrapping around.
    if (at > page.size() || page.size() - at < 4) return std::nullopt;
    return load_u32(page.data() + at);
}

}  // namespace

std::expected<PageChecksum, StorageError> leaf_checksum_of(Bytes page, PageNumber page_number,
                                                           FixedWidth fixed_key_width,
                                                           FixedWidth fixed_value_width) {
    // A page shorter than 4 bytes has no count and is read as count zero, so it is reported as
    // damaged.
    const std::size_t n = page.size() >= 4 ? load_u16(page.data() + 2) : 0;
    if (n == 0) return damage("Leaf", page_number, "Number of pairs is zero");
    std::optional<std::size_t> end;
    if (fixed_key_width && fixed_value_width) {
        // Both widths fixed: no offsets to read, e.g. 3 pairs with 8-byte keys and 4-byte values
        // end at 4 + 3 * 12 = 40.
        end = 4 + n * (*fixed_key_width + *fixed_value_width);
    } else if (fixed_value_width) {
        // Fixed values only: the last stored offset is taken as the end of the keys, and the n
        // values of fixed width follow it.
        end = offset_entry(page, 4 + 4 * (n - 1));
        if (end) *end += n * *fixed_value_width;
    } else {
        // The entry read lies past n four-byte entries when keys vary in width, and its value is
        // taken as the end.
        end = offset_entry(page, 4 + (fixed_key_width ? 0 : 4 * n) + 4 * (n - 1));
    }
    if (!end) return damage("Leaf", page_number, "Couldn't find offset for pair " + std::to_string(n - 1));
    if (*end > page.size()) {
        return damage("Leaf", page_number,
                      "Last offset " + std::to_string(*end) + " beyond end of data " + std::to_string(page.size()));
    }
    return xxh3_checksum(page.first(*end));
}

std::expected<PageChecksum, StorageError> branch_checksum_of(Bytes page, PageNumber page_number,
                                                             FixedWidth fixed_key_width) {
    const std::size_t n = page.size() >= 4 ? load_u16(page.data() + 2) : 0;
    if (n == 0) return damage("Branch", page_number, "Number of keys is zero");
    std::optional<std::size_t> end;
    if (fixed_key_width) {
        // No offsets are needed, e.g. 2 keys of width 8 end at 32 + 2 * (24 + 8) = 96.
        end = 32 + n * (24 + *fixed_key_width);
    } else {
        // The last entry of the key offset table, which starts at branch_key_offsets_start(n),
        // gives the end of the last key.
        end = offset_entry(page, branch_key_offsets_start(n) + 4 * (n - 1));
        if (!end) return damage("Branch", page_number, "Can't find offset for key " + std::to_string(n - 1));
    }
    if (*end > page.size()) {
        return damage("Branch", page_number,
                      "Last offset " + std::to_string(*end) + " beyond end of data " + std::to_string(page.size()));
    }
    return xxh3_checksum(page.first(*end));
}

}  // namespace tarvek::engine
