#pragma once

// A map from file offset to a cached value with second-chance eviction.
//
// Entries sit in a flat hash map; a FIFO queue of offsets gives their age. A hit
// only sets the entry's `referenced` flag (atomically, so that hits may run
// under a shared lock) and never reorders the queue. Eviction takes offsets
// from the front: a flagged entry loses its flag and goes to the back for one
// more round; the first unflagged one is removed. The queue may hold offsets
// that are no longer mapped, or the same offset twice; those are skipped or
// dropped as they come up.
//
// Not synchronised: callers hold a lock, shared for get(), exclusive otherwise.

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "engine/page_store/offset_map.hpp"

namespace tarvek::engine {

template <class V>
class LruCache {
public:
    struct Entry {
        Entry() = default;
        explicit Entry(V v) : value(std::move(v)) {}
        Entry(Entry&& other) noexcept : value(std::move(other.value)), referenced(other.flag()) {}
        Entry& operator=(Entry&& other) noexcept {
            value = std::move(other.value);
            referenced.store(other.flag(), std::memory_order_relaxed);
            return *this;
        }
        bool flag() const noexcept { return referenced.load(std::memory_order_relaxed); }

        V value{};
        mutable std::atomic<bool> referenced{false};
    };

    // Stores `value` with a clear flag; returns the value it replaced. Only a
    // new offset joins the back of the queue.
    std::optional<V> insert(std::uint64_t key, V value) {
        auto [entry, inserted] = map_.try_emplace(key);
        if (inserted) {
            entry->value = std::move(value);
            queue_.push_back(key);
            return std::nullopt;
        }
        std::optional<V> old(std::move(entry->value));
        entry->value = std::move(value);
        entry->referenced.store(false, std::memory_order_relaxed);
        return old;
    }

    // The value, marking the entry as recently used. Safe under a shared lock.
    const V* get(std::uint64_t key) const {
        const Entry* entry = map_.find(key);
        if (entry == nullptr) return nullptr;
        mark(*entry);
        return &entry->value;
    }

    V* get_mut(std::uint64_t key) {
        Entry* entry = map_.find(key);
        if (entry == nullptr) return nullptr;
        mark(*entry);
        return &entry->value;
    }

    std::optional<V> remove(std::uint64_t key) {
        std::optional<Entry> removed = map_.take(key);
        if (!removed) return std::nullopt;
        std::optional<V> value(std::move(removed->value));
        // Keep the queue from growing without bound under remove-heavy use:
        // move up to two live offsets from the front to the back, drop stale ones.
        if (queue_.size() > 2 * map_.size()) {
            for (int i = 0; i < 2 && !queue_.empty(); ++i) {
                const std::uint64_t front = queue_.front();
                queue_.pop_front();
                if (Entry* live = map_.find(front)) {
                    live->referenced.store(false, std::memory_order_relaxed);
                    queue_.push_back(front);
                }
            }
        }
        return value;
    }

    // Removes and returns the least recently used entry, giving each flagged
    // entry one more round first.
    std::optional<std::pair<std::uint64_t, V>> pop_least_recent() {
        while (!queue_.empty()) {
            if (map_.empty()) {
                queue_.clear();
                break;
            }
            const std::uint64_t key = queue_.front();
            queue_.pop_front();
            Entry* entry = map_.find(key);
            if (entry == nullptr) continue;
            bool expected = true;
            if (entry->referenced.compare_exchange_strong(expected, false, std::memory_order_relaxed)) {
                queue_.push_back(key);
                continue;
            }
            std::pair<std::uint64_t, V> out(key, std::move(map_.take(key)->value));
            return out;
        }
        return std::nullopt;
    }

    // Calls f(offset, value&) for every entry, in no particular order.
    template <class F>
    void for_each(F&& f) {
        map_.for_each([&](std::uint64_t key, Entry& entry) { f(key, entry.value); });
    }
    template <class F>
    void for_each(F&& f) const {
        map_.for_each([&](std::uint64_t key, const Entry& entry) { f(key, entry.value); });
    }

    void clear() {
        map_.clear();
        queue_.clear();
    }

    std::size_t size() const noexcept { return map_.size(); }
    bool empty() const noexcept { return map_.empty(); }
    std::size_t queue_len() const noexcept { return queue_.size(); }

private:
    // A hit on a flagged entry leaves its cache line clean.
    static void mark(const Entry& entry) noexcept {
        if (!entry.flag()) entry.referenced.store(true, std::memory_order_relaxed);
    }

    OffsetMap<Entry> map_;
    std::deque<std::uint64_t> queue_;
};

}  // namespace tarvek::engine
