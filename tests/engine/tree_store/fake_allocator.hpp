#pragma once

// An in-memory stand-in for the page manager's allocation: each run gets the
// next page index in region 0, at the smallest power-of-two number of pages
// that holds the request, checked out of a real write buffer. It can be told
// to fail an allocation.

#include <bit>
#include <memory>
#include <optional>

#include "base/io_error.hpp"
#include "engine/page_store/write_buffer.hpp"
#include "engine/tree_store/node_allocator.hpp"

namespace tarvek::engine::test {

class FakeAllocator : public NodeAllocator {
public:
    explicit FakeAllocator(std::uint32_t page_size = 4096) : page_size_(page_size) {}

    std::uint32_t get_page_size() const override { return page_size_; }

    std::expected<WritablePage, StorageError> allocate(std::uint64_t size) override {
        ++calls;
        if (fail_call == calls) return std::unexpected(StorageError::PreviousIo{});
        const std::uint64_t pages = std::bit_ceil(std::max<std::uint64_t>(1, (size + page_size_ - 1) / page_size_));
        const auto order = static_cast<std::uint8_t>(std::countr_zero(pages));
        const std::uint64_t offset = next_offset_;
        next_offset_ += pages * page_size_;
        {
            auto guard = write_buffer->mutex.lock();
            write_buffer->cache.insert(offset, std::nullopt);
        }
        WritablePage page(write_buffer, offset, PageBuffer::zeroed(pages * page_size_));
        page.set_page_number(PageNumber{0, next_index_++, order});
        last_requested = size;
        return page;
    }

    // The bytes a released page put back into the write buffer.
    std::optional<PageBuffer> written(std::uint64_t offset) {
        auto guard = write_buffer->mutex.lock();
        const auto* slot = write_buffer->cache.get(offset);
        return slot ? *slot : std::nullopt;
    }

    std::shared_ptr<WriteBuffer> write_buffer = std::make_shared<WriteBuffer>();
    int calls = 0;
    int fail_call = 0;  // the 1-based call that fails; 0 for none
    std::uint64_t last_requested = 0;

private:
    std::uint32_t page_size_;
    std::uint64_t next_offset_ = 0;
    std::uint32_t next_index_ = 0;
};

}  // namespace tarvek::engine::test
