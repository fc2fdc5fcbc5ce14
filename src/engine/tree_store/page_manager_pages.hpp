/*
 * Lets the B-tree code, written against TreePages, allocate, read, write and free pages in the
 * page manager. The adapter shares ownership of the manager through a shared_ptr, so the manager
 * lives at least as long as the adapter, and manager() hands that pointer to callers that need
 * more than TreePages offers.
 */
#pragma once

// The page manager as the page store of the B-tree code.

#include <memory>

#include "engine/tree_store/tree_pages.hpp"

namespace tarvek::engine {

// A forward declaration is enough here because only the .cpp calls into PageManager, so this
// header need not include its header.
class PageManager;

class PageManagerPages final : public TreePages {
public:
    explicit PageManagerPages(std::shared_ptr<PageManager> manager) noexcept : manager_(std::move(manager)) {}

    const std::shared_ptr<PageManager>& manager() const noexcept { return manager_; }

    std::uint32_t get_page_size() const override;
    std::expected<WritablePage, StorageError> allocate(std::uint64_t size) override;
    std::expected<Page, StorageError> get_page(PageNumber page, ReadHint hint) const override;
    std::expected<WritablePage, StorageError> get_page_mut(PageNumber page) const override;
    bool uncommitted(PageNumber page) const override;
    void find_uncommitted(std::span<const PageNumber> pages, std::vector<std::size_t>& out) const override;
    void free(PageNumber page, PageTracker::Locked& tracker) override;
    bool free_if_uncommitted(PageNumber page, PageTracker::Locked& tracker) override;

private:
    std::shared_ptr<PageManager> manager_;
};

}  // namespace tarvek::engine
