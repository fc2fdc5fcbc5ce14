// Allocation, file growth and freeing of page runs. Everything here runs on
// the thread of the one write transaction.

#include "base/fatal.hpp"
#include "engine/tree_store/page_store/page_manager.hpp"

namespace tarvek::engine {

std::expected<WritablePage, StorageError> PageManager::allocate(std::uint64_t size) {
    const std::uint32_t order = order_for_size(size, page_size_);
    fatal_unless(order <= MAX_PAGE_ORDER, "assertion failed: order <= MAX_PAGE_ORDER");
    const auto k = static_cast<std::uint8_t>(order);

    auto guard = state_mutex_.lock();
    std::optional<PageNumber> page = allocate_in_regions(state_, k);
    if (!page) {
        if (auto grown = grow(state_, k); !grown) return std::unexpected(grown.error());
        page = allocate_in_regions(state_, k);
        fatal_unless(page.has_value(), "no free page run after growing the file");
    }
    {
        auto set_guard = uncommitted_mutex_.lock();
        uncommitted_pages_.insert(*page);
    }
    // A failure leaves the run allocated and uncommitted until the
    // transaction ends.
    auto writable = file_->write(page_offset(*page), page_len(*page), true);
    if (!writable) return std::unexpected(writable.error());
    writable->set_page_number(*page);
    return writable;
}

std::optional<PageNumber> PageManager::allocate_in_regions(State& state, std::uint8_t order) {
    Allocators& allocators = state.allocators;
    while (auto region = allocators.tracker.find_free(order)) {
        fatal_unless(*region < allocators.regions.size(),
                     "assertion failed: region < self.region_allocators.len()");
        if (auto index = allocators.regions[*region].alloc(order)) {
            return PageNumber{*region, *index, order};
        }
        // No run of this order or larger is left there.
        allocators.tracker.mark_full(order, *region);
    }
    return std::nullopt;
}

std::expected<void, StorageError> PageManager::grow(State& state, std::uint8_t order) {
    const DatabaseLayout layout = state.header.layout();
    const std::uint64_t trailing_bytes = std::uint64_t{layout.trailing_region_data_pages()} * page_size_;
    const std::uint64_t full_bytes = std::uint64_t{region_max_data_pages_} * page_size_;
    const std::uint64_t wanted = growth_target_bytes(layout.num_full_regions(), trailing_bytes, full_bytes,
                                                     std::uint64_t{page_size_} << order);
    const DatabaseLayout grown =
        DatabaseLayout::calculate(wanted, region_max_data_pages_, region_header_pages_, page_size_);
    fatal_unless(grown.len() >= layout.len(), "assertion failed: new_layout.len() >= layout.len()");

    auto result = file_->set_file_len(grown.len());
    // The new length must be durable before a commit writes a header that
    // names the grown layout: one sync that writes the header may otherwise
    // reach the disk before the length does, and a crash then leaves a file
    // shorter than the layout its header names, which no open accepts.
    if (result) result = file_->sync_data();
    if (!result) {
        needs_recovery_.store(true, std::memory_order_release);
        return result;
    }
    state.allocators.resize_to(grown);
    state.header.set_layout(grown);
    publish_layout(grown);
    return {};
}

void PageManager::free(PageNumber page, PageTracker::Locked& tracker) {
    {
        auto guard = uncommitted_mutex_.lock();
        uncommitted_pages_.erase(page);
    }
    free_inner(page, tracker);
}

bool PageManager::free_if_uncommitted(PageNumber page, PageTracker::Locked& tracker) {
    bool was_there = false;
    {
        auto guard = uncommitted_mutex_.lock();
        was_there = uncommitted_pages_.erase(page);
    }
    if (was_there) free_inner(page, tracker);
    return was_there;
}

bool PageManager::free_if_unpersisted(PageNumber page, PageTracker::Locked& tracker) {
    bool was_there = false;
    {
        auto guard = unpersisted_mutex_.lock();
        was_there = unpersisted_pages_.erase(page);
    }
    if (was_there) free_inner(page, tracker);
    return was_there;
}

bool PageManager::uncommitted(PageNumber page) const {
    auto guard = uncommitted_mutex_.lock();
    return uncommitted_pages_.contains(page);
}

void PageManager::find_uncommitted(std::span<const PageNumber> pages, std::vector<std::size_t>& out) const {
    auto guard = uncommitted_mutex_.lock();
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (uncommitted_pages_.contains(pages[i])) out.push_back(i);
    }
}

bool PageManager::unpersisted(PageNumber page) const {
    auto guard = unpersisted_mutex_.lock();
    return unpersisted_pages_.contains(page);
}

void PageManager::free_inner(PageNumber page, PageTracker::Locked& tracker) {
    tracker.remove(page);
    auto guard = state_mutex_.lock();
    return_run(state_, page);
}

void PageManager::return_run(State& state, PageNumber page) {
    Allocators& allocators = state.allocators;
    fatal_unless(page.region < allocators.regions.size(),
                 "assertion failed: region < self.region_allocators.len()");
    allocators.regions[page.region].free(page.page_index, page.page_order);
    // Only orders up to the run's own are marked; a merge into a larger run
    // is found again when a run of that order is freed there.
    allocators.tracker.mark_free(page.page_order, page.region);
    // Neither cache may keep the run: a later allocation of the same offset
    // (perhaps with another length) must start from fresh bytes, and the
    // pending bytes must never reach the file.
    const std::uint64_t offset = page_offset(page);
    file_->evict_cached_page(offset, page_len(page));
    file_->cancel_pending_write(offset);
}

void PageManager::mark_page_allocated(PageNumber page) {
    auto guard = state_mutex_.lock();
    Allocators& allocators = state_.allocators;
    fatal_unless(page.region < allocators.regions.size(),
                 "assertion failed: region < self.region_allocators.len()");
    allocators.regions[page.region].record_alloc(page.page_index, page.page_order);
}

std::expected<void, StorageError> PageManager::release_uncommitted_pages() {
    assert_no_recovery_needed();
    auto state_guard = state_mutex_.lock();
    auto set_guard = uncommitted_mutex_.lock();
    uncommitted_pages_.for_each([this](PageNumber page) { return_run(state_, page); });
    uncommitted_pages_ = PageSet();
    return {};
}

void PageManager::assert_no_recovery_needed() const {
    fatal_unless(!needs_recovery_.load(std::memory_order_acquire),
                 "assertion failed: !self.needs_recovery.load(Ordering::Acquire)");
}

}  // namespace tarvek::engine
