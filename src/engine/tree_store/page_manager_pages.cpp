/*
 * Puts the page manager behind TreePages by passing each call and its arguments straight to the
 * shared PageManager and returning its result unchanged, so range checks, caching and freeing all
 * follow the page manager's rules. The adapter keeps no state besides that pointer.
 */
#include "engine/tree_store/page_manager_pages.hpp"

#include "engine/page_store/page_manager.hpp"

namespace tarvek::engine {

std::uint32_t PageManagerPages::get_page_size() const {
    return manager_->get_page_size();
}

std::expected<WritablePage, StorageError> PageManagerPages::allocate(std::uint64_t size) {
    return manager_->allocate(size);
}

std::expected<Page, StorageError> PageManagerPages::get_page(PageNumber page, ReadHint hint) const {
    return manager_->get_page(page, hint);
}

std::expected<WritablePage, StorageError> PageManagerPages::get_page_mut(PageNumber page) const {
    return manager_->get_page_mut(page);
}

bool PageManagerPages::uncommitted(PageNumber page) const {
    return manager_->uncommitted(page);
}

void PageManagerPages::find_uncommitted(std::span<const PageNumber> pages, std::vector<std::size_t>& out) const {
    manager_->find_uncommitted(pages, out);
}

// The caller passes in the page tracker already locked, so it must hold that lock for the whole
// call.
void PageManagerPages::free(PageNumber page, PageTracker::Locked& tracker) {
    manager_->free(page, tracker);
}

bool PageManagerPages::free_if_uncommitted(PageNumber page, PageTracker::Locked& tracker) {
    return manager_->free_if_uncommitted(page, tracker);
}

}  // namespace tarvek::engine
