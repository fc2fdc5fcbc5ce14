// Commit: the staged table roots are written, the pages the transaction
// replaced and allocated are recorded in the page-list system tables, the
// pages of earlier transactions that no reader or savepoint can reach any
// more are freed, and the page manager makes the new roots the latest state.
//
// A page replaced by a commit stays listed under that commit's id in
// "data_pages_unreachable" (or "system_pages_unreachable") until a later
// durable commit whose bound lies above the id frees it: until then an older
// reader, or the last durable state a crash falls back to, may still need it.

#include <algorithm>
#include <array>
#include <limits>

#include "base/fatal.hpp"
#include "engine/system_table.hpp"
#include "engine/transactions.hpp"
#include "engine/tree_store/draining_range.hpp"
#include "engine/tree_store/tree_checksums.hpp"

namespace tarvek::engine {

namespace {

constexpr std::string_view kSystemFreedNotEmpty =
    "assertion failed: self.system_tables.lock().unwrap().system_freed_pages().lock().unwrap().is_empty()";
constexpr std::string_view kFreedNotEmpty =
    "assertion failed: self.tables.lock().unwrap().freed_pages.lock().unwrap().is_empty()";

using PageListKey = std::array<std::uint8_t, TransactionIdWithPagination::kSize>;

PageListKey page_list_key(TransactionId id, std::uint64_t pagination) {
    return TransactionIdWithPagination::to_bytes({id, pagination});
}

// Writes `pages` under (id, 0), (id, 1), ... with room for 400 page numbers
// per entry: entry 0 holds the last 400 of the list in list order, entry 1
// the 400 before them, and so on. Leaves `pages` empty.
std::expected<void, StorageError> write_page_lists(MutableTree& table, TransactionId id,
                                                   std::vector<PageNumber>& pages) {
    for (std::uint64_t pagination = 0; !pages.empty(); ++pagination) {
        auto reserved =
            table.insert_reserve(page_list_key(id, pagination), PageList::value_size(COMMIT_PAGES_PER_ENTRY));
        if (!reserved) return std::unexpected(std::move(reserved.error()));
        const std::size_t take = std::min(COMMIT_PAGES_PER_ENTRY, pages.size());
        const auto first = pages.end() - static_cast<std::ptrdiff_t>(take);
        for (auto it = first; it != pages.end(); ++it) PageList::push(reserved->value_mut(), *it);
        pages.erase(first, pages.end());
    }
    return {};
}

// Drains every entry whose key lies below (bound, 0) and calls `on_list`
// with each removed list as the drain hands it out, in key order. The drain
// edits no page in place and frees none of the table's pages while it runs;
// at its end the pages its removals replaced are freed (when this
// transaction allocated them) or put on the table's freed-pages list. What
// `on_list` frees is free at once, so a later removal of the same drain may
// reuse it.
template <typename OnList>
std::expected<void, StorageError> drain_below(MutableTree& table, TransactionId bound, OnList on_list) {
    const PageListKey end = page_list_key(bound, 0);
    auto drain = drain_upto_txidpage_pagelist(table, end);
    if (!drain) return std::unexpected(std::move(drain.error()));
    for (;;) {
        auto entry = drain->next_txidpage_pagelist();
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (!*entry) break;
        on_list(PageList((*entry)->value()));
    }
    drain->finish();
    return {};
}

}  // namespace

std::expected<void, StorageError> WriteTransaction::commit_inner() {
    auto& state = *state_;
    if (state.failure->is_set()) {
        // A change failed part-way and may have freed or listed pages that
        // the unchanged roots still reach: the transaction can only be
        // undone.
        auto aborted = abort_inner();
        if (!aborted) return aborted;
        return std::unexpected(StorageError(StorageError::PreviousIo{}));
    }
    auto result = commit_body();
    if (!result) {
        // The commit may have freed pages of earlier transactions in memory
        // while the file still lists them, and the transaction is completed,
        // so nothing undoes that: a further commit would free them again, and
        // a page freed twice is handed out twice, to two trees that then
        // overwrite each other. The database takes no more commits; the next
        // open rebuilds its allocators from the file.
        state.tracker->refuse_commits();
    }
    return result;
}

std::expected<void, StorageError> WriteTransaction::commit_body() {
    auto& state = *state_;
    const TransactionId id = state.transaction_id;
    if (save_allocator_state_) two_phase_commit_ = true;

    // Close the user side: staged roots written, checksums finalised.
    ClosedTableTree user;
    {
        auto lock = state.tables_mutex.lock();
        auto closed = state.tables->table_tree.flush_and_close();
        if (!closed) return std::unexpected(std::move(closed.error()));
        user = std::move(*closed);
    }

    // Record the pages the transaction replaced.
    {
        auto lock = state.system_mutex.lock();
        auto table = open_page_list_table(*state.system_tables, DATA_FREED_TABLE);
        if (!table) return std::unexpected(std::move(table.error()));
        if (auto r = write_page_lists(table->tree(), id, user.freed_pages); !r) return r;
    }

    // Record the pages it allocated; lists older than the oldest valid
    // savepoint serve nothing any more.
    {
        auto lock = state.system_mutex.lock();
        auto table = open_page_list_table(*state.system_tables, DATA_ALLOCATED_TABLE);
        if (!table) return std::unexpected(std::move(table.error()));
        std::vector<PageNumber> allocated(user.allocated_pages.begin(), user.allocated_pages.end());
        if (auto r = write_page_lists(table->tree(), id, allocated); !r) return r;
        const auto savepoint = state.tracker->first_valid_savepoint();
        const TransactionId bound = savepoint ? savepoint->second : std::numeric_limits<TransactionId>::max();
        // The removed lists are dropped: their pages stay as they are.
        if (auto drained = drain_below(table->tree(), bound, [](const PageList&) {}); !drained) {
            return drained;
        }
    }

    auto committed = durable_ ? durable_commit_steps(id, user.root) : non_durable_commit_steps(id, user.root);
    if (!committed) return committed;

    // Savepoint bookkeeping.
    {
        auto lock = state.savepoint_mutex.lock();
        for (const auto& [savepoint_id, transaction_id] : state.savepoints.deleted_persistent_savepoints) {
            state.tracker->forget_savepoint(savepoint_id, transaction_id);
        }
        state.savepoints.deleted_persistent_savepoints.clear();
        state.tracker->invalidate_savepoint_set(std::exchange(state.savepoints.invalidated_savepoints, {}));
        state.savepoints.created_persistent_savepoints.clear();
    }

    {
        auto lock = state.system_mutex.lock();
        auto freed = state.system_tables->system_freed_pages->mutex.lock();
        fatal_unless(state.system_tables->system_freed_pages->pages.empty(), kSystemFreedNotEmpty);
    }
    {
        auto lock = state.tables_mutex.lock();
        auto freed = state.tables->freed_pages->mutex.lock();
        fatal_unless(state.tables->freed_pages->pages.empty(), kFreedNotEmpty);
    }
    return {};
}

std::expected<void, StorageError> WriteTransaction::durable_commit_steps(
    TransactionId id, std::optional<TreeHeader> data_root) {
    auto& state = *state_;
    auto& system = *state.system_tables;
    const auto oldest = state.tracker->oldest_reader();
    const TransactionId bound = oldest ? *oldest + 1 : id;

    // Free what earlier transactions replaced and no reader can reach: their
    // pages belong only to states older than the current primary.
    {
        auto lock = state.system_mutex.lock();
        for (std::string_view name : {DATA_FREED_TABLE, SYSTEM_FREED_TABLE}) {
            auto table = open_page_list_table(system, name);
            if (!table) return std::unexpected(std::move(table.error()));
            auto drained = drain_below(table->tree(), bound, [&state](const PageList& list) {
                for (std::size_t i = 0; i < list.size(); ++i) state.pages->free(list.at(i));
            });
            if (!drained) return drained;
        }
    }

    auto lock = state.system_mutex.lock();
    if (auto r = system.table_tree.flush_table_root_updates(); !r) return r;
    // The saved allocator state describes an older commit.
    if (auto deleted = system.table_tree.delete_table(ALLOCATOR_STATE_TABLE, TableType::Normal); !deleted) {
        return std::unexpected(std::move(deleted.error()).into_storage_error("Unexpected TableError"));
    }
    if (save_allocator_state_) {
        auto saved =
            system.table_tree.save_allocator_state(ALLOCATOR_STATE_TABLE, id, *system.system_freed_pages);
        if (!saved) return saved;
    }
    // Finalises the system directory and takes the system pages this commit
    // replaced; they go back only once the new roots are durable.
    auto closed = system.table_tree.flush_and_close();
    if (!closed) return std::unexpected(std::move(closed.error()));
    if (auto r = state.pages->durable_commit(data_root, closed->root, id, two_phase_commit_, shrink_policy_);
        !r) {
        return r;
    }
    state.tracker->release_non_durable_pins();
    for (PageNumber page : closed->freed_pages) state.pages->free(page);
    return {};
}

std::expected<void, StorageError> WriteTransaction::non_durable_commit_steps(
    TransactionId id, std::optional<TreeHeader> data_root) {
    auto& state = *state_;
    auto& system = *state.system_tables;
    const auto oldest = state.tracker->oldest_reader_of_non_durable();
    TransactionId bound = oldest ? *oldest + 1 : id;
    if (const auto savepoint = state.tracker->first_valid_savepoint())
        bound = std::min(bound, savepoint->second);

    // Both tables are gone through before any id is marked: a commit whose
    // data lists were processed still has its system lists to go through.
    std::vector<TransactionId> processed;
    for (std::string_view name : {DATA_FREED_TABLE, SYSTEM_FREED_TABLE}) {
        auto done = process_freed_pages(bound, name);
        if (!done) return std::unexpected(std::move(done.error()));
        processed.insert(processed.end(), done->begin(), done->end());
    }
    for (TransactionId done : processed) state.tracker->mark_non_durable_processed(done);

    std::vector<PageNumber> to_free;
    std::optional<TreeHeader> system_root;
    {
        auto lock = state.system_mutex.lock();
        if (auto r = system.table_tree.flush_table_root_updates(); !r) return r;
        {
            auto& freed = *system.system_freed_pages;
            auto freed_lock = freed.mutex.lock();
            std::vector<PageNumber> kept;
            for (PageNumber page : freed.pages)
                (state.pages->unpersisted(page) ? to_free : kept).push_back(page);
            freed.pages = std::move(kept);
        }
        std::uint64_t pagination = 0;
        if (auto r = system.table_tree.store_freed_pages(SYSTEM_FREED_TABLE, *system.system_freed_pages, id,
                                                         pagination, &to_free);
            !r) {
            return r;
        }
        auto closed = system.table_tree.flush_and_close();
        if (!closed) return std::unexpected(std::move(closed.error()));
        fatal_unless(closed->freed_pages.empty(), kSystemFreedNotEmpty);
        system_root = closed->root;
    }

    if (auto r = state.pages->non_durable_commit(data_root, system_root, id); !r) return r;
    auto durable_id = state.pages->last_durable_transaction_id();
    if (!durable_id) return std::unexpected(std::move(durable_id.error()));
    state.tracker->pin_for_non_durable_commit(id, *durable_id);
    for (PageNumber page : to_free) state.pages->free(page);
    return {};
}

std::expected<std::vector<TransactionId>, StorageError> WriteTransaction::process_freed_pages(
    TransactionId bound, std::string_view name) {
    auto& state = *state_;
    auto lock = state.system_mutex.lock();
    const TransactionId start = state.tracker->oldest_unprocessed_non_durable().value_or(bound);
    auto table = open_page_list_table(*state.system_tables, name);
    if (!table) return std::unexpected(std::move(table.error()));
    MutableTree& tree = table->tree();

    std::vector<TransactionId> work;
    if (start < bound) {
        auto range = tree.range_between(page_list_key(start, 0), page_list_key(bound, 0));
        if (!range) return std::unexpected(std::move(range.error()));
        for (;;) {
            auto entry = range->next();
            if (!entry) return std::unexpected(std::move(entry.error()));
            if (!*entry) break;
            const auto key = TransactionIdWithPagination::from_bytes((*entry)->key());
            if (state.tracker->is_unprocessed_non_durable(key.transaction_id))
                work.push_back(key.transaction_id);
        }
    }

    std::vector<TransactionId> processed;
    for (TransactionId listed_id : work) {
        for (std::uint64_t pagination = 0;; ++pagination) {
            const auto key = page_list_key(listed_id, pagination);
            std::vector<PageNumber> pages;
            {
                auto found = tree.get(key);
                if (!found) return std::unexpected(std::move(found.error()));
                if (!*found) {
                    processed.push_back(listed_id);
                    break;
                }
                const PageList list((*found)->bytes());
                for (std::size_t i = 0; i < list.size(); ++i) pages.push_back(list.at(i));
            }
            std::vector<PageNumber> remaining;
            for (PageNumber page : pages) {
                if (!state.pages->free_if_unpersisted(page)) remaining.push_back(page);
            }
            if (remaining.size() == pages.size()) continue;
            if (remaining.empty()) {
                auto removed = tree.remove(key);
                if (!removed) return std::unexpected(std::move(removed.error()));
            } else {
                auto replaced = tree.insert(key, PageList::encode(remaining));
                if (!replaced) return std::unexpected(std::move(replaced.error()));
            }
        }
    }
    table->close();
    return processed;
}

}  // namespace tarvek::engine
