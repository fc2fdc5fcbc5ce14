#pragma once

// The byte holders of the page store.
//   PageBuffer    reference-counted bytes of one page run, shared by the read
//                 cache, the write buffer, pages, value guards and cursors.
//   Page          a read-only page run: its number and its bytes.
//   WritablePage  a page run checked out of the write buffer for changing; it
//                 puts its bytes back into the write buffer when destroyed.
//   ReadHint      whether a read may skip the write buffer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/vocabulary/page_number.hpp"

namespace tarvek::engine {

// Clean promises that the page belongs to a committed snapshot and so cannot
// be in the write buffer. Read transactions pass Clean; writers MaybeDirty.
enum class ReadHint : std::uint8_t {
    MaybeDirty = 0,
    Clean = 1,
};

// One block holds the count, the length and the bytes (a 64-byte header, then the bytes); the
// blocks are recycled through the BlockPool.
// Copies share the bytes; get_mut() hands out write access only to the sole
// holder. An empty (default) PageBuffer holds nothing and has size 0.
class PageBuffer {
public:
    PageBuffer() noexcept = default;
    // `len` zero bytes.
    static PageBuffer zeroed(std::size_t len);
    // `len` bytes of unspecified content, for a caller that fills them all.
    static PageBuffer uninitialized(std::size_t len);
    static PageBuffer copy_of(std::span<const std::uint8_t> bytes);

    PageBuffer(const PageBuffer& other) noexcept : block_(other.block_) { retain(); }
    PageBuffer(PageBuffer&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    PageBuffer& operator=(const PageBuffer& other) noexcept {
        PageBuffer(other).swap(*this);
        return *this;
    }
    PageBuffer& operator=(PageBuffer&& other) noexcept {
        PageBuffer(std::move(other)).swap(*this);
        return *this;
    }
    ~PageBuffer() { release(); }

    void swap(PageBuffer& other) noexcept { std::swap(block_, other.block_); }

    bool empty() const noexcept { return block_ == nullptr; }
    std::size_t size() const noexcept { return block_ ? block_->len : 0; }
    const std::uint8_t* data() const noexcept { return block_ ? payload(block_) : nullptr; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data(), size()}; }

    // The number of holders of these bytes (0 when empty).
    std::uint32_t use_count() const noexcept {
        return block_ ? block_->refs.load(std::memory_order_acquire) : 0;
    }
    bool is_unique() const noexcept { return use_count() == 1; }

    // Write access. A buffer shared with another holder is a fatal assertion.
    std::span<std::uint8_t> get_mut();

    // Starts loading the first bytes into the cache. A page found in a cache
    // is about to be searched from its start; issuing these loads before the
    // reference count's atomic add lets the misses overlap instead of
    // queueing behind it.
    void prefetch() const noexcept {
        if (block_ == nullptr) return;
        const std::uint8_t* bytes = payload(block_);
        __builtin_prefetch(bytes);
        __builtin_prefetch(bytes + 64);
    }

    // True when both hold the same bytes (not merely equal bytes).
    bool same_buffer(const PageBuffer& other) const noexcept { return block_ == other.block_; }

    static constexpr std::size_t HEADER_SIZE = 64;

private:
    struct Block {
        std::atomic<std::uint32_t> refs;
        std::size_t len;
    };
    static_assert(sizeof(Block) <= HEADER_SIZE);
    static std::uint8_t* payload(Block* b) noexcept {
        return reinterpret_cast<std::uint8_t*>(b) + HEADER_SIZE;
    }
    static Block* allocate(std::size_t len);

    void retain() noexcept {
        if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    // Drops this holder's reference; the last one hands the block back to the
    // pool. Inline: most releases are of moved-from (empty) buffers or of a
    // reference that is not the last. (GCC's flow analysis loses track of
    // block_ inside nested std::optionals and warns falsely once this is
    // inlined there.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    void release() noexcept {
        if (block_ == nullptr) return;
        if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) recycle(block_);
        block_ = nullptr;
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    static void recycle(Block* block) noexcept;

    Block* block_ = nullptr;
};

struct Page {
    PageNumber page_number;
    PageBuffer buffer;

    std::span<const std::uint8_t> memory() const noexcept { return buffer.bytes(); }
};

struct WriteBuffer;

class WritablePage {
public:
    WritablePage(std::shared_ptr<WriteBuffer> write_buffer, std::uint64_t offset, PageBuffer data) noexcept
        : write_buffer_(std::move(write_buffer)), offset_(offset), data_(std::move(data)) {}
    WritablePage(WritablePage&& other) noexcept = default;
    WritablePage& operator=(WritablePage&& other) noexcept(false);
    WritablePage(const WritablePage&) = delete;
    WritablePage& operator=(const WritablePage&) = delete;
    // Puts the bytes back into the write buffer (WritablePage::release).
    ~WritablePage() noexcept(false);

    std::uint64_t offset() const noexcept { return offset_; }
    const PageNumber& page_number() const noexcept { return page_number_; }
    // The page manager names the run it handed out.
    void set_page_number(PageNumber number) noexcept { page_number_ = number; }

    std::span<const std::uint8_t> memory() const noexcept { return data_.bytes(); }
    // Write access; fatal when someone else still holds these bytes.
    std::span<std::uint8_t> memory_mut() { return data_.get_mut(); }
    const PageBuffer& buffer() const noexcept { return data_; }

private:
    void release();

    std::shared_ptr<WriteBuffer> write_buffer_;
    std::uint64_t offset_ = 0;
    PageBuffer data_;
    PageNumber page_number_;
};

}  // namespace tarvek::engine
