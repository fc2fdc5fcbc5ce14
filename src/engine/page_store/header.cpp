/*
 * Converts the database header and its two commit slots between in-memory structs and their fixed
 * byte layout, and decides at open which slot holds the commit to trust.
 * DatabaseHeader::from_bytes reads the flags and region geometry, then parses each slot through
 * CommitSlot::from_bytes. It turns each slot's checksum result into a RepairInfo keyed by primary
 * and secondary. choose_primary_slot then uses that RepairInfo and may flip primary_slot in place.
 * to_bytes reverses the encoding and recomputes each slot's checksum, while layout and set_layout
 * translate between the stored geometry fields and a DatabaseLayout.
 */
#include "engine/page_store/header.hpp"

#include <algorithm>
#include <string>

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "engine/vocabulary/xxh3.hpp"

namespace tarvek::engine {

namespace {

// Byte offsets within one commit slot. The checksum covers every byte before SLOT_CHECKSUM_OFFSET,
// so the version, presence bytes, roots and transaction id are all protected by it.
constexpr std::size_t SLOT_CHECKSUM_OFFSET = 112;
constexpr std::size_t SLOT_DATA_ROOT_OFFSET = 8;
constexpr std::size_t SLOT_SYSTEM_ROOT_OFFSET = 40;
constexpr std::size_t SLOT_TRANSACTION_ID_OFFSET = 104;

// Flag bits packed into the single byte at FLAGS_OFFSET; to_bytes sets only these three and
// from_bytes ignores every other bit.
constexpr std::uint8_t PRIMARY_SLOT_BIT = 0x01;
constexpr std::uint8_t RECOVERY_REQUIRED_BIT = 0x02;
constexpr std::uint8_t TWO_PHASE_COMMIT_BIT = 0x04;
constexpr std::size_t FLAGS_OFFSET = 9;
constexpr std::size_t PAGE_SIZE_OFFSET = 12;
constexpr std::size_t REGION_HEADER_PAGES_OFFSET = 16;
constexpr std::size_t REGION_MAX_DATA_PAGES_OFFSET = 20;
constexpr std::size_t NUM_FULL_REGIONS_OFFSET = 24;
constexpr std::size_t TRAILING_DATA_PAGES_OFFSET = 28;
// Byte offset of each slot within the header; slot 1 begins directly after slot 0.
constexpr std::size_t SLOT_OFFSET[2] = {COMMIT_SLOTS_OFFSET, COMMIT_SLOTS_OFFSET + COMMIT_SLOT_SIZE};

// Ends the process, reporting both values, when they differ; used for conditions that must hold,
// not for parse errors.
void assert_equal(std::uint64_t left, std::uint64_t right) {
    if (left != right) [[unlikely]] {
        fatal("assertion `left == right` failed\n  left: " + std::to_string(left) +
              "\n right: " + std::to_string(right));
    }
}

DatabaseError corrupted(std::string message) { return DatabaseError(StorageError::corrupted(std::move(message))); }

}  // namespace

std::expected<std::pair<CommitSlot, bool>, DatabaseError> CommitSlot::from_bytes(
    std::span<const std::uint8_t, COMMIT_SLOT_SIZE> bytes) {
    // The version is checked before the checksum, so a damaged version byte fails the read with an
    // error instead of being reported through the returned flag.
    const std::uint8_t version = bytes[0];
    if (version == 1 || version == 2) {
        return std::unexpected(DatabaseError(DatabaseError::UpgradeRequired{version}));
    }
    if (version != FILE_FORMAT_VERSION) {
        return std::unexpected(corrupted("Expected file format version <= " + std::to_string(FILE_FORMAT_VERSION) +
                                         ", found " + std::to_string(version)));
    }
    CommitSlot slot;
    slot.version = version;
    // A zero presence byte leaves the root empty and its 32 bytes unread.
    if (bytes[1] != 0) slot.data_root = TreeHeader::load(bytes.data() + SLOT_DATA_ROOT_OFFSET);
    if (bytes[2] != 0) slot.system_root = TreeHeader::load(bytes.data() + SLOT_SYSTEM_ROOT_OFFSET);
    slot.transaction_id = load_u64(bytes.data() + SLOT_TRANSACTION_ID_OFFSET);
    // A checksum mismatch is returned beside the parsed slot rather than as an error, so the
    // caller can still fall back to the other slot.
    const PageChecksum expected = xxh3_checksum(bytes.first(SLOT_CHECKSUM_OFFSET));
    const PageChecksum stored = PageChecksum::load(bytes.data() + SLOT_CHECKSUM_OFFSET);
    return std::pair{std::move(slot), expected != stored};
}

std::array<std::uint8_t, COMMIT_SLOT_SIZE> CommitSlot::to_bytes() const {
    assert_equal(version, FILE_FORMAT_VERSION);
    // Zero-filled, so reserved bytes and the area of an absent root are written as zeros, and a
    // round trip through from_bytes reports no checksum mismatch.
    std::array<std::uint8_t, COMMIT_SLOT_SIZE> out{};
    out[0] = version;
    if (data_root) {
        out[1] = 1;
        data_root->store(out.data() + SLOT_DATA_ROOT_OFFSET);
    }
    if (system_root) {
        out[2] = 1;
        system_root->store(out.data() + SLOT_SYSTEM_ROOT_OFFSET);
    }
    store_u64(out.data() + SLOT_TRANSACTION_ID_OFFSET, transaction_id);
    // Computed last, after every covered byte is in place.
    xxh3_checksum(std::span(out).first(SLOT_CHECKSUM_OFFSET)).store(out.data() + SLOT_CHECKSUM_OFFSET);
    return out;
}

DatabaseHeader DatabaseHeader::new_header(const DatabaseLayout& layout) {
    DatabaseHeader header;
    header.primary_slot = 0;
    header.recovery_required = false;
    header.two_phase_commit = true;
    const RegionLayout& full = layout.full_region_layout();
    header.page_size = full.page_size();
    header.region_header_pages = full.header_pages();
    header.region_max_data_pages = full.num_pages();
    header.num_full_regions = layout.num_full_regions();
    header.trailing_region_data_pages = layout.trailing_region_data_pages();
    return header;
}

std::expected<std::pair<DatabaseHeader, RepairInfo>, DatabaseError> DatabaseHeader::from_bytes(
    std::span<const std::uint8_t> bytes) {
    // Ends the process when the input is shorter than the full header, since both slots are read
    // at fixed offsets.
    fatal_unless(bytes.size() >= DB_HEADER_SIZE, "range end index 320 out of range for slice");
    const std::uint8_t* p = bytes.data();
    RepairInfo info;
    // A wrong magic is only recorded; parsing continues.
    info.invalid_magic_number = !std::equal(MAGICNUMBER.begin(), MAGICNUMBER.end(), p);

    DatabaseHeader header;
    const std::uint8_t flags = p[FLAGS_OFFSET];
    // Example: a flags byte of 0x05 gives primary slot 1, no recovery required, and two-phase
    // commit.
    header.primary_slot = (flags & PRIMARY_SLOT_BIT) ? 1 : 0;
    header.recovery_required = (flags & RECOVERY_REQUIRED_BIT) != 0;
    header.two_phase_commit = (flags & TWO_PHASE_COMMIT_BIT) != 0;
    header.page_size = load_u32(p + PAGE_SIZE_OFFSET);
    header.region_header_pages = load_u32(p + REGION_HEADER_PAGES_OFFSET);
    header.region_max_data_pages = load_u32(p + REGION_MAX_DATA_PAGES_OFFSET);
    header.num_full_regions = load_u32(p + NUM_FULL_REGIONS_OFFSET);
    header.trailing_region_data_pages = load_u32(p + TRAILING_DATA_PAGES_OFFSET);

    bool corrupted_slot[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        auto parsed = CommitSlot::from_bytes(bytes.subspan(SLOT_OFFSET[i]).first<COMMIT_SLOT_SIZE>());
        // A version error in either slot ends the parse; a checksum mismatch does not.
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        header.slots[i] = std::move(parsed->first);
        corrupted_slot[i] = parsed->second;
    }
    // Checksum results are kept by physical slot, then mapped through the primary bit, so with
    // primary_slot 1 a bad slot 1 sets primary_corrupted.
    info.primary_corrupted = corrupted_slot[header.primary_slot];
    info.secondary_corrupted = corrupted_slot[header.primary_slot ^ 1];
    return std::pair{std::move(header), info};
}

std::array<std::uint8_t, DB_HEADER_SIZE> DatabaseHeader::to_bytes(bool include_magic) const {
    std::array<std::uint8_t, DB_HEADER_SIZE> out{};
    std::uint8_t* p = out.data();
    // Without the magic, the first nine bytes stay zero.
    if (include_magic) std::copy(MAGICNUMBER.begin(), MAGICNUMBER.end(), p);
    std::uint8_t flags = 0;
    if (primary_slot != 0) flags |= PRIMARY_SLOT_BIT;
    if (recovery_required) flags |= RECOVERY_REQUIRED_BIT;
    if (two_phase_commit) flags |= TWO_PHASE_COMMIT_BIT;
    p[FLAGS_OFFSET] = flags;
    store_u32(p + PAGE_SIZE_OFFSET, page_size);
    store_u32(p + REGION_HEADER_PAGES_OFFSET, region_header_pages);
    store_u32(p + REGION_MAX_DATA_PAGES_OFFSET, region_max_data_pages);
    store_u32(p + NUM_FULL_REGIONS_OFFSET, num_full_regions);
    store_u32(p + TRAILING_DATA_PAGES_OFFSET, trailing_region_data_pages);
    for (int i = 0; i < 2; ++i) {
        const auto slot = slots[i].to_bytes();
        std::copy(slot.begin(), slot.end(), p + SLOT_OFFSET[i]);
    }
    return out;
}

std::expected<bool, DatabaseError> DatabaseHeader::choose_primary_slot(const RepairInfo& repair_info) {
    // With two-phase commit the primary must be intact, and it is kept without looking at the
    // secondary.
    if (two_phase_commit) {
        if (repair_info.primary_corrupted) {
            return std::unexpected(corrupted("Primary is corrupted despite 2-phase commit"));
        }
        return true;
    }
    // Without two-phase commit, a corrupted primary falls back to the secondary by swapping
    // primary_slot in place.
    if (repair_info.primary_corrupted) {
        if (repair_info.secondary_corrupted) return std::unexpected(corrupted("Both commit slots are corrupted"));
        swap_primary_slot();
        return false;
    }
    // Otherwise the newer commit wins. If the primary has id 7 and an intact secondary has id 9,
    // the slots are swapped and the call returns false; equal ids keep the primary.
    if (repair_info.secondary_corrupted || secondary().transaction_id <= primary().transaction_id) return true;
    swap_primary_slot();
    return false;
}

DatabaseLayout DatabaseHeader::layout() const {
    // The RegionLayout constructor ends the process when region_max_data_pages is zero.
    const RegionLayout full(region_max_data_pages, region_header_pages, page_size);
    std::optional<RegionLayout> trailing;
    // Zero trailing data pages encodes the absence of a trailing region, matching
    // DatabaseLayout::trailing_region_data_pages.
    if (trailing_region_data_pages > 0) {
        trailing = RegionLayout(trailing_region_data_pages, region_header_pages, page_size);
    }
    return DatabaseLayout(full, num_full_regions, trailing);
}

void DatabaseHeader::set_layout(const DatabaseLayout& layout) {
    const RegionLayout& full = layout.full_region_layout();
    fatal_unless(region_max_data_pages > 0, "assertion failed: num_pages > 0");
    assert_equal(full.num_pages(), region_max_data_pages);
    assert_equal(full.header_pages(), region_header_pages);
    assert_equal(full.page_size(), page_size);
    if (const auto& trailing = layout.trailing_region_layout()) {
        assert_equal(trailing->header_pages(), region_header_pages);
        assert_equal(trailing->page_size(), page_size);
    }
    // Only the two region counts are copied. The trailing region's page count is not compared with
    // region_max_data_pages.
    num_full_regions = layout.num_full_regions();
    trailing_region_data_pages = layout.trailing_region_data_pages();
}

}  // namespace tarvek::engine
