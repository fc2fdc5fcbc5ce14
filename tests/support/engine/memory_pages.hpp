#pragma once

// An in-memory page store for the tree tests. Every live run sits in a real
// WriteBuffer, so reads, check-outs and the "shared buffer" rule behave as in
// the page manager. It counts calls, can fail the Nth call of a kind with an
// I/O error, and hands freed page numbers out again first (newest first), so
// reuse of a just-freed page is the common case.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/fatal.hpp"
#include "base/io_error.hpp"
#include "engine/page_store/write_buffer.hpp"
#include "engine/tree_store/tree_pages.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/xxh3.hpp"

namespace tarvek::engine::test {

class MemoryPages final : public TreePages {
public:
    enum class Call : std::uint8_t { Read, Write, Allocate };

    explicit MemoryPages(std::uint32_t page_size) : page_size_(page_size) {}

    std::uint32_t get_page_size() const override { return page_size_; }

    std::expected<WritablePage, StorageError> allocate(std::uint64_t size) override {
        if (auto failed = maybe_fail(Call::Allocate)) return std::unexpected(*failed);
        std::uint8_t order = 0;
        while ((std::uint64_t{page_size_} << order) < size) ++order;
        std::uint32_t index;
        auto& reusable = free_indexes_[order];
        if (!reusable.empty()) {
            index = reusable.back();
            reusable.pop_back();
        } else {
            index = next_index_[order]++;
        }
        const PageNumber page{0, index, order};
        allocated_.insert(page);
        uncommitted_.insert(page);
        {
            auto lock = buffer_->mutex.lock();
            buffer_->cache.insert(key(page), std::nullopt);  // checked out
        }
        WritablePage out(buffer_, key(page), PageBuffer::zeroed(std::size_t{page_size_} << order));
        out.set_page_number(page);
        return out;
    }

    std::expected<Page, StorageError> get_page(PageNumber page, ReadHint) const override {
        if (auto failed = maybe_fail(Call::Read)) return std::unexpected(*failed);
        fatal_unless(allocated_.contains(page), "test page store: read of a page that is not allocated");
        auto lock = buffer_->mutex.lock();
        const auto* slot = buffer_->cache.get(key(page));
        fatal_unless(slot != nullptr && slot->has_value(), "test page store: read of a checked-out page");
        return Page{page, **slot};
    }

    std::expected<WritablePage, StorageError> get_page_mut(PageNumber page) const override {
        if (auto failed = maybe_fail(Call::Write)) return std::unexpected(*failed);
        fatal_unless(allocated_.contains(page), "test page store: write of a page that is not allocated");
        auto lock = buffer_->mutex.lock();
        auto* slot = buffer_->cache.get_mut(key(page));
        fatal_unless(slot != nullptr && slot->has_value(), "test page store: page checked out twice");
        PageBuffer bytes = std::move(**slot);
        slot->reset();
        WritablePage out(buffer_, key(page), std::move(bytes));
        out.set_page_number(page);
        return out;
    }

    bool uncommitted(PageNumber page) const override { return uncommitted_.contains(page); }

    void free(PageNumber page, PageTracker::Locked& tracker) override {
        fatal_unless(allocated_.erase(page) == 1, "test page store: double free");
        uncommitted_.erase(page);
        tracker.remove(page);
        {
            auto lock = buffer_->mutex.lock();
            auto removed = buffer_->cache.remove(key(page));
            fatal_unless(removed.has_value() && removed->has_value(),
                         "test page store: freeing a checked-out page");
        }
        free_indexes_[page.page_order].push_back(page.page_index);
        ++frees_;
    }

    bool free_if_uncommitted(PageNumber page, PageTracker::Locked& tracker) override {
        if (!uncommitted_.contains(page)) return false;
        free(page, tracker);
        return true;
    }

    // ---- test controls ----

    // Every allocated page becomes committed.
    void commit() { uncommitted_.clear(); }

    // Fails the nth call of `kind` from now on (1 = the next one), and every
    // later one, as a failed device would.
    void fail_from(Call kind, std::uint64_t nth) { fail_at_[index(kind)] = calls_[index(kind)] + nth; }
    void heal() { fail_at_ = {}; }

    std::uint64_t calls(Call kind) const { return calls_[index(kind)]; }
    std::uint64_t frees() const { return frees_; }
    const std::unordered_set<PageNumber>& allocated() const { return allocated_; }
    bool is_allocated(PageNumber page) const { return allocated_.contains(page); }

    // A digest of the current bytes of a live, not checked-out page.
    PageChecksum digest_of(PageNumber page) const {
        auto lock = buffer_->mutex.lock();
        const auto* slot = buffer_->cache.get(key(page));
        fatal_unless(slot != nullptr && slot->has_value(), "test page store: no bytes for this page");
        return xxh3_checksum((*slot)->bytes());
    }

    // The current bytes of a live, not checked-out page.
    std::vector<std::uint8_t> bytes_of(PageNumber page) const {
        auto lock = buffer_->mutex.lock();
        const auto* slot = buffer_->cache.get(key(page));
        fatal_unless(slot != nullptr && slot->has_value(), "test page store: no bytes for this page");
        const auto bytes = (*slot)->bytes();
        return {bytes.begin(), bytes.end()};
    }

private:
    static std::uint64_t key(PageNumber page) { return page.to_u64(); }
    static std::size_t index(Call kind) { return static_cast<std::size_t>(kind); }

    std::optional<StorageError> maybe_fail(Call kind) const {
        const std::uint64_t n = ++calls_[index(kind)];
        const std::uint64_t at = fail_at_[index(kind)];
        if (at != 0 && n >= at) {
            return StorageError::io(IoError::from_errno(5));
        }
        return std::nullopt;
    }

    std::uint32_t page_size_;
    std::shared_ptr<WriteBuffer> buffer_ = std::make_shared<WriteBuffer>();
    std::unordered_set<PageNumber> allocated_;
    std::unordered_set<PageNumber> uncommitted_;
    std::map<std::uint8_t, std::vector<std::uint32_t>> free_indexes_;
    std::array<std::uint32_t, 32> next_index_{};
    mutable std::array<std::uint64_t, 3> calls_{};
    std::array<std::uint64_t, 3> fail_at_{};
    std::uint64_t frees_ = 0;
};

}  // namespace tarvek::engine::test
