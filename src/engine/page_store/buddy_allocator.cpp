/*
 * Tracks which page runs of a region are free, with one HierarchicalBitmap per order k, where a
 * clear bit i means pages i * 2^k through (i + 1) * 2^k - 1 form one free run. Free runs never
 * overlap: alloc splits a larger run when its own order has none, and free_unchecked merges a
 * freed run with its clear buddy, moving the pair one order up. free checks the run against every
 * order through run_state first, and record_alloc carves a given run out of whatever free run
 * holds it. resize frees or claims the pages at the end, after or before resizing each bitmap. The
 * record stores the highest order, the page count, and each bitmap with its end offset.
 */
#include "engine/page_store/buddy_allocator.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "base/bytes.hpp"
#include "base/fatal.hpp"

namespace tarvek::engine {

namespace {

// Order of the alignment of page `a`: its trailing zero bits, 32 for page 0.
std::uint32_t alignment_order(std::uint64_t a) noexcept {
    // countr_zero(0) would be 64; 32 exceeds every allowed order, so the loops that walk up to an
    // alignment boundary stop at once for page 0.
    return a == 0 ? 32 : static_cast<std::uint32_t>(std::countr_zero(a));
}

std::uint32_t checked_u32(std::size_t v) {
    fatal_unless(v <= std::numeric_limits<std::uint32_t>::max(),
                 "region allocator record offset does not fit in 32 bits");
    return static_cast<std::uint32_t>(v);
}

// "5 of order 2"
std::string run_name(std::uint32_t page_index, std::uint8_t order) {
    return std::to_string(page_index) + " of order " + std::to_string(order);
}

}  // namespace

BuddyAllocator::BuddyAllocator(std::uint32_t pages, std::uint32_t max_page_capacity) : len_(pages) {
    fatal_unless(max_page_capacity > 0, "assertion failed: max_page_capacity > 0");
    // The largest order whose run fits in max_page_capacity: 1000 has bit width 10, giving order 9
    // (512 pages), capped at MAX_PAGE_ORDER.
    max_order_ =
        static_cast<std::uint8_t>(std::min<int>(std::bit_width(max_page_capacity) - 1, MAX_PAGE_ORDER));
    orders_.reserve(max_order_ + 1u);
    for (std::uint8_t k = 0; k <= max_order_; ++k) {
        // Order k holds pages >> k bits, so a trailing partial run at that order has no bit and
        // its pages are covered by smaller orders.
        orders_.emplace_back(pages >> k, pages >> k, max_page_capacity >> k);
    }
    // Greedy: the largest aligned runs first, from page 0 upward.
    std::uint64_t f = 0;
    for (int k = max_order_; k >= 0; --k) {
        const std::uint64_t run = std::uint64_t{1} << k;
        // Example: 13 pages with max order 3 free order 3 run 0 (pages 0..7), order 2 run 2 (pages
        // 8..11) and order 0 run 12. f stays a multiple of every later run size, so each run is
        // aligned.
        while (f + run <= pages) {
            orders_[k].clear(static_cast<std::uint32_t>(f >> k));
            f += run;
        }
    }
    fatal_unless(f == pages, "assertion failed: the free runs cover the region");
}

const HierarchicalBitmap& BuddyAllocator::order_bitmap(std::uint8_t order) const {
    fatal_unless(order <= max_order_, "assertion failed: order <= self.max_order");
    return orders_[order];
}

std::optional<std::uint32_t> BuddyAllocator::alloc(std::uint8_t order) {
    if (order > max_order_) {
        return std::nullopt;
    }
    // first_clear_bit returns the lowest free run of this order, so allocations pack toward page
    // 0.
    if (const auto bit = orders_[order].first_clear_bit()) {
        orders_[order].set(*bit);
        return bit;
    }
    // The recursion ends at max_order_, where finding no free run means nothing of this order is
    // left.
    const auto upper = alloc(order + 1);
    if (!upper) {
        return std::nullopt;
    }
    // Split: keep the lower half, the upper half becomes a free run.
    orders_[order].clear(2 * *upper + 1);
    return 2 * *upper;
}

BuddyAllocator::RunState BuddyAllocator::run_state(std::uint32_t page_index, std::uint8_t order) const {
    fatal_unless(order <= max_order_ && page_index < order_len(order),
                 "assertion failed: page run within the region");
    // A free page lies in exactly one clear run: the run itself or a larger
    // run holding it makes the whole run free...
    for (std::uint8_t k = order; k <= max_order_; ++k) {
        // The enclosing run at order k has index page_index >> (k - order); an index at or past
        // order_len(k) has no bit because that run would reach beyond the region.
        const std::uint32_t index = page_index >> (k - order);
        if (index < order_len(k) && !orders_[k].get(index)) {
            return RunState::Free;
        }
    }
    // ...a smaller run inside it makes it partly free.
    for (std::uint8_t k = 0; k < order; ++k) {
        const std::uint32_t shift = order - k;
        // At order k, the 2^shift bits starting at page_index << shift cover exactly this run's
        // pages, which is the aligned range all_set_aligned expects.
        if (!orders_[k].all_set_aligned(page_index << shift, std::uint32_t{1} << shift)) {
            return RunState::PartlyFree;
        }
    }
    return RunState::Allocated;
}

bool BuddyAllocator::is_allocated(std::uint32_t page_index, std::uint8_t order) const {
    return run_state(page_index, order) == RunState::Allocated;
}

void BuddyAllocator::free(std::uint32_t page_index, std::uint8_t order) {
    if (order > max_order_ || page_index >= order_len(order)) [[unlikely]] {
        fatal("free of page run " + run_name(page_index, order) + " beyond a region of " +
              std::to_string(len_) + " pages");
    }
    // Free and PartlyFree stop the process; only a fully allocated run is released.
    switch (run_state(page_index, order)) {
        case RunState::Allocated:
            free_unchecked(page_index, order);
            return;
        case RunState::Free:
            fatal("double free of page run " + run_name(page_index, order));
        case RunState::PartlyFree:
            fatal("free of page run " + run_name(page_index, order) + ", which is partly free");
    }
}

void BuddyAllocator::free_unchecked(std::uint32_t page_index, std::uint8_t order) {
    while (order < max_order_) {
        const std::uint32_t buddy = page_index ^ 1;
        // Merging ends when the buddy is past the order's length or its bit is set (allocated,
        // split, or inside a larger run); the run is then freed at this order.
        if (buddy >= order_len(order) || orders_[order].get(buddy)) {
            orders_[order].clear(page_index);
            return;
        }
        // The buddy leaves the free runs of this order; the pair goes up.
        orders_[order].set(buddy);
        // The merged run's index one order up is the lower index halved: runs 4 and 5 at order 0
        // become run 2 at order 1.
        page_index /= 2;
        ++order;
    }
    // At max_order_ there is no higher order, so neighbouring runs of that size stay separate.
    orders_[max_order_].clear(page_index);
}

void BuddyAllocator::record_alloc(std::uint32_t page_index, std::uint8_t order) {
    fatal_unless(order <= max_order_, "assertion failed: order <= self.max_order");
    // A clear bit means this exact run is free and is taken as it is.
    if (!orders_[order].get(page_index)) {
        orders_[order].set(page_index);
        return;
    }
    // The run lies inside a larger free run: take that one, give back the buddy.
    record_alloc(page_index / 2, order + 1);
    orders_[order].clear(page_index ^ 1);
}

std::uint32_t BuddyAllocator::free_pages_at_end() const {
    if (len_ == 0) {
        return 0;
    }
    std::uint32_t last = len_ - 1;
    std::uint32_t count = 0;
    for (;;) {
        std::optional<std::uint8_t> found;
        // Free runs are disjoint, so at most one order has a clear run holding `last`, and that
        // run ends at `last` because the pages after it were already counted.
        for (std::uint8_t k = 0; k <= max_order_; ++k) {
            const std::uint32_t index = last >> k;
            if (index < order_len(k) && !orders_[k].get(index)) {
                found = k;
                break;
            }
        }
        if (!found) {
            return count;
        }
        const std::uint32_t run = std::uint32_t{1} << *found;
        count += run;
        // A run that starts at page 0 ends the walk; subtracting it would wrap below zero.
        if (last < run) {
            return count;
        }
        last -= run;
    }
}

std::optional<std::uint8_t> BuddyAllocator::highest_free_order() const {
    for (int k = max_order_; k >= 0; --k) {
        // Each check reads one root word.
        if (orders_[k].first_clear_bit()) {
            return static_cast<std::uint8_t>(k);
        }
    }
    return std::nullopt;
}

void BuddyAllocator::resize(std::uint32_t new_len) {
    const std::uint64_t old = len_;
    const std::uint64_t target = new_len;
    if (target > old) {
        for (std::uint8_t k = 0; k <= max_order_; ++k) {
            // The bitmaps grow first with their new bits set, so the new pages read as allocated
            // until they are freed below.
            orders_[k].resize(new_len >> k);
        }
        // Free the new pages: first runs up to the next alignment boundary
        // (each merges with what lies below it), then greedily top-down.
        std::uint64_t a = old;
        // Example: old 13, target 32 and max order 4 free page 13 at order 0, then pages 14..15 at
        // order 1; at 16 the alignment reaches the max order, and the greedy pass frees order 4
        // run 1.
        for (std::uint32_t d = alignment_order(a); d < max_order_ && a + (std::uint64_t{1} << d) <= target;
             d = alignment_order(a)) {
            free_unchecked(static_cast<std::uint32_t>(a >> d), static_cast<std::uint8_t>(d));
            a += std::uint64_t{1} << d;
        }
        for (int k = max_order_; k >= 0; --k) {
            const std::uint64_t run = std::uint64_t{1} << k;
            while (a + run <= target) {
                free_unchecked(static_cast<std::uint32_t>(a >> k), static_cast<std::uint8_t>(k));
                a += run;
            }
        }
        fatal_unless(a == target, "assertion failed: the freed runs cover the grown region");
    } else {
        // Mark the dropped pages allocated, so every bit beyond the new
        // lengths is set once the bitmaps are cut.
        std::uint64_t d = target;
        // This mirrors the grow path over the pages from target to old. record_alloc splits any
        // free run that spans the cut and gives the kept part back at smaller orders.
        for (std::uint32_t e = alignment_order(d); e < max_order_ && d + (std::uint64_t{1} << e) <= old;
             e = alignment_order(d)) {
            record_alloc(static_cast<std::uint32_t>(d >> e), static_cast<std::uint8_t>(e));
            d += std::uint64_t{1} << e;
        }
        for (int k = max_order_; k >= 0; --k) {
            const std::uint64_t run = std::uint64_t{1} << k;
            while (d + run <= old) {
                record_alloc(static_cast<std::uint32_t>(d >> k), static_cast<std::uint8_t>(k));
                d += run;
            }
        }
        fatal_unless(d == old, "assertion failed: the dropped runs cover the cut pages");
        // The bitmaps are cut only now, when every dropped bit is set, as
        // HierarchicalBitmap::resize requires for a shrink.
        for (std::uint8_t k = 0; k <= max_order_; ++k) {
            orders_[k].resize(new_len >> k);
        }
    }
    len_ = new_len;
}

std::size_t BuddyAllocator::serialized_len() const noexcept {
    // The header is the order byte, three zero bytes, the u32 page count, and one u32 end offset
    // per order.
    std::size_t total = 8 + 4 * orders_.size();
    for (const auto& bitmap : orders_) {
        total += bitmap.serialized_len();
    }
    return total;
}

std::vector<std::uint8_t> BuddyAllocator::to_bytes() const {
    const std::size_t header = 8 + 4 * orders_.size();
    std::vector<std::uint8_t> out;
    out.reserve(serialized_len());
    out.push_back(max_order_);
    out.insert(out.end(), 3, 0);
    append_le(out, len_);
    std::size_t end = header;
    for (const auto& bitmap : orders_) {
        // Offsets are ends measured from the record start: with max order 2, the first bitmap
        // starts at 8 + 12 = 20.
        end += bitmap.serialized_len();
        append_le(out, checked_u32(end));
    }
    for (const auto& bitmap : orders_) {
        bitmap.append_to(out);
    }
    return out;
}

std::expected<BuddyAllocator, StorageError> BuddyAllocator::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8) {
        return std::unexpected(StorageError::corrupted("region allocator record is shorter than 8 bytes"));
    }
    BuddyAllocator allocator;
    allocator.max_order_ = bytes[0];
    allocator.len_ = load_u32(bytes.data() + 4);
    // A larger order byte is refused before it is used to size the offset header.
    if (allocator.max_order_ > MAX_PAGE_ORDER) {
        return std::unexpected(StorageError::corrupted("region allocator record has an order above 20"));
    }
    const std::size_t orders = allocator.max_order_ + 1u;
    std::size_t start = 8 + 4 * orders;
    if (start > bytes.size()) {
        return std::unexpected(
            StorageError::corrupted("region allocator record is shorter than its offsets"));
    }
    allocator.orders_.reserve(orders);
    for (std::size_t k = 0; k < orders; ++k) {
        // Bitmap k spans from the previous end to its own end, and each one is fully checked by
        // HierarchicalBitmap::from_bytes.
        const std::size_t end = load_u32(bytes.data() + 8 + 4 * k);
        if (end < start || end > bytes.size()) {
            return std::unexpected(
                StorageError::corrupted("region allocator offsets are out of order or beyond the record"));
        }
        auto bitmap = HierarchicalBitmap::from_bytes(bytes.subspan(start, end - start));
        if (!bitmap) {
            return std::unexpected(std::move(bitmap.error()));
        }
        // Each order must hold len >> k bits, the lengths that the constructor and resize give it.
        if (bitmap->len() != (allocator.len_ >> k)) {
            return std::unexpected(
                StorageError::corrupted("region allocator bitmap does not match the region length"));
        }
        allocator.orders_.push_back(std::move(*bitmap));
        start = end;
    }
    return allocator;
}

}  // namespace tarvek::engine
