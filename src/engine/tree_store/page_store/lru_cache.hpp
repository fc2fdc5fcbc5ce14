#pragma once

// A map from file offset to a cached value with second-chance eviction.
//
// Entries sit in a hash map; a FIFO queue of offsets gives their age. A hit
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
#include <unordered_map>
#include <utility>

namespace tarvek::engine {

struct OffsetHash {
    std::size_t operator()(std::uint64_t offset) const noexcept {
        const std::uint64_t x = offset * 0xF1357AEA2E62A9C5ULL;
        return static_cast<std::size_t>((x << 26) | (x >> 38));
    }
};

template <class V>
class LruCache {
public:
    struct Entry {
        explicit Entry(V v) : value(std::move(v)) {}
        V value;
        mutable std::atomic<bool> referenced{false};
    };

    // Stores `value` with a clear flag; returns the value it replaced. Only a
    // new offset joins the back of the queue.
    std::optional<V> insert(std::uint64_t key, V value) {
        auto [it, inserted] = map_.try_emplace(key, std::move(value));
        if (inserted) {
            queue_.push_back(key);
            return std::nullopt;
        }
        std::optional<V> old(std::move(it->second.value));
        it->second.value = std::move(value);
        it->second.referenced.store(false, std::memory_order_relaxed);
        return old;
    }

    // The value, marking the entry as recently used. Safe under a shared lock.
    const V* get(std::uint64_t key) const {
        auto it = map_.find(key);
        if (it == map_.end()) return nullptr;
        it->second.referenced.store(true, std::memory_order_relaxed);
        return &it->second.value;
    }

    V* get_mut(std::uint64_t key) {
        auto it = map_.find(key);
        if (it == map_.end()) return nullptr;
        it->second.referenced.store(true, std::memory_order_relaxed);
        return &it->second.value;
    }

    std::optional<V> remove(std::uint64_t key) {
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        std::optional<V> value(std::move(it->second.value));
        map_.erase(it);
        // Keep the queue from growing without bound under remove-heavy use:
        // move up to two live offsets from the front to the back, drop stale ones.
        if (queue_.size() > 2 * map_.size()) {
            for (int i = 0; i < 2 && !queue_.empty(); ++i) {
                const std::uint64_t front = queue_.front();
                queue_.pop_front();
                auto live = map_.find(front);
                if (live != map_.end()) {
                    live->second.referenced.store(false, std::memory_order_relaxed);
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
            auto it = map_.find(key);
            if (it == map_.end()) continue;
            bool expected = true;
            if (it->second.referenced.compare_exchange_strong(expected, false, std::memory_order_relaxed)) {
                queue_.push_back(key);
                continue;
            }
            std::pair<std::uint64_t, V> out(key, std::move(it->second.value));
            map_.erase(it);
            return out;
        }
        return std::nullopt;
    }

    // Calls f(offset, value&) for every entry, in no particular order.
    template <class F>
    void for_each(F&& f) {
        for (auto& [key, entry] : map_) f(key, entry.value);
    }
    template <class F>
    void for_each(F&& f) const {
        for (const auto& [key, entry] : map_) f(key, entry.value);
    }

    void clear() {
        map_.clear();
        queue_.clear();
    }

    std::size_t size() const noexcept { return map_.size(); }
    bool empty() const noexcept { return map_.empty(); }
    std::size_t queue_len() const noexcept { return queue_.size(); }

private:
    std::unordered_map<std::uint64_t, Entry, OffsetHash> map_;
    std::deque<std::uint64_t> queue_;
};

}  // namespace tarvek::engine
