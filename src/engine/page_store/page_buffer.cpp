/*
 * Builds and frees the reference-counted page buffers, and hands checked-out writable pages back
 * to the write buffer. Each buffer is one pool block: a header holding the count and length, with
 * the payload at HEADER_SIZE. The three factories differ only in how they fill the payload. The
 * last holder's release destroys the header and returns the block with the same sizes it was taken
 * with. A WritablePage puts its bytes back into the write buffer's cache slot at its offset when
 * it is destroyed or assigned over.
 */
#include "engine/page_store/page_buffer.hpp"

#include <cstring>
#include <exception>
#include <new>

#include "base/fatal.hpp"
#include "engine/page_store/block_pool.hpp"
#include "engine/page_store/write_buffer.hpp"

namespace tarvek::engine {

// The payload begins right after the header, so the payload is aligned only when the header size
// is a multiple of the pool's alignment.
static_assert(PageBuffer::HEADER_SIZE % BlockPool::ALIGNMENT == 0);

PageBuffer::Block* PageBuffer::allocate(std::size_t len) {
    void* raw = BlockPool::shared().take(HEADER_SIZE, len);
    // The count starts at 1 because the returned block is the first holder's reference.
    auto* block = new (raw) Block{{1}, len};
    return block;
}

PageBuffer PageBuffer::zeroed(std::size_t len) {
    PageBuffer out;
    out.block_ = allocate(len);
    std::memset(payload(out.block_), 0, len);
    return out;
}

PageBuffer PageBuffer::uninitialized(std::size_t len) {
    PageBuffer out;
    out.block_ = allocate(len);
    return out;
}

PageBuffer PageBuffer::copy_of(std::span<const std::uint8_t> bytes) {
    PageBuffer out;
    out.block_ = allocate(bytes.size());
    // An empty span may have a null data pointer, and memcpy from null is undefined even for zero
    // bytes. An empty input still gets a block of length 0, not an empty buffer.
    if (!bytes.empty()) std::memcpy(payload(out.block_), bytes.data(), bytes.size());
    return out;
}

void PageBuffer::recycle(Block* block) noexcept {
    // The length is read before the destructor ends the header's lifetime, and give() needs the
    // same header size and length that take() received.
    const std::size_t len = block->len;
    block->~Block();
    BlockPool::shared().give(block, HEADER_SIZE, len);
}

std::span<std::uint8_t> PageBuffer::get_mut() {
    fatal_unless(block_ != nullptr, "assertion failed: PageBuffer::get_mut on an empty buffer");
    // Write access needs a count of exactly 1, so no other holder can be reading the bytes while
    // they change.
    fatal_unless(block_->refs.load(std::memory_order_acquire) == 1,
                 "assertion failed: PageBuffer::get_mut on a shared buffer");
    return {payload(block_), block_->len};
}

WritablePage& WritablePage::operator=(WritablePage&& other) noexcept(false) {
    if (this != &other) {
        // The page's current bytes go back to the write buffer before it takes over the other
        // page's state.
        release();
        write_buffer_ = std::move(other.write_buffer_);
        offset_ = other.offset_;
        data_ = std::move(other.data_);
        page_number_ = other.page_number_;
    }
    return *this;
}

WritablePage::~WritablePage() noexcept(false) {
    release();
}

void WritablePage::release() {
    if (!write_buffer_) return;
    // Moving the pointer out first means any later call returns at the check above.
    auto write_buffer = std::move(write_buffer_);
    // While another exception unwinds, this path skips the fatal checks below. It drops the bytes
    // silently if the mutex is poisoned or the slot is missing or occupied.
    if (std::uncaught_exceptions() > 0) {
        // Another failure is unwinding: put the bytes back if nothing is
        // amiss, otherwise only drop what this page holds.
        auto checked = write_buffer->mutex.lock_checked();
        if (checked.poisoned) return;
        auto* slot = write_buffer->cache.get_mut(offset_);
        if (slot != nullptr && !slot->has_value()) *slot = std::move(data_);
        return;
    }
    auto guard = write_buffer->mutex.lock();
    auto* slot = write_buffer->cache.get_mut(offset_);
    // Outside unwinding, the slot for this offset must exist and be vacant; either failure is
    // fatal.
    fatal_unless(slot != nullptr, "called `Option::unwrap()` on a `None` value");
    fatal_unless(!slot->has_value(),
                 "assertion failed: self.cache.get_mut(key).unwrap().replace(value).is_none()");
    *slot = std::move(data_);
}

}  // namespace tarvek::engine
