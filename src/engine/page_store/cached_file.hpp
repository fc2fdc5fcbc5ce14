#pragma once

// The page-granular cache between the page manager and the storage backend.
// Two caches share one byte budget (`cache_size`):
//   - a read cache of clean page runs in 131 independently locked stripes
//     (stripe = offset mod 131);
//   - a write buffer of dirty page runs, held until the next flush. Runs are
//     checked out of it as WritablePages for changing and put back on release.
// A page run is named by the offset of its first byte and always has the same
// length for the same offset.
//
// Failures are sticky: the first failing backend call reports Io and marks
// the file failed; from then on every call that would reach the backend
// reports PreviousIo (or DatabaseClosed after close()). Cache hits are still
// served.
//
// Lock order: the write-buffer mutex before any stripe lock; at most one
// stripe lock at a time.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "base/poisonable_mutex.hpp"
#include "engine/page_store/lru_cache.hpp"
#include "engine/page_store/page_buffer.hpp"
#include "engine/page_store/storage_backend.hpp"
#include "engine/page_store/write_buffer.hpp"
#include "engine/vocabulary/error.hpp"

namespace tarvek::engine {

inline constexpr std::size_t READ_CACHE_STRIPES = 131;

class CachedFile {
public:
    CachedFile(std::unique_ptr<StorageBackend> storage, std::uint64_t page_size, std::uint64_t cache_size);
    CachedFile(const CachedFile&) = delete;
    CachedFile& operator=(const CachedFile&) = delete;

    // The bytes [offset, offset + len): the write buffer first (unless the
    // hint is Clean), then the read cache, then the file.
    std::expected<PageBuffer, StorageError> read(std::uint64_t offset, std::size_t len, ReadHint hint);
    // Checks the run out for changing. With `overwrite`, a run cached nowhere
    // starts as `len` zero bytes instead of being read. `offset` must be a
    // multiple of the page size.
    std::expected<WritablePage, StorageError> write(std::uint64_t offset, std::size_t len, bool overwrite);
    // Straight from storage into a new vector, bypassing both caches.
    std::expected<std::vector<std::uint8_t>, StorageError> read_direct(std::uint64_t offset, std::size_t len);
    // Straight from storage into a new buffer, bypassing both caches.
    std::expected<PageBuffer, StorageError> read_uncached(std::uint64_t offset, std::size_t len);

    // Writes every buffered run without syncing, then moves the runs into the
    // read cache as clean pages (as far as the budget allows).
    std::expected<void, StorageError> flush_write_buffer();
    // flush_write_buffer(), then sync_data().
    std::expected<void, StorageError> flush_and_sync();
    // The sticky-failure check, then the backend's sync.
    std::expected<void, StorageError> sync_data();
    std::expected<std::uint64_t, StorageError> file_len();
    // Empties the read cache, then changes the file length. The write buffer
    // is left alone.
    std::expected<void, StorageError> set_file_len(std::uint64_t len);

    void clear_read_cache();
    // Drops the read-cache copy of a run (whose length must be `len`).
    void evict_cached_page(std::uint64_t offset, std::size_t len);
    // Drops the write-buffer copy of a run, which must not be checked out.
    void cancel_pending_write(std::uint64_t offset);

    // Marks the file closed (later storage calls give DatabaseClosed) and
    // closes the backend.
    std::expected<void, StorageError> close();

    // DatabaseClosed after close, PreviousIo after a failure, else nothing.
    std::expected<void, StorageError> check_io_errors() const;

    bool io_failed() const noexcept { return io_failed_.load(std::memory_order_acquire); }
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
    std::uint64_t page_size() const noexcept { return page_size_; }
    std::uint64_t cache_size() const noexcept { return cache_size_; }
    std::uint64_t read_cache_bytes() const noexcept { return read_cache_total_.load(std::memory_order_relaxed); }
    std::uint64_t write_buffer_bytes() const noexcept {
        return write_buffer_total_.load(std::memory_order_relaxed);
    }

private:
    struct ReadCacheStripe {
        PoisonableSharedMutex lock;
        LruCache<PageBuffer> cache;
    };

    static std::size_t stripe_of(std::uint64_t offset) noexcept { return offset % READ_CACHE_STRIPES; }
    // Records a backend failure and turns it into the engine's error.
    StorageError backend_failed(IoError error);
    std::expected<void, StorageError> backend_write(std::uint64_t offset, const PageBuffer& buffer);
    std::expected<void, StorageError> backend_write_vectored(std::uint64_t offset,
                                                             std::span<const std::span<const std::uint8_t>> parts);
    // Writes least recently used dirty runs until `target` bytes left the
    // write buffer. Caller holds the write-buffer lock.
    std::expected<std::uint64_t, StorageError> write_out_dirty(std::uint64_t target);
    // Evicts clean runs from the stripes, starting at the eviction cursor.
    void evict_read_cache(std::uint64_t target);

    std::unique_ptr<StorageBackend> storage_;
    const std::uint64_t page_size_;
    const std::uint64_t cache_size_;
    std::array<ReadCacheStripe, READ_CACHE_STRIPES> read_cache_;
    std::shared_ptr<WriteBuffer> write_buffer_;
    std::atomic<std::uint64_t> read_cache_total_{0};
    std::atomic<std::uint64_t> write_buffer_total_{0};
    std::atomic<std::uint64_t> eviction_cursor_{0};
    std::atomic<bool> io_failed_{false};
    std::atomic<bool> closed_{false};
};

}  // namespace tarvek::engine
