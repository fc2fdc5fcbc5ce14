// Opening and creating the database file, page access and the header
// accessors of the page manager.

#include "engine/tree_store/page_store/page_manager.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "base/fatal.hpp"

namespace tarvek::engine {

namespace {

constexpr std::uint64_t kDefaultRegionSize = 0x100000000;  // 4 GiB
constexpr std::uint64_t kMinInitialUsableBytes = 1048576;
constexpr std::size_t kSlotsOffset = 64;

// What a file that is not a database gives: an I/O error of kind invalid data.
StorageError not_a_database() {
    return StorageError::io(IoError::custom(IoErrorKind::InvalidData, "invalid data"));
}

// The first bytes of a new file hold the header page and one trailing region
// big enough for the saved allocator state of an empty file.
DatabaseLayout initial_layout(std::uint32_t page_size, std::uint32_t region_max_data_pages) {
    const std::uint64_t tracker_len = RegionTracker(REGION_TRACKER_MIN_REGIONS).to_bytes().size();
    const std::uint64_t ps = page_size;
    const std::uint64_t wanted =
        std::max<std::uint64_t>(10 * ps, kMinInitialUsableBytes) + ps * ((tracker_len + ps - 1) / ps);
    return DatabaseLayout::calculate(wanted, region_max_data_pages, 0, page_size);
}

// The region geometry of a stored header, checked before any layout
// arithmetic trusts it: a damaged header must be refused, not crash or
// overflow.
std::expected<void, StorageError> check_geometry(const DatabaseHeader& header) {
    const unsigned __int128 regions =
        std::uint64_t{header.num_full_regions} + (header.trailing_region_data_pages > 0 ? 1 : 0);
    const unsigned __int128 region_bytes =
        (std::uint64_t{header.region_header_pages} + header.region_max_data_pages) *
        std::uint64_t{header.page_size};
    if (header.region_max_data_pages == 0 || header.region_max_data_pages > (1u << MAX_PAGE_ORDER) ||
        regions == 0 || regions > MAX_REGIONS ||
        header.trailing_region_data_pages > header.region_max_data_pages ||
        (regions + 1) * region_bytes > INT64_MAX) {
        return std::unexpected(StorageError::corrupted("Invalid region layout in the database header"));
    }
    return {};
}

// Checks the header run out of the write buffer and fills it; it goes back
// into the write buffer when the page is released, and reaches the file with
// the next flush.
std::expected<void, StorageError> put_header_bytes(CachedFile& file,
                                                   const std::array<std::uint8_t, DB_HEADER_SIZE>& bytes) {
    auto page = file.write(0, DB_HEADER_SIZE, true);
    if (!page) return std::unexpected(page.error());
    std::memcpy(page->memory_mut().data(), bytes.data(), bytes.size());
    return {};
}

// Lays out a new database in `file`: the length of `layout`, then the
// header twice, complete but without the magic and then with it, each write
// synced. A file therefore only ever carries the magic above a whole header.
std::expected<void, StorageError> create_file(CachedFile& file, const DatabaseLayout& layout) {
    auto len = file.file_len();
    if (!len) return std::unexpected(len.error());
    if (*len != layout.len()) {
        if (auto r = file.set_file_len(layout.len()); !r) return r;
    }
    const DatabaseHeader header = DatabaseHeader::new_header(layout);
    for (bool include_magic : {false, true}) {
        if (auto r = put_header_bytes(file, header.to_bytes(include_magic)); !r) return r;
        if (auto r = file.flush_and_sync(); !r) return r;
    }
    return {};
}

// Whether a file without the magic can only be a creation of this engine
// that stopped before its second header write: its header is exactly the
// first, magic-less one (nothing was ever committed to it), or it has
// exactly the new layout's length and a header page of zeros (the length
// was set, no header had reached the disk). Such a file holds no data and
// is created afresh; every other file without the magic is refused, for it
// may be somebody else's.
std::expected<bool, StorageError> is_interrupted_creation(CachedFile& file, std::uint64_t len,
                                                          const DatabaseLayout& layout) {
    const std::uint64_t page_size = layout.full_region_layout().page_size();
    if (len >= DB_HEADER_SIZE) {
        auto header = file.read_direct(0, DB_HEADER_SIZE);
        if (!header) return std::unexpected(header.error());
        const auto unfinished = DatabaseHeader::new_header(layout).to_bytes(false);
        if (std::equal(header->begin(), header->end(), unfinished.begin(), unfinished.end())) return true;
    }
    if (len != layout.len() || len < page_size) return false;
    auto page = file.read_direct(0, page_size);
    if (!page) return std::unexpected(page.error());
    return std::ranges::all_of(*page, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

PageManager::PageManager(std::unique_ptr<CachedFile> file, DatabaseHeader header, DamagedSlots damaged_slots,
                         bool needs_recovery)
    : file_(std::move(file)),
      state_{header, Allocators(header.layout()), false, damaged_slots},
      full_region_bytes_((std::uint64_t{header.region_header_pages} + header.region_max_data_pages) *
                         header.page_size),
      region_header_bytes_(std::uint64_t{header.region_header_pages} * header.page_size),
      page_size_(header.page_size),
      region_header_pages_(header.region_header_pages),
      region_max_data_pages_(header.region_max_data_pages),
      needs_recovery_(needs_recovery) {
    publish_layout(header.layout());
}

PageManager::~PageManager() = default;

std::expected<std::shared_ptr<PageManager>, DatabaseError> PageManager::open(
    std::unique_ptr<StorageBackend> backend, bool allow_create, std::uint64_t page_size,
    std::optional<std::uint64_t> region_size, std::uint64_t cache_size, bool fail_if_recovery_needed) {
    fatal_unless(std::has_single_bit(page_size) && page_size >= DB_HEADER_SIZE,
                 "assertion failed: page_size.is_power_of_two() && page_size >= DB_HEADER_SIZE");
    fatal_unless(page_size <= UINT32_MAX, "assertion failed: page_size fits in u32");
    const std::uint64_t effective_region_size =
        std::min(page_size << MAX_PAGE_ORDER, region_size.value_or(kDefaultRegionSize));
    fatal_unless(std::has_single_bit(effective_region_size),
                 "assertion failed: region_size.is_power_of_two()");
    const auto ps = static_cast<std::uint32_t>(page_size);
    const auto region_max_data_pages = static_cast<std::uint32_t>(effective_region_size / page_size);

    auto file = std::make_unique<CachedFile>(std::move(backend), page_size, cache_size);
    auto len = file->file_len();
    if (!len) return std::unexpected(DatabaseError(len.error()));

    const DatabaseLayout new_layout = initial_layout(ps, region_max_data_pages);
    if (*len == 0 && allow_create) {
        if (auto r = create_file(*file, new_layout); !r) return std::unexpected(DatabaseError(r.error()));
    } else if (*len >= MAGICNUMBER.size()) {
        auto magic = file->read_direct(0, MAGICNUMBER.size());
        if (!magic) return std::unexpected(DatabaseError(magic.error()));
        if (!std::equal(magic->begin(), magic->end(), MAGICNUMBER.begin())) {
            auto interrupted = allow_create ? is_interrupted_creation(*file, *len, new_layout) : false;
            if (!interrupted) return std::unexpected(DatabaseError(interrupted.error()));
            if (!*interrupted) return std::unexpected(DatabaseError(not_a_database()));
            if (auto r = create_file(*file, new_layout); !r) return std::unexpected(DatabaseError(r.error()));
        }
    } else {
        return std::unexpected(DatabaseError(not_a_database()));
    }

    auto raw = file->read_direct(0, DB_HEADER_SIZE);
    if (!raw) return std::unexpected(DatabaseError(raw.error()));
    auto parsed = DatabaseHeader::from_bytes(*raw);
    if (!parsed) return std::unexpected(parsed.error());
    auto [header, repair_info] = std::move(*parsed);
    if (header.page_size != page_size) {
        return std::unexpected(DatabaseError(
            StorageError::corrupted("Database page size " + std::to_string(header.page_size) +
                                    " differs from the requested " + std::to_string(page_size))));
    }

    len = file->file_len();
    if (!len) return std::unexpected(DatabaseError(len.error()));
    if (auto r = check_geometry(header); !r) return std::unexpected(DatabaseError(r.error()));
    if (*len < header.layout().len()) {
        return std::unexpected(
            DatabaseError(StorageError::corrupted("Database file is shorter than its layout")));
    }

    // A slot that failed its checksum keeps its stored bytes in every header
    // write until a commit fills it (see State::damaged_slots).
    DamagedSlots damaged;
    const bool corrupted[2] = {repair_info.primary_corrupted, repair_info.secondary_corrupted};
    for (int which = 0; which < 2; ++which) {
        if (corrupted[which]) {
            const std::size_t slot = header.primary_slot ^ which;
            damaged[slot].emplace();
            std::memcpy(damaged[slot]->data(), raw->data() + kSlotsOffset + slot * COMMIT_SLOT_SIZE,
                        COMMIT_SLOT_SIZE);
        }
    }

    const bool needs_recovery = header.recovery_required || *len != header.layout().len();
    if (needs_recovery) {
        if (fail_if_recovery_needed) return std::unexpected(DatabaseError(DatabaseError::RepairAborted{}));
        header.set_layout(
            DatabaseLayout::recalculate(*len, header.region_header_pages, header.region_max_data_pages, ps));
        // Refuse before writing anything: the length must be a whole layout.
        if (*len != header.layout().len()) {
            return std::unexpected(
                DatabaseError(StorageError::corrupted("Database file length is not a whole region layout")));
        }
        if (auto chosen = header.choose_primary_slot(repair_info); !chosen) {
            return std::unexpected(chosen.error());
        }
        fatal_unless(!repair_info.invalid_magic_number,
                     "assertion failed: !repair_info.invalid_magic_number");
        if (auto r = write_header(*file, header, damaged); !r)
            return std::unexpected(DatabaseError(r.error()));
        if (auto r = file->flush_and_sync(); !r) return std::unexpected(DatabaseError(r.error()));
    }

    return std::shared_ptr<PageManager>(new PageManager(std::move(file), header, damaged, needs_recovery));
}

// --- page access ----------------------------------------------------------------

std::uint64_t PageManager::page_len(PageNumber page) const noexcept {
    return std::uint64_t{page_size_} << page.page_order;
}

std::uint64_t PageManager::page_offset(PageNumber page) const noexcept {
    return std::uint64_t{page.region} * full_region_bytes_ + page_size_ + region_header_bytes_ +
           std::uint64_t{page.page_index} * page_len(page);
}

void PageManager::publish_layout(const DatabaseLayout& layout) noexcept {
    layout_extent_.store(
        (std::uint64_t{layout.num_full_regions()} << 32) | layout.trailing_region_data_pages(),
        std::memory_order_release);
}

std::expected<void, StorageError> PageManager::check_in_layout(PageNumber page) const {
    const std::uint64_t extent = layout_extent_.load(std::memory_order_acquire);
    const auto full_regions = static_cast<std::uint32_t>(extent >> 32);
    const auto trailing_pages = static_cast<std::uint32_t>(extent);
    std::uint64_t region_pages = 0;
    if (page.region < full_regions) {
        region_pages = region_max_data_pages_;
    } else if (page.region == full_regions) {
        region_pages = trailing_pages;
    }
    if (page.page_order > MAX_PAGE_ORDER ||
        ((std::uint64_t{page.page_index} + 1) << page.page_order) > region_pages) {
        return std::unexpected(StorageError::corrupted("Page " + page.to_string() + " is out of range"));
    }
    return {};
}

std::expected<Page, StorageError> PageManager::get_page(PageNumber page, ReadHint hint) const {
    if (auto r = check_in_layout(page); !r) return std::unexpected(r.error());
    auto buffer = file_->read(page_offset(page), page_len(page), hint);
    if (!buffer) return std::unexpected(buffer.error());
    return Page{page, std::move(*buffer)};
}

std::expected<WritablePage, StorageError> PageManager::get_page_mut(PageNumber page) const {
    if (auto r = check_in_layout(page); !r) return std::unexpected(r.error());
    auto writable = file_->write(page_offset(page), page_len(page), false);
    if (!writable) return std::unexpected(writable.error());
    writable->set_page_number(page);
    return writable;
}

// --- header accessors -------------------------------------------------------------

std::optional<TreeHeader> PageManager::get_data_root() const {
    auto guard = state_mutex_.lock();
    const DatabaseHeader& h = state_.header;
    return (state_.latest_in_secondary ? h.secondary() : h.primary()).data_root;
}

std::optional<TreeHeader> PageManager::get_system_root() const {
    auto guard = state_mutex_.lock();
    const DatabaseHeader& h = state_.header;
    return (state_.latest_in_secondary ? h.secondary() : h.primary()).system_root;
}

std::expected<TransactionId, StorageError> PageManager::get_latest_transaction_id() const {
    auto [guard, poisoned] = state_mutex_.lock_checked();
    if (poisoned) return std::unexpected(StorageError::lock_poisoned());
    const DatabaseHeader& h = state_.header;
    return (state_.latest_in_secondary ? h.secondary() : h.primary()).transaction_id;
}

std::expected<TransactionId, StorageError> PageManager::get_last_durable_transaction_id() const {
    auto [guard, poisoned] = state_mutex_.lock_checked();
    if (poisoned) return std::unexpected(StorageError::lock_poisoned());
    return state_.header.primary().transaction_id;
}

bool PageManager::used_two_phase_commit() const {
    auto guard = state_mutex_.lock();
    return state_.header.two_phase_commit;
}

void PageManager::swap_primary_slot() {
    auto guard = state_mutex_.lock();
    state_.header.swap_primary_slot();
}

std::expected<void, StorageError> PageManager::reset_allocators() {
    auto guard = state_mutex_.lock();
    state_.allocators = Allocators(state_.header.layout());
    return {};
}

void PageManager::clear_read_cache() {
    file_->clear_read_cache();
}

DatabaseHeader PageManager::header_snapshot() const {
    auto guard = state_mutex_.lock();
    return state_.header;
}

bool PageManager::io_failed() const noexcept {
    return file_->io_failed();
}
bool PageManager::closed() const noexcept {
    return file_->closed();
}

std::expected<void, StorageError> PageManager::write_header(CachedFile& file, const DatabaseHeader& header,
                                                            const DamagedSlots& damaged) {
    auto bytes = header.to_bytes(true);
    for (std::size_t slot = 0; slot < 2; ++slot) {
        if (damaged[slot]) {
            std::memcpy(bytes.data() + kSlotsOffset + slot * COMMIT_SLOT_SIZE, damaged[slot]->data(),
                        COMMIT_SLOT_SIZE);
        }
    }
    return put_header_bytes(file, bytes);
}

std::expected<void, StorageError> PageManager::begin_writable() {
    auto guard = state_mutex_.lock();
    fatal_unless(!state_.header.recovery_required, "assertion failed: !state.header.recovery_required");
    state_.header.recovery_required = true;
    if (auto r = write_header(*file_, state_.header, state_.damaged_slots); !r) return r;
    return file_->flush_and_sync();
}

}  // namespace tarvek::engine
