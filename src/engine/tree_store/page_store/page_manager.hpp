#pragma once

// The page manager owns the database file below the B-tree layer: it opens or
// creates the file and decides whether it needs repair, turns page numbers
// into byte ranges and hands page runs out for reading and writing, keeps the
// in-memory header (two commit slots, layout, flags) and the allocators under
// one lock, allocates and frees page runs, grows and shrinks the file, commits
// and closes. There is one per open database, shared by reference count.
//
// Locks, outermost first: `state`, `unpersisted_pages`, `uncommitted_pages`.
// Every operation that holds more than one takes them in that order; the
// frees release a set's lock before they take `state`. Readers take `state`
// alone and briefly; page reads take no page-manager lock at all.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/poisonable_mutex.hpp"
#include "engine/error.hpp"
#include "engine/tree_store/page_store/allocator_state_table.hpp"
#include "engine/tree_store/page_store/cached_file.hpp"
#include "engine/tree_store/page_store/header.hpp"
#include "engine/tree_store/page_store/page_buffer.hpp"
#include "engine/tree_store/page_store/page_manager_sizing.hpp"
#include "engine/tree_store/page_store/page_number.hpp"
#include "engine/tree_store/page_store/page_set.hpp"
#include "engine/tree_store/page_store/region.hpp"
#include "engine/tree_store/page_store/storage_backend.hpp"
#include "engine/tree_store/page_tracker.hpp"
#include "engine/tree_store/tree_header.hpp"

namespace tarvek::engine {

// The id of a commit, stored in the commit slots.
using TransactionId = std::uint64_t;

class PageManager {
public:
    // Opens the database file behind `backend`, or initialises an empty one
    // when `allow_create` is set. `page_size` must be a power of two of at
    // least 320 bytes; the region size defaults to 4 GiB and is capped at
    // 2^20 pages. A file that needs recovery (a writer did not close it, or
    // its length is not its layout's) gets its commit slot chosen and its
    // header rewritten, and the manager starts with needs_recovery() set; with
    // `fail_if_recovery_needed` such a file is refused with RepairAborted
    // before anything is written.
    static std::expected<std::shared_ptr<PageManager>, DatabaseError> open(
        std::unique_ptr<StorageBackend> backend, bool allow_create, std::uint64_t page_size,
        std::optional<std::uint64_t> region_size, std::uint64_t cache_size,
        bool fail_if_recovery_needed = false);

    PageManager(const PageManager&) = delete;
    PageManager& operator=(const PageManager&) = delete;
    ~PageManager();

    // --- page access -------------------------------------------------------

    // The run's bytes through the caches. A page number outside the file's
    // layout is reported as Corrupted and never read.
    std::expected<Page, StorageError> get_page(PageNumber page, ReadHint hint) const;
    // The run checked out for changing, starting from its current bytes.
    std::expected<WritablePage, StorageError> get_page_mut(PageNumber page) const;
    std::uint32_t get_page_size() const noexcept { return page_size_; }

    // --- header accessors --------------------------------------------------

    // The roots and id of the latest commit: the secondary slot right after a
    // non-durable commit, the primary slot otherwise.
    std::optional<TreeHeader> get_data_root() const;
    std::optional<TreeHeader> get_system_root() const;
    std::expected<TransactionId, StorageError> get_latest_transaction_id() const;
    // The id of the last durable commit (the primary slot).
    std::expected<TransactionId, StorageError> get_last_durable_transaction_id() const;
    // Whether the last durable commit was made in two phases.
    bool used_two_phase_commit() const;
    // Flips the primary slot in memory (repair's fall-back to the other slot).
    void swap_primary_slot();
    // Replaces the allocators by empty ones for the current layout.
    std::expected<void, StorageError> reset_allocators();
    // Empties the read side of the page cache.
    void clear_read_cache();

    // Marks the file as open for writing: sets the recovery flag on disk.
    std::expected<void, StorageError> begin_writable();

    // --- allocation and freeing ---------------------------------------------

    // A run of at least `size` bytes, checked out for writing (zero bytes
    // unless a cached copy of the run survived). Grows the file when needed.
    std::expected<WritablePage, StorageError> allocate(std::uint64_t size);
    // Frees a run now. `tracker` is the caller's locked page tracker.
    void free(PageNumber page, PageTracker::Locked& tracker);
    // Frees the run only when it was allocated since the last commit.
    bool free_if_uncommitted(PageNumber page, PageTracker::Locked& tracker);
    // Frees the run only when a non-durable commit allocated it and no durable
    // commit followed.
    bool free_if_unpersisted(PageNumber page, PageTracker::Locked& tracker);
    bool uncommitted(PageNumber page) const;
    // Appends to `out` the index in `pages` of every uncommitted run, under
    // one lock.
    void find_uncommitted(std::span<const PageNumber> pages, std::vector<std::size_t>& out) const;
    bool unpersisted(PageNumber page) const;
    // Marks a run as used in its region's allocator (repair and page walks).
    void mark_page_allocated(PageNumber page);
    // Gives back every run allocated since the last commit (abort).
    std::expected<void, StorageError> release_uncommitted_pages();

    // --- commits, recovery flag and close -------------------------------------

    // Writes the roots and id into the secondary slot and makes it primary,
    // with one flush and sync (two with `two_phase`). Any failure sets
    // needs_recovery() and leaves the live header as it was.
    std::expected<void, StorageError> durable_commit(std::optional<TreeHeader> data_root,
                                                     std::optional<TreeHeader> system_root,
                                                     TransactionId transaction_id, bool two_phase,
                                                     ShrinkMode shrink);
    // Writes the dirty pages without a sync and records the roots as the
    // latest commit in memory only.
    std::expected<void, StorageError> non_durable_commit(std::optional<TreeHeader> data_root,
                                                         std::optional<TreeHeader> system_root,
                                                         TransactionId transaction_id);
    // End of a repair: clears the recovery flag on disk.
    std::expected<void, StorageError> clear_recovery_flag();

    // Saving the allocators into "allocator_state": reserve placeholders (the
    // inserts allocate), then fill them in place; a false result means the
    // state no longer fits and the caller starts again from the reservation.
    std::expected<std::uint32_t, StorageError> reserve_allocator_state(AllocatorStateWriter& table,
                                                                       TransactionId transaction_id);
    std::expected<bool, StorageError> try_save_allocator_state(AllocatorStateWriter& table,
                                                               std::uint32_t num_regions);
    // Whether the saved state belongs to the latest commit.
    std::expected<bool, StorageError> is_valid_allocator_state(const AllocatorStateReader& table) const;
    // Rebuilds the allocators from a valid saved state; clears needs_recovery().
    std::expected<void, StorageError> load_allocator_state(const AllocatorStateReader& table);

    // Flushes, clears the recovery flag on disk (unless the file needs
    // recovery or a fatal failure is unwinding) and closes the storage.
    std::expected<void, StorageError> close();

    // --- failure flags ----------------------------------------------------------

    // The file must be repaired before the next commit.
    bool needs_recovery() const noexcept { return needs_recovery_.load(std::memory_order_acquire); }
    // The cached file's sticky failure (an I/O error, or the file was closed).
    bool io_failed() const noexcept;
    bool closed() const noexcept;

    // The header and layout as they stand in memory (tests and diagnostics).
    DatabaseHeader header_snapshot() const;

private:
    using SlotBytes = std::array<std::uint8_t, COMMIT_SLOT_SIZE>;
    using DamagedSlots = std::array<std::optional<SlotBytes>, 2>;

    struct State {
        DatabaseHeader header;
        Allocators allocators;
        bool latest_in_secondary = false;
        // The stored bytes of a commit slot that failed its checksum when the
        // file was opened. Header writes keep writing them unchanged until a
        // commit fills that slot, so the damage stays visible to the slot
        // choice of a later open: a fresh checksum over the damaged bytes
        // would make it take them for a valid commit and read its roots from
        // garbage.
        DamagedSlots damaged_slots;
    };

    PageManager(std::unique_ptr<CachedFile> file, DatabaseHeader header, DamagedSlots damaged_slots,
                bool needs_recovery);

    std::uint64_t page_offset(PageNumber page) const noexcept;
    std::uint64_t page_len(PageNumber page) const noexcept;
    std::expected<void, StorageError> check_in_layout(PageNumber page) const;
    void publish_layout(const DatabaseLayout& layout) noexcept;

    // Puts the header into the write buffer (written at the next flush),
    // with the stored bytes of the slots marked damaged.
    static std::expected<void, StorageError> write_header(CachedFile& file, const DatabaseHeader& header,
                                                          const DamagedSlots& damaged);
    std::optional<PageNumber> allocate_in_regions(State& state, std::uint8_t order);
    // Grows the file so that a run of `order` fits; the new length is synced
    // before the layout changes, so no header can name a longer file than the
    // one on disk.
    std::expected<void, StorageError> grow(State& state, std::uint8_t order);
    void free_inner(PageNumber page, PageTracker::Locked& tracker);
    void return_run(State& state, PageNumber page);
    std::optional<DatabaseLayout> decide_shrink(State& state, ShrinkMode mode);
    void assert_no_recovery_needed() const;

    std::unique_ptr<CachedFile> file_;
    mutable PoisonableMutex state_mutex_;
    State state_;
    mutable PoisonableMutex uncommitted_mutex_;
    PageSet uncommitted_pages_;
    mutable PoisonableMutex unpersisted_mutex_;
    PageSet unpersisted_pages_;
    std::uint64_t full_region_bytes_ = 0;
    std::uint64_t region_header_bytes_ = 0;
    std::uint32_t page_size_ = 0;
    std::uint32_t region_header_pages_ = 0;
    std::uint32_t region_max_data_pages_ = 0;
    std::atomic<bool> needs_recovery_{false};
    // The current layout for bounds checks without the state lock: full
    // regions in the high 32 bits, trailing data pages in the low 32.
    std::atomic<std::uint64_t> layout_extent_{0};
};

}  // namespace tarvek::engine
