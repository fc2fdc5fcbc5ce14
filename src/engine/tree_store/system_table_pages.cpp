/*
 * Adapts a shared page manager to the `SystemTablePages` interface, forwarding each call unchanged
 * to the manager. The adapter type stays local to this file, so the factory function is the only
 * way to build one, and callers see only the interface.
 */
#include "engine/tree_store/system_table_pages.hpp"

#include "engine/page_store/page_manager.hpp"

namespace tarvek::engine {

namespace {

class PageManagerSystemPages final : public SystemTablePages {
public:
    explicit PageManagerSystemPages(std::shared_ptr<PageManager> manager) : manager_(std::move(manager)) {}

    bool unpersisted(PageNumber page) const override { return manager_->unpersisted(page); }
    std::expected<std::uint32_t, StorageError> reserve_allocator_state(
        AllocatorStateWriter& table, std::uint64_t transaction_id) override {
        return manager_->reserve_allocator_state(table, transaction_id);
    }
    std::expected<bool, StorageError> try_save_allocator_state(AllocatorStateWriter& table,
                                                               std::uint32_t num_regions) override {
        return manager_->try_save_allocator_state(table, num_regions);
    }

private:
    // A shared handle, so the manager stays alive for as long as any holder of this adapter does.
    std::shared_ptr<PageManager> manager_;
};

}  // namespace

std::shared_ptr<SystemTablePages> system_table_pages(std::shared_ptr<PageManager> manager) {
    return std::make_shared<PageManagerSystemPages>(std::move(manager));
}

}  // namespace tarvek::engine
