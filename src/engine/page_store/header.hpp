#pragma once

// The database header: the first 320 bytes of the file, inside the header
// page. It records the page size, the region geometry, three flags and two
// commit slots. Each slot names the data and system tree roots of one commit
// and its transaction id, protected by a checksum; the flags say which slot is
// primary.
//
// Header (all integers little-endian):
//    0   9  magic "qorm" 1A 0A A9 0D 0A
//    9   1  flags: bit 0 primary_slot, bit 1 recovery_required,
//             bit 2 two_phase_commit; other bits written 0, ignored on reading
//   10   2  zero
//   12   4  page_size
//   16   4  region_header_pages
//   20   4  region_max_data_pages
//   24   4  num_full_regions
//   28   4  trailing_region_data_pages (0: no trailing region)
//   32  32  zero
//   64 128  commit slot 0
//  192 128  commit slot 1
//
// Commit slot:
//    0   1  version (3)
//    1   1  data root present      2   1  system root present
//    3   5  zero
//    8  32  data root TreeHeader or zeros
//   40  32  system root TreeHeader or zeros
//   72  32  zero
//  104   8  transaction_id
//  112  16  XXH3-128 of bytes [0, 112), low half first

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "engine/page_store/layout.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/file_format.hpp"
#include "engine/vocabulary/tree_header.hpp"

namespace tarvek::engine {

struct CommitSlot {
    std::uint8_t version = FILE_FORMAT_VERSION;
    std::optional<TreeHeader> data_root;
    std::optional<TreeHeader> system_root;
    std::uint64_t transaction_id = 0;  // the commit's TransactionId

    bool operator==(const CommitSlot&) const = default;

    // The slot and whether its checksum is wrong. Version 1 or 2 gives
    // UpgradeRequired; any version but 1 to 3 gives Storage(Corrupted).
    static std::expected<std::pair<CommitSlot, bool>, DatabaseError> from_bytes(
        std::span<const std::uint8_t, COMMIT_SLOT_SIZE> bytes);
    // The stored form with its checksum; the version must be 3 (fatal otherwise).
    std::array<std::uint8_t, COMMIT_SLOT_SIZE> to_bytes() const;
};

// What reading a header found wrong.
struct RepairInfo {
    bool invalid_magic_number = false;
    bool primary_corrupted = false;
    bool secondary_corrupted = false;

    bool operator==(const RepairInfo&) const = default;
};

struct DatabaseHeader {
    std::uint8_t primary_slot = 0;  // 0 or 1
    bool recovery_required = false;
    bool two_phase_commit = false;
    std::uint32_t page_size = 0;
    std::uint32_t region_header_pages = 0;
    std::uint32_t region_max_data_pages = 0;
    std::uint32_t num_full_regions = 0;
    std::uint32_t trailing_region_data_pages = 0;
    std::array<CommitSlot, 2> slots;

    bool operator==(const DatabaseHeader&) const = default;

    // The header of a new file: primary slot 0, no recovery needed,
    // two-phase commit recorded, both slots empty with transaction id 0.
    static DatabaseHeader new_header(const DatabaseLayout& layout);

    // Parses the first 320 bytes of `bytes` (fewer is a fatal assertion). A
    // wrong magic or slot checksum is only reported in the RepairInfo; slot 0
    // is parsed before slot 1 and the first slot error is returned.
    static std::expected<std::pair<DatabaseHeader, RepairInfo>, DatabaseError> from_bytes(
        std::span<const std::uint8_t> bytes);
    // Without the magic, bytes [0, 9) are zero.
    std::array<std::uint8_t, DB_HEADER_SIZE> to_bytes(bool include_magic) const;

    // Decides at open which slot to trust. True when the recorded primary
    // slot is kept, false when the other slot became primary.
    std::expected<bool, DatabaseError> choose_primary_slot(const RepairInfo& repair_info);

    CommitSlot& primary() noexcept { return slots[primary_slot]; }
    const CommitSlot& primary() const noexcept { return slots[primary_slot]; }
    CommitSlot& secondary() noexcept { return slots[primary_slot ^ 1]; }
    const CommitSlot& secondary() const noexcept { return slots[primary_slot ^ 1]; }
    void swap_primary_slot() noexcept { primary_slot ^= 1; }

    // The layout in force.
    DatabaseLayout layout() const;
    // Records a grown or shrunk layout. Its full-region geometry (and a
    // trailing region's header pages and page size) must match the header's:
    // each is a fatal equality assertion.
    void set_layout(const DatabaseLayout& layout);
};

}  // namespace tarvek::engine
