/*
 * Keeps the file-wide allocation state: a RegionTracker with one bitmap per order, all the same
 * length, and an Allocators pair of that tracker plus a BuddyAllocator per region. mark_free
 * clears a region's bit at the given order and every smaller one; mark_full sets it at that order
 * and every larger one. The tracker is stored as a count, the byte length of each bitmap, then the
 * bitmaps, and from_bytes checks each part before trusting it. resize_to grows or shrinks the
 * buddy allocators and updates the tracker to match.
 */
#include "engine/page_store/region.hpp"

#include <algorithm>
#include <limits>

#include "base/bytes.hpp"
#include "base/fatal.hpp"

namespace tarvek::engine {

namespace {

// Lengths in the stored record are u32, so a larger value is fatal instead of being truncated.
std::uint32_t checked_u32(std::size_t v) {
    fatal_unless(v <= std::numeric_limits<std::uint32_t>::max(),
                 "region tracker record length does not fit in 32 bits");
    return static_cast<std::uint32_t>(v);
}

}  // namespace

RegionTracker::RegionTracker(std::uint32_t regions) {
    // At least 1000 regions are tracked from the start, so early file growth fits the bitmaps
    // built here without calling resize.
    const std::uint32_t len = std::max(regions, REGION_TRACKER_MIN_REGIONS);
    order_trackers_.reserve(REGION_TRACKER_ORDERS);
    for (std::uint32_t k = 0; k < REGION_TRACKER_ORDERS; ++k) {
        order_trackers_.emplace_back(len, len, MAX_REGIONS);
    }
}

const HierarchicalBitmap& RegionTracker::order_tracker(std::uint8_t order) const {
    fatal_unless(order < order_trackers_.size(), "assertion failed: order < self.order_trackers.len()");
    return order_trackers_[order];
}

std::optional<std::uint32_t> RegionTracker::find_free(std::uint8_t order) const {
    return order_tracker(order).first_clear_bit();
}

void RegionTracker::mark_free(std::uint8_t order, std::uint32_t region) {
    fatal_unless(order < order_trackers_.size(), "assertion failed: order < self.order_trackers.len()");
    // A free run of some order can be split into runs of every smaller order, so the region's bit
    // is cleared in orders 0 through `order`.
    for (std::uint32_t k = 0; k <= order; ++k) {
        order_trackers_[k].clear(region);
    }
}

void RegionTracker::mark_full(std::uint8_t order, std::uint32_t region) {
    fatal_unless(order < order_trackers_.size(), "assertion failed: order < self.order_trackers.len()");
    // A region with no free run of this order cannot have a larger one, since a larger run would
    // split into this order, so every higher order is set too.
    for (std::size_t k = order; k < order_trackers_.size(); ++k) {
        order_trackers_[k].set(region);
    }
}

void RegionTracker::resize(std::uint32_t regions) {
    for (auto& bitmap : order_trackers_) {
        bitmap.resize(regions);
    }
}

std::size_t RegionTracker::serialized_len() const noexcept {
    // Four bytes hold the count and four more hold each bitmap's length. With 21 orders that is 4
    // + 84 = 88 bytes before the bitmaps.
    std::size_t total = 4 + 4 * order_trackers_.size();
    for (const auto& bitmap : order_trackers_) {
        total += bitmap.serialized_len();
    }
    return total;
}

std::vector<std::uint8_t> RegionTracker::to_bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(serialized_len());
    append_le(out, checked_u32(order_trackers_.size()));
    for (const auto& bitmap : order_trackers_) {
        append_le(out, checked_u32(bitmap.serialized_len()));
    }
    for (const auto& bitmap : order_trackers_) {
        bitmap.append_to(out);
    }
    return out;
}

std::expected<RegionTracker, StorageError> RegionTracker::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) {
        return std::unexpected(StorageError::corrupted("region tracker record is shorter than 4 bytes"));
    }
    const std::uint32_t count = load_u32(bytes.data());
    // Allocation and freeing address every order up to the largest one.
    if (count != REGION_TRACKER_ORDERS) {
        return std::unexpected(StorageError::corrupted("region tracker record does not hold 21 orders"));
    }
    std::size_t start = 4 + 4 * std::size_t{count};
    if (start > bytes.size()) {
        return std::unexpected(StorageError::corrupted("region tracker record is shorter than its lengths"));
    }
    RegionTracker tracker;
    tracker.order_trackers_.reserve(count);
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::size_t length = load_u32(bytes.data() + 4 + 4 * std::size_t{k});
        // Comparing against the bytes remaining, rather than adding start and length, cannot
        // overflow. start stays within bytes.size() because every step adds a length that passed
        // this check.
        if (length > bytes.size() - start) {
            return std::unexpected(StorageError::corrupted("region tracker bitmap runs past the record"));
        }
        auto bitmap = HierarchicalBitmap::from_bytes(bytes.subspan(start, length));
        if (!bitmap) {
            return std::unexpected(std::move(bitmap.error()));
        }
        // Every bitmap must match the length of order 0, because len() reads only the first bitmap
        // and one region index addresses them all.
        if (k > 0 && bitmap->len() != tracker.order_trackers_.front().len()) {
            return std::unexpected(StorageError::corrupted("region tracker bitmaps differ in length"));
        }
        tracker.order_trackers_.push_back(std::move(*bitmap));
        start += length;
    }
    return tracker;
}

// Each region starts wholly free, so its bit is cleared for every order up to its allocator's max
// order.
Allocators::Allocators(const DatabaseLayout& layout) : tracker(layout.num_regions()) {
    const std::uint32_t full_pages = layout.full_region_layout().num_pages();
    const std::uint32_t count = layout.num_regions();
    regions.reserve(count);
    for (std::uint32_t r = 0; r < count; ++r) {
        BuddyAllocator& allocator = regions.emplace_back(layout.region_layout(r).num_pages(), full_pages);
        tracker.mark_free(allocator.max_order(), r);
    }
}

void Allocators::resize_to(const DatabaseLayout& layout) {
    const std::uint32_t new_count = layout.num_regions();
    fatal_unless(new_count > 0, "assertion failed: region < self.num_regions()");
    const std::uint32_t old_count = static_cast<std::uint32_t>(regions.size());
    const std::uint32_t new_last_pages = layout.region_layout(new_count - 1).num_pages();
    const std::uint32_t full_pages = layout.full_region_layout().num_pages();

    const auto highest_free_order = [](const BuddyAllocator& allocator) {
        const auto order = allocator.highest_free_order();
        fatal_unless(order.has_value(), "assertion failed: a grown region has a free run");
        return *order;
    };

    // A region vector with no allocators is treated as a last region of 0 pages.
    const std::uint32_t old_last_pages = regions.empty() ? 0 : regions.back().len();
    if (new_count == old_count && new_last_pages == old_last_pages) {
        return;
    }
    // Growth: existing regions may only gain pages. Each one that grew, and each new one, has its
    // bits cleared up to its highest free order.
    if (new_count > old_count || (new_count == old_count && new_last_pages > old_last_pages)) {
        for (std::uint32_t r = 0; r < new_count; ++r) {
            const std::uint32_t pages = layout.region_layout(r).num_pages();
            if (r < old_count) {
                BuddyAllocator& allocator = regions[r];
                fatal_unless(pages >= allocator.len(),
                             "assertion failed: new_region.num_pages() >= allocator.len()");
                if (pages == allocator.len()) {
                    continue;
                }
                allocator.resize(pages);
                tracker.mark_free(highest_free_order(allocator), r);
            } else {
                BuddyAllocator allocator(pages, full_pages);
                const std::uint8_t order = highest_free_order(allocator);
                // The tracker grows one region at a time, and only once r passes its current
                // length of at least 1000.
                if (r >= tracker.len()) {
                    tracker.resize(r + 1);
                }
                tracker.mark_free(order, r);
                regions.push_back(std::move(allocator));
            }
        }
        return;
    }
    // Shrink: dropped regions are set in every order, so find_free never offers them. The tracker
    // itself keeps its length.
    for (std::uint32_t r = new_count; r < old_count; ++r) {
        tracker.mark_full(0, r);
    }
    regions.erase(regions.begin() + new_count, regions.end());
    // The surviving last region is trimmed when the new layout makes it shorter, including the
    // case where the region count is unchanged.
    if (new_last_pages < regions.back().len()) {
        regions.back().resize(new_last_pages);
    }
}

}  // namespace tarvek::engine
