// Commits, the recovery flag, the saved allocator state and the clean close.

#include <exception>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "engine/tree_store/page_store/page_manager.hpp"

namespace tarvek::engine {

namespace {

// Every malformed record found while checking or loading the saved allocator state is reported
// through this helper as a Corrupted storage error with one common prefix.
StorageError allocator_state_damaged(std::string what) {
    return StorageError::corrupted("Saved allocator state is damaged: " + std::move(what));
}

// A fatal equality assertion, with both sides in its text (the form of every
// equality assertion of the engine).
void assert_equal(std::uint64_t left, std::uint64_t right) {
    if (left != right) [[unlikely]] {
        fatal("assertion `left == right` failed\n  left: " + std::to_string(left) +
              "\n right: " + std::to_string(right));
    }
}

}  // namespace

// Cuts pages off the end of the last region: pages_to_shrink picks the count from the mode, that
// region's free pages at its end, its size and the number of regions, and zero means no shrink.
// Runs under the state lock; the file itself is cut only later by durable_commit.
std::optional<DatabaseLayout> PageManager::decide_shrink(State& state, ShrinkMode mode) {
    const DatabaseLayout layout = state.header.layout();
    const std::uint32_t num_regions = layout.num_regions();
    // The layout is taken to have at least one region; only the last region's free tail is
    // measured.
    const std::uint32_t last = num_regions - 1;
    const std::uint32_t region_pages = layout.region_layout(last).num_pages();
    const std::uint32_t free_at_end = state.allocators.regions[last].free_pages_at_end();
    const std::uint32_t pages = pages_to_shrink(mode, free_at_end, region_pages, num_regions);
    if (pages == 0) return std::nullopt;

    const RegionLayout& full = layout.full_region_layout();
    // A trailing region with no pages is no region at all, so the layout then ends with its full
    // regions.
    auto trailing_of = [&](std::uint32_t data_pages) -> std::optional<RegionLayout> {
        if (data_pages == 0) return std::nullopt;
        return RegionLayout(data_pages, full.header_pages(), full.page_size());
    };
    std::optional<DatabaseLayout> shrunk;
    // With a trailing region of 100 pages and 30 to cut, it keeps 70 pages; cutting all 100 leaves
    // no trailing region. Without one, the last full region becomes the trailing one: 3 full
    // regions of 1024 pages minus 24 gives 2 full regions and a trailing one of 1000.
    if (const auto& trailing = layout.trailing_region_layout()) {
        fatal_unless(pages <= trailing->num_pages(), "assertion failed: pages <= trailing.num_pages");
        shrunk.emplace(full, layout.num_full_regions(), trailing_of(trailing->num_pages() - pages));
    } else {
        shrunk.emplace(full, layout.num_full_regions() - 1, trailing_of(full.num_pages() - pages));
    }
    fatal_unless(shrunk->len() <= layout.len(), "assertion failed: new_layout.len() <= layout.len()");
    // Allocators, header and published extent switch to the smaller layout together, so bounds
    // checks and allocations stop at the new end while the file is still its old length.
    state.allocators.resize_to(*shrunk);
    state.header.set_layout(*shrunk);
    publish_layout(*shrunk);
    return shrunk;
}

std::expected<void, StorageError> PageManager::durable_commit(std::optional<TreeHeader> data_root,
                                                              std::optional<TreeHeader> system_root,
                                                              TransactionId transaction_id, bool two_phase,
                                                              ShrinkMode shrink) {
    // Commits run only on a file that needs no repair; otherwise the process stops.
    assert_no_recovery_needed();

    DatabaseHeader header;
    DamagedSlots damaged;
    std::optional<DatabaseLayout> shrunk;
    {
        auto guard = state_mutex_.lock();
        if (shrink != ShrinkMode::Off) shrunk = decide_shrink(state_, shrink);
        // The header is copied and edited outside the lock, so the state lock is not held across
        // the flushes; the copy is installed only after the last sync.
        header = state_.header;
        damaged = state_.damaged_slots;
    }

    // The live header stays as it is until everything below is durable, so
    // readers keep seeing the previous commit meanwhile.
    const std::size_t written_slot = header.primary_slot ^ 1;
    // Kept so that the install below can check that the secondary slot did not change while the
    // lock was released.
    const TransactionId previous_secondary_id = header.secondary().transaction_id;
    header.secondary() = CommitSlot{FILE_FORMAT_VERSION, data_root, system_root, transaction_id};
    // This slot gets fresh contents, so its damaged bytes are no longer preserved; a damaged other
    // slot is still written back as stored.
    damaged[written_slot].reset();

    // Any failure past this point may have left part of the new header in the write buffer or on
    // disk, so recovery is demanded; state_ stays untouched.
    auto fail = [this](StorageError error) -> std::expected<void, StorageError> {
        needs_recovery_.store(true, std::memory_order_release);
        return std::unexpected(std::move(error));
    };
    if (auto r = write_header(*file_, header, damaged); !r) return fail(r.error());
    if (two_phase) {
        // The new slot is durable while the old primary is still in force.
        if (auto r = file_->flush_and_sync(); !r) return fail(r.error());
    }
    // The second header write differs only in which slot is primary and in the two-phase flag; in
    // a one-phase commit nothing is flushed between the two writes.
    header.swap_primary_slot();
    header.two_phase_commit = two_phase;
    if (auto r = write_header(*file_, header, damaged); !r) return fail(r.error());
    // In a one-phase commit this one flush writes the data pages and the
    // header together.
    if (auto r = file_->flush_and_sync(); !r) return fail(r.error());
    if (shrunk) {
        // Cut only once the smaller layout is durable.
        if (auto r = file_->set_file_len(shrunk->len()); !r) return fail(r.error());
    }

    // Same lock order as everywhere else: state, then unpersisted, then uncommitted. Every run
    // allocated since the last durable commit is now durable, so both sets empty.
    auto state_guard = state_mutex_.lock();
    auto unpersisted_guard = unpersisted_mutex_.lock();
    auto uncommitted_guard = uncommitted_mutex_.lock();
    uncommitted_pages_.clear();
    unpersisted_pages_.clear();
    // No other commit may have filled the secondary slot meanwhile.
    assert_equal(state_.header.secondary().transaction_id, previous_secondary_id);
    // The newly written slot is now primary, so the latest commit is read from there.
    state_.header = header;
    state_.latest_in_secondary = false;
    state_.damaged_slots[written_slot].reset();
    return {};
}

// Only the in-memory secondary slot changes; no header is written, so a crash falls back to the
// last durable commit, whose runs the unpersisted set keeps apart.
std::expected<void, StorageError> PageManager::non_durable_commit(std::optional<TreeHeader> data_root,
                                                                  std::optional<TreeHeader> system_root,
                                                                  TransactionId transaction_id) {
    assert_no_recovery_needed();
    {
        auto unpersisted_guard = unpersisted_mutex_.lock();
        auto uncommitted_guard = uncommitted_mutex_.lock();
        // This transaction's runs join the unpersisted set, where free_if_unpersisted can still
        // free them until a durable commit.
        unpersisted_pages_.merge_from(uncommitted_pages_);
    }
    // A failed flush returns before the slot changes, so the latest commit in memory is still the
    // previous one.
    if (auto r = file_->flush_write_buffer(); !r) return r;

    auto state_guard = state_mutex_.lock();
    state_.header.secondary() = CommitSlot{FILE_FORMAT_VERSION, data_root, system_root, transaction_id};
    state_.latest_in_secondary = true;
    // The slot now holds a commit, so later header writes write it normally instead of its damaged
    // stored bytes.
    state_.damaged_slots[state_.header.primary_slot ^ 1].reset();
    return {};
}

std::expected<void, StorageError> PageManager::clear_recovery_flag() {
    // Holding the state lock across the edit and the header write keeps any commit from
    // interleaving between them.
    auto guard = state_mutex_.lock();
    state_.header.recovery_required = false;
    if (auto r = write_header(*file_, state_.header, state_.damaged_slots); !r) return r;
    auto synced = file_->flush_and_sync();
    needs_recovery_.store(false, std::memory_order_release);
    return synced;
}

// --- the saved allocator state ---------------------------------------------------

std::expected<std::uint32_t, StorageError> PageManager::reserve_allocator_state(
    AllocatorStateWriter& table, TransactionId transaction_id) {
    // Lengths are measured under the state lock, but the inserts run outside it because they
    // allocate and allocate() takes that lock. The returned region count lets
    // try_save_allocator_state detect a layout change since.
    std::vector<std::size_t> region_lens;
    std::size_t tracker_len = 0;
    {
        auto guard = state_mutex_.lock();
        const std::uint32_t num_regions = state_.header.layout().num_regions();
        region_lens.reserve(num_regions);
        for (std::uint32_t r = 0; r < num_regions; ++r) {
            region_lens.push_back(state_.allocators.regions[r].serialized_len());
        }
        tracker_len = state_.allocators.tracker.serialized_len();
    }
    // The inserts allocate pages and so change the allocators: the records
    // are written only afterwards, into this reserved space.
    std::vector<std::uint8_t> zeros;
    for (std::uint32_t r = 0; r < region_lens.size(); ++r) {
        zeros.assign(region_lens[r], 0);
        if (auto i = table.insert(AllocatorStateKey::for_region(r), zeros); !i)
            return std::unexpected(i.error());
    }
    zeros.assign(tracker_len, 0);
    if (auto i = table.insert(AllocatorStateKey::region_tracker(), zeros); !i)
        return std::unexpected(i.error());
    // Eight bytes, the exact length is_valid_allocator_state requires.
    std::uint8_t id[8];
    store_u64(id, transaction_id);
    if (auto i = table.insert(AllocatorStateKey::transaction_id(), id); !i) return std::unexpected(i.error());
    return static_cast<std::uint32_t>(region_lens.size());
}

std::expected<bool, StorageError> PageManager::try_save_allocator_state(AllocatorStateWriter& table,
                                                                        std::uint32_t num_regions) {
    // Held across the table writes, which therefore must not allocate.
    auto guard = state_mutex_.lock();
    // The inserts grew the file and added a region, so the reservation no longer matches and the
    // caller starts again.
    if (num_regions != state_.header.layout().num_regions()) return false;

    auto save = [&table](const AllocatorStateKey& key,
                         const std::vector<std::uint8_t>& record) -> std::expected<bool, StorageError> {
        auto stored = table.stored_len(key);
        if (!stored) return std::unexpected(stored.error());
        fatal_unless(stored->has_value(), "assertion failed: the reserved allocator state entry exists");
        // A record may not grow past its reserved space: with 40 bytes reserved and 48 now needed,
        // saving stops with false; a shorter record is written in place.
        if (**stored < record.size()) return false;
        if (auto w = table.overwrite_in_place(key, record); !w) return std::unexpected(w.error());
        return true;
    };
    for (std::uint32_t r = 0; r < num_regions; ++r) {
        auto saved = save(AllocatorStateKey::for_region(r), state_.allocators.regions[r].to_bytes());
        // The first error or too-small entry ends the save and is passed through.
        if (!saved || !*saved) return saved;
    }
    return save(AllocatorStateKey::region_tracker(), state_.allocators.tracker.to_bytes());
}

std::expected<bool, StorageError> PageManager::is_valid_allocator_state(
    const AllocatorStateReader& table) const {
    // An empty table or a missing id means there is no state to load, which is not an error; an id
    // of the wrong length is damage.
    auto empty = table.is_empty();
    if (!empty) return std::unexpected(empty.error());
    if (*empty) return false;
    auto id = table.get(AllocatorStateKey::transaction_id());
    if (!id) return std::unexpected(id.error());
    if (!id->has_value()) return false;
    if ((*id)->size() != sizeof(TransactionId)) {
        return std::unexpected(allocator_state_damaged("the transaction id is not 8 bytes long"));
    }
    // After a non-durable commit the latest id comes from the secondary slot, so only state saved
    // by that commit matches.
    auto latest = get_latest_transaction_id();
    if (!latest) return std::unexpected(latest.error());
    return load_u64((*id)->data()) == *latest;
}

std::expected<void, StorageError> PageManager::load_allocator_state(const AllocatorStateReader& table) {
    auto valid = is_valid_allocator_state(table);
    if (!valid) return std::unexpected(valid.error());
    fatal_unless(*valid, "assertion failed: self.is_valid_allocator_state(tree)?");

    std::vector<BuddyAllocator> regions;
    std::optional<StorageError> damage;
    // The callback cannot return an error, so the first damage is kept, later regions are skipped,
    // and it is reported after the walk.
    auto read = table.for_each_region([&](std::uint32_t region, std::span<const std::uint8_t> bytes) {
        if (damage) return;
        // Regions must come in order, each once: loading them as they come
        // would put a region's allocator in another region's place and hand
        // out pages that are in use.
        if (region != regions.size()) {
            damage = allocator_state_damaged("region " + std::to_string(region) + " is out of sequence");
            return;
        }
        auto allocator = BuddyAllocator::from_bytes(bytes);
        if (!allocator) {
            damage = allocator.error();
            return;
        }
        regions.push_back(std::move(*allocator));
    });
    if (!read) return read;
    if (damage) return std::unexpected(*damage);

    auto tracker_bytes = table.get(AllocatorStateKey::region_tracker());
    if (!tracker_bytes) return std::unexpected(tracker_bytes.error());
    if (!tracker_bytes->has_value())
        return std::unexpected(allocator_state_damaged("the region tracker is missing"));
    auto tracker = RegionTracker::from_bytes(**tracker_bytes);
    if (!tracker) return std::unexpected(tracker.error());

    {
        // All parts are replaced together under one lock, so no allocation sees a mix of old and
        // loaded allocators.
        auto guard = state_mutex_.lock();
        state_.allocators.tracker = std::move(*tracker);
        state_.allocators.regions = std::move(regions);
        // The close-time commit shrinks the file after it saved the state, so
        // the layout in the header wins.
        state_.allocators.resize_to(state_.header.layout());
        // Cleared in memory only; the flag on disk stays set until the next header write.
        state_.header.recovery_required = false;
    }
    needs_recovery_.store(false, std::memory_order_release);
    return {};
}

// --- close -------------------------------------------------------------------------

std::expected<void, StorageError> PageManager::close() {
    // Clearing the flag is skipped when the file needs recovery or an exception is unwinding,
    // leaving the flag set on disk for the next open.
    if (!needs_recovery() && std::uncaught_exceptions() == 0) {
        auto [guard, poisoned] = state_mutex_.lock_checked();
        // A poisoned lock returns before the file is closed.
        if (poisoned) return std::unexpected(StorageError::lock_poisoned());
        // A failed flush leaves the recovery flag set on disk, so the next
        // open repairs; the file is still closed below.
        if (file_->flush_and_sync()) {
            state_.header.recovery_required = false;
            if (auto r = write_header(*file_, state_.header, state_.damaged_slots); !r) return r;
            if (auto r = file_->flush_and_sync(); !r) return r;
        }
    }
    return file_->close();
}

}  // namespace tarvek::engine
