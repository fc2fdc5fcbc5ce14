/*
 * Serves page runs from two caches over a storage backend that share one byte budget: clean runs
 * sit in striped LRU read caches, and dirty runs sit in a shared write buffer. A read looks in the
 * write buffer, then the run's stripe, then loads the run from the backend and caches it. A write
 * moves a run out of the read cache into the write buffer and hands it out as a WritablePage,
 * leaving an empty slot that marks the run checked out. Two atomic counters track the bytes held
 * by each cache, and adding a run checks them to trigger eviction or write-out. Every backend call
 * first passes check_io_errors, and any backend failure sets io_failed_, so later calls fail
 * without touching storage.
 */
#include "engine/page_store/cached_file.hpp"

#include <algorithm>
#include <string>

#include "base/fatal.hpp"

namespace tarvek::engine {

namespace {

// Fatal message used when a reinsert finds its key already present; each reinsert happens under
// the write-buffer lock, after the key was popped or found absent.
constexpr const char* INSERT_WAS_ABSENT = "assertion failed: self.cache.insert(key, Some(value)).is_none()";

// Ends the process and reports both values when they differ; used for page alignment and for
// checking cached lengths.
void assert_equal(std::uint64_t left, std::uint64_t right) {
    if (left != right) [[unlikely]] {
        fatal("assertion `left == right` failed\n  left: " + std::to_string(left) +
              "\n right: " + std::to_string(right));
    }
}

// An empty write-buffer slot means a WritablePage holds that run, so reading it, checking it out
// again, cancelling it or flushing it at that point is fatal.
[[noreturn]] void checked_out_run(std::uint64_t offset) {
    fatal("page run at offset " + std::to_string(offset) + " is checked out for writing");
}

}  // namespace

// WritablePages take a shared reference to the write buffer; both byte counters start at zero.
CachedFile::CachedFile(std::unique_ptr<StorageBackend> storage, std::uint64_t page_size, std::uint64_t cache_size)
    : storage_(std::move(storage)),
      page_size_(page_size),
      cache_size_(cache_size),
      write_buffer_(std::make_shared<WriteBuffer>()) {}

// close() sets both flags, so closed_ is only consulted once io_failed_ is set, and a closed file
// reports DatabaseClosed rather than PreviousIo.
std::expected<void, StorageError> CachedFile::check_io_errors() const {
    if (io_failed_.load(std::memory_order_acquire)) [[unlikely]] {
        if (closed_.load(std::memory_order_acquire)) return std::unexpected(StorageError::DatabaseClosed{});
        return std::unexpected(StorageError::PreviousIo{});
    }
    return {};
}

// Sets the sticky flag before wrapping the error, so the failing call reports Io while every later
// storage call reports PreviousIo.
StorageError CachedFile::backend_failed(IoError error) {
    io_failed_.store(true, std::memory_order_release);
    return StorageError::io(std::move(error));
}

std::expected<void, StorageError> CachedFile::backend_write(std::uint64_t offset, const PageBuffer& buffer) {
    if (auto ok = check_io_errors(); !ok) return ok;
    if (auto written = storage_->write(offset, buffer.bytes()); !written) {
        return std::unexpected(backend_failed(written.error()));
    }
    return {};
}

std::expected<void, StorageError> CachedFile::backend_write_vectored(
    std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts) {
    if (auto ok = check_io_errors(); !ok) return ok;
    if (auto written = storage_->write_vectored(offset, parts); !written) {
        return std::unexpected(backend_failed(written.error()));
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, StorageError> CachedFile::read_direct(std::uint64_t offset,
                                                                                std::size_t len) {
    // Unlike read_uncached, the vector is zero-filled before the backend reads into it.
    if (auto ok = check_io_errors(); !ok) return std::unexpected(ok.error());
    std::vector<std::uint8_t> out(len);
    if (auto r = storage_->read(offset, out); !r) return std::unexpected(backend_failed(r.error()));
    return out;
}

std::expected<PageBuffer, StorageError> CachedFile::read_uncached(std::uint64_t offset, std::size_t len) {
    if (auto ok = check_io_errors(); !ok) return std::unexpected(ok.error());
    // The backend fills every byte or fails.
    PageBuffer buffer = PageBuffer::uninitialized(len);
    if (auto r = storage_->read(offset, buffer.get_mut()); !r) return std::unexpected(backend_failed(r.error()));
    return buffer;
}

std::expected<PageBuffer, StorageError> CachedFile::read(std::uint64_t offset, std::size_t len, ReadHint hint) {
    // A Clean hint skips both the write-buffer lookup and its lock, so a dirty copy of the run is
    // not seen.
    if (hint != ReadHint::Clean) {
        auto guard = write_buffer_->mutex.lock();
        if (const auto* slot = write_buffer_->cache.get(offset)) {
            if (!slot->has_value()) checked_out_run(offset);
            (*slot)->prefetch();
            return **slot;
        }
    }

    ReadCacheStripe& stripe = read_cache_[stripe_of(offset)];
    {
        auto guard = stripe.lock.lock_shared();
        if (const auto* hit = stripe.cache.get(offset)) {
            hit->prefetch();
            return *hit;
        }
    }

    // On a miss the run is loaded with no lock held, so two readers may load the same run at the
    // same time.
    auto loaded = read_uncached(offset, len);
    if (!loaded) return loaded;
    PageBuffer buffer = std::move(*loaded);

    // The bytes are counted before the stripe lock is taken; previous holds the total without this
    // run and feeds the budget check below.
    std::uint64_t previous = read_cache_total_.fetch_add(len, std::memory_order_relaxed);
    auto guard = stripe.lock.lock();
    if (auto replaced = stripe.cache.insert(offset, buffer)) {
        // A concurrent reader loaded the same run first.
        previous = read_cache_total_.fetch_sub(replaced->size(), std::memory_order_relaxed);
    }
    // When both caches together exceed the budget, only this stripe gives up runs, least recent
    // first, until at least len bytes are gone or the stripe is empty. Example: with cache_size 64
    // KiB, 60 KiB read-cached, 8 KiB buffered and a 4 KiB load, 72 > 64, so at least 4 KiB are
    // evicted.
    if (len > 0 && previous + len + write_buffer_total_.load(std::memory_order_relaxed) > cache_size_) {
        std::uint64_t removed = 0;
        while (removed < len) {
            auto evicted = stripe.cache.pop_least_recent();
            if (!evicted) break;
            removed += evicted->second.size();
        }
        read_cache_total_.fetch_sub(removed, std::memory_order_relaxed);
    }
    return buffer;
}

// Each outer pass writes at most one run. The inner loop pops at most as many entries as the cache
// holds, so checked-out entries moved to the back are each skipped once rather than cycled
// forever. The result can fall short of target when only checked-out runs remain.
std::expected<std::uint64_t, StorageError> CachedFile::write_out_dirty(std::uint64_t target) {
    auto& cache = write_buffer_->cache;
    std::uint64_t removed = 0;
    while (removed < target) {
        bool wrote = false;
        for (std::size_t attempts = cache.size(); attempts > 0; --attempts) {
            auto popped = cache.pop_least_recent();
            if (!popped) break;
            auto& [offset, slot] = *popped;
            if (!slot.has_value()) {
                // Checked out: it stays, at the back with a clear flag.
                cache.insert(offset, std::nullopt);
                continue;
            }
            const std::uint64_t len = slot->size();
            // On failure the popped run goes back into the buffer so its dirty bytes are kept, and
            // the error returns before the counter changes.
            if (auto written = backend_write(offset, *slot); !written) {
                fatal_unless(!cache.insert(offset, std::move(slot)).has_value(), INSERT_WAS_ABSENT);
                return std::unexpected(written.error());
            }
            // The counter drops only after a successful write.
            write_buffer_total_.fetch_sub(len, std::memory_order_relaxed);
            removed += len;
            wrote = true;
            break;
        }
        if (!wrote) break;
    }
    return removed;
}

void CachedFile::evict_read_cache(std::uint64_t target) {
    std::uint64_t evicted = 0;
    // The cursor advances on every call so successive evictions start at different stripes; a
    // start of 130 visits stripes 130, 0, 1 and so on until target bytes are gone.
    const std::uint64_t start = eviction_cursor_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < READ_CACHE_STRIPES && evicted < target; ++i) {
        ReadCacheStripe& stripe = read_cache_[(start + i) % READ_CACHE_STRIPES];
        auto guard = stripe.lock.lock();
        while (evicted < target) {
            auto popped = stripe.cache.pop_least_recent();
            if (!popped) break;
            evicted += popped->second.size();
            read_cache_total_.fetch_sub(popped->second.size(), std::memory_order_relaxed);
        }
    }
}

std::expected<WritablePage, StorageError> CachedFile::write(std::uint64_t offset, std::size_t len, bool overwrite) {
    assert_equal(offset % page_size_, 0);
    // The write-buffer lock is held for the whole call, and stripe locks are taken only inside it,
    // one at a time, following the lock order.
    auto guard = write_buffer_->mutex.lock();
    auto& cache = write_buffer_->cache;

    std::optional<PageBuffer> existing;
    {
        ReadCacheStripe& stripe = read_cache_[stripe_of(offset)];
        auto stripe_guard = stripe.lock.lock();
        // Any clean copy leaves the read cache now, so no clean copy sits beside the dirty one. A
        // copy of a different length means the caches disagree, and the process stops.
        if (auto removed = stripe.cache.remove(offset)) {
            if (removed->size() != len) {
                fatal("cache inconsistency " + std::to_string(len) + " != " + std::to_string(removed->size()) +
                      " for offset " + std::to_string(offset));
            }
            read_cache_total_.fetch_sub(len, std::memory_order_relaxed);
            existing = std::move(*removed);
        }
    }

    // A run that is already buffered is handed out directly: its slot is emptied to mark it
    // checked out, and its bytes are already counted, so no budget work is needed.
    if (auto* slot = cache.get_mut(offset)) {
        if (!slot->has_value()) checked_out_run(offset);
        PageBuffer data = std::move(**slot);
        slot->reset();
        return WritablePage(write_buffer_, offset, std::move(data));
    }

    // The run is counted before any write-out, so total includes it. Dirty data may fill half the
    // budget: cache_size 1 MiB gives a 512 KiB high water, and a total of 520 KiB tries to write
    // out 8 KiB of least recently used dirty runs.
    const std::uint64_t total = write_buffer_total_.fetch_add(len, std::memory_order_relaxed) + len;
    const std::uint64_t high_water = cache_size_ / 2;
    std::uint64_t written_out = 0;
    if (total > high_water) {
        auto removed = write_out_dirty(total - high_water);
        if (!removed) {
            // Each failure path takes back the charge for len, since no entry was added.
            write_buffer_total_.fetch_sub(len, std::memory_order_relaxed);
            return std::unexpected(removed.error());
        }
        written_out = *removed;
    }
    // If both caches together still exceed the budget, clean runs are evicted to cover the excess;
    // dirty runs are not dropped here.
    const std::uint64_t in_use = (total - written_out) + read_cache_total_.load(std::memory_order_relaxed);
    if (in_use > cache_size_) evict_read_cache(in_use - cache_size_);

    PageBuffer data;
    // A clean copy taken from the read cache is reused; otherwise overwrite skips the read and
    // gives zeros, and only as a last resort is the file read.
    if (existing) {
        data = std::move(*existing);
    } else if (overwrite) {
        data = PageBuffer::zeroed(len);
    } else {
        auto loaded = read_uncached(offset, len);
        if (!loaded) {
            write_buffer_total_.fetch_sub(len, std::memory_order_relaxed);
            return std::unexpected(loaded.error());
        }
        data = std::move(*loaded);
    }

    // The empty slot marks the run checked out; the lookup above found no entry for this offset,
    // so an existing key here is fatal.
    fatal_unless(!cache.insert(offset, std::nullopt).has_value(), INSERT_WAS_ABSENT);
    cache.get_mut(offset);  // marks the fresh entry as recently used
    return WritablePage(write_buffer_, offset, std::move(data));
}

// The write-buffer lock is held throughout, so no run is added or checked out during the flush.
// The runs are copied into a list, so a failed write returns with the buffer and its byte count
// unchanged.
std::expected<void, StorageError> CachedFile::flush_write_buffer() {
    auto guard = write_buffer_->mutex.lock();
    auto& cache = write_buffer_->cache;

    // Write in file order: the same result as any order, kinder to the disk.
    std::vector<std::pair<std::uint64_t, PageBuffer>> runs;
    runs.reserve(cache.size());
    cache.for_each([&](std::uint64_t offset, const std::optional<PageBuffer>& slot) {
        if (!slot.has_value()) checked_out_run(offset);
        runs.emplace_back(offset, *slot);
    });
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Runs that touch end to end go to the backend in one vectored write.
    std::vector<std::span<const std::uint8_t>> adjacent;
    adjacent.reserve(runs.size());
    // Each pass extends a group while the next run starts exactly where the last one ended.
    // Example: 4096-byte runs at 0, 4096 and 12288 make two writes, 8192 bytes at 0 and 4096 bytes
    // at 12288.
    for (std::size_t first = 0; first < runs.size();) {
        const std::uint64_t start = runs[first].first;
        std::uint64_t end = start;
        adjacent.clear();
        std::size_t next = first;
        for (; next < runs.size() && runs[next].first == end; ++next) {
            adjacent.push_back(runs[next].second.bytes());
            end += runs[next].second.size();
        }
        if (auto written = backend_write_vectored(start, adjacent); !written) return written;
        first = next;
    }

    // Reached only after every write succeeded; the buffer is emptied and its counter zeroed
    // before the runs become clean cache entries.
    cache.clear();
    write_buffer_total_.store(0, std::memory_order_relaxed);
    for (auto& [offset, buffer] : runs) {
        const std::uint64_t len = buffer.size();
        const std::uint64_t previous = read_cache_total_.fetch_add(len, std::memory_order_relaxed);
        // Only the read cache counts against the budget here, since the write buffer is now empty.
        if (previous + len > cache_size_) {
            // Over budget: the rest of the flushed runs are simply dropped.
            read_cache_total_.fetch_sub(len, std::memory_order_relaxed);
            break;
        }
        ReadCacheStripe& stripe = read_cache_[stripe_of(offset)];
        auto stripe_guard = stripe.lock.lock();
        // An existing entry for the offset is replaced, and its bytes come off the total.
        if (auto replaced = stripe.cache.insert(offset, std::move(buffer))) {
            read_cache_total_.fetch_sub(replaced->size(), std::memory_order_relaxed);
        }
    }
    return {};
}

std::expected<void, StorageError> CachedFile::sync_data() {
    if (auto ok = check_io_errors(); !ok) return ok;
    if (auto synced = storage_->sync_data(); !synced) return std::unexpected(backend_failed(synced.error()));
    return {};
}

std::expected<void, StorageError> CachedFile::flush_and_sync() {
    // A failed flush returns before any sync.
    if (auto flushed = flush_write_buffer(); !flushed) return flushed;
    return sync_data();
}

std::expected<std::uint64_t, StorageError> CachedFile::file_len() {
    if (auto ok = check_io_errors(); !ok) return std::unexpected(ok.error());
    auto len = storage_->len();
    if (!len) return std::unexpected(backend_failed(len.error()));
    return *len;
}

std::expected<void, StorageError> CachedFile::set_file_len(std::uint64_t len) {
    // The read cache is emptied first, even when the file has already failed, so no cached run
    // from beyond a shortened end can be served afterwards.
    clear_read_cache();
    if (auto ok = check_io_errors(); !ok) return ok;
    if (auto r = storage_->set_len(len); !r) return std::unexpected(backend_failed(r.error()));
    return {};
}

void CachedFile::clear_read_cache() {
    for (ReadCacheStripe& stripe : read_cache_) {
        auto guard = stripe.lock.lock();
        while (auto popped = stripe.cache.pop_least_recent()) {
            read_cache_total_.fetch_sub(popped->second.size(), std::memory_order_relaxed);
        }
    }
}

// A cached entry of a different length is fatal; an absent entry is not an error.
void CachedFile::evict_cached_page(std::uint64_t offset, std::size_t len) {
    ReadCacheStripe& stripe = read_cache_[stripe_of(offset)];
    auto guard = stripe.lock.lock();
    if (auto removed = stripe.cache.remove(offset)) {
        assert_equal(removed->size(), len);
        read_cache_total_.fetch_sub(len, std::memory_order_relaxed);
    }
}

// A checked-out entry (empty slot) is fatal; an offset absent from the buffer is ignored.
void CachedFile::cancel_pending_write(std::uint64_t offset) {
    assert_equal(offset % page_size_, 0);
    auto guard = write_buffer_->mutex.lock();
    if (auto removed = write_buffer_->cache.remove(offset)) {
        fatal_unless(removed->has_value(), "assertion failed: value.is_some()");
        write_buffer_total_.fetch_sub((*removed)->size(), std::memory_order_relaxed);
    }
}

// Both flags are set before the backend closes, so every later storage call reports DatabaseClosed
// even if closing fails; cache hits are still served.
std::expected<void, StorageError> CachedFile::close() {
    closed_.store(true, std::memory_order_release);
    io_failed_.store(true, std::memory_order_release);
    if (auto r = storage_->close(); !r) return std::unexpected(StorageError::io(r.error()));
    return {};
}

}  // namespace tarvek::engine
