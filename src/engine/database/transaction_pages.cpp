/*
 * Forwards the transaction layer's requests to one shared PageManager, with each method making a
 * single call through manager_ and returning its value or error unchanged. The constructor also
 * builds two page-store views from that same manager, one for B-tree pages and one for system
 * tables. All three objects therefore act on the same allocator and file state. open creates the
 * manager from a storage backend and wraps it in a shared TransactionPages.
 */
#include "engine/database/transaction_pages.hpp"

#include "engine/page_store/page_manager.hpp"

namespace tarvek::engine {

// tree_pages_ and system_pages_ are built from manager_ rather than from the parameter. manager_
// is declared first and so is initialised first, and by then the parameter has already been moved
// from.
TransactionPages::TransactionPages(std::shared_ptr<PageManager> manager)
    : manager_(std::move(manager)),
      tree_pages_(std::make_shared<PageManagerPages>(manager_)),
      system_pages_(system_table_pages(manager_)) {}

std::expected<std::shared_ptr<TransactionPages>, DatabaseError> TransactionPages::open(
    std::unique_ptr<StorageBackend> backend, std::uint64_t page_size,
    std::optional<std::uint64_t> region_size, std::uint64_t cache_size) {
    auto manager = PageManager::open(std::move(backend), true, page_size, region_size, cache_size, false);
    // If PageManager::open fails, its DatabaseError is returned as it stands and no
    // TransactionPages is made.
    if (!manager) return std::unexpected(std::move(manager.error()));
    return std::make_shared<TransactionPages>(std::move(*manager));
}

std::expected<void, StorageError> TransactionPages::reset_allocators() {
    return manager_->reset_allocators();
}
void TransactionPages::mark_page_allocated(PageNumber page) {
    manager_->mark_page_allocated(page);
}
std::expected<void, StorageError> TransactionPages::clear_recovery_flag() {
    return manager_->clear_recovery_flag();
}

std::optional<TreeHeader> TransactionPages::data_root() const {
    return manager_->get_data_root();
}
std::optional<TreeHeader> TransactionPages::system_root() const {
    return manager_->get_system_root();
}

std::expected<std::uint64_t, StorageError> TransactionPages::latest_transaction_id() const {
    return manager_->get_latest_transaction_id();
}

std::expected<std::uint64_t, StorageError> TransactionPages::last_durable_transaction_id() const {
    return manager_->get_last_durable_transaction_id();
}

bool TransactionPages::used_two_phase_commit() const {
    return manager_->used_two_phase_commit();
}

void TransactionPages::free(PageNumber page) {
    manager_->free(page);
}

bool TransactionPages::free_if_unpersisted(PageNumber page) {
    // The bool is the manager's own answer for this page, passed back unchanged for the caller to
    // branch on.
    return manager_->free_if_unpersisted(page);
}

bool TransactionPages::unpersisted(PageNumber page) const {
    return manager_->unpersisted(page);
}

std::expected<void, StorageError> TransactionPages::release_uncommitted_pages() {
    return manager_->release_uncommitted_pages();
}

// The roots, the id, two_phase and shrink all go to the manager unchanged. non_durable_commit
// below takes neither a two-phase choice nor a shrink policy.
std::expected<void, StorageError> TransactionPages::durable_commit(std::optional<TreeHeader> data_root,
                                                                   std::optional<TreeHeader> system_root,
                                                                   std::uint64_t transaction_id,
                                                                   bool two_phase, ShrinkPolicy shrink) {
    return manager_->durable_commit(data_root, system_root, transaction_id, two_phase, shrink);
}

std::expected<void, StorageError> TransactionPages::non_durable_commit(std::optional<TreeHeader> data_root,
                                                                       std::optional<TreeHeader> system_root,
                                                                       std::uint64_t transaction_id) {
    return manager_->non_durable_commit(data_root, system_root, transaction_id);
}

std::expected<bool, StorageError> TransactionPages::is_valid_allocator_state(
    const AllocatorStateReader& table) const {
    return manager_->is_valid_allocator_state(table);
}

std::expected<void, StorageError> TransactionPages::load_allocator_state(const AllocatorStateReader& table) {
    return manager_->load_allocator_state(table);
}

std::expected<void, StorageError> TransactionPages::begin_writable() {
    return manager_->begin_writable();
}
std::expected<void, StorageError> TransactionPages::close() {
    // After this call, closed() and io_failed() report whatever state the manager has taken on.
    return manager_->close();
}

// These three flags are noexcept reads with no error path, so callers can poll them even after a
// commit or an I/O operation has failed.
bool TransactionPages::needs_recovery() const noexcept {
    return manager_->needs_recovery();
}
bool TransactionPages::io_failed() const noexcept {
    return manager_->io_failed();
}
bool TransactionPages::closed() const noexcept {
    return manager_->closed();
}

}  // namespace tarvek::engine
