#pragma once

// A flat hash map from a 64-bit file offset to an item, for the page caches.
//
// One array of slots, linear probing, at most 3/4 full; removal shifts the
// following entries of the probe run back instead of leaving tombstones, so
// lookups never walk past deleted slots. Empty slots hold a default `T`
// (holding nothing). Pointers to items stay valid until the next insertion or
// removal. Not synchronised.
//
// T must be default-constructible and move-assignable.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tarvek::engine {

template <class T>
class OffsetMap {
public:
    T* find(std::uint64_t key) noexcept {
        if (size_ == 0) return nullptr;
        for (std::size_t i = home(key);; i = next(i)) {
            Slot& s = slots_[i];
            if (!s.used) return nullptr;
            if (s.key == key) return &s.item;
        }
    }
    const T* find(std::uint64_t key) const noexcept { return const_cast<OffsetMap*>(this)->find(key); }

    // The item of `key`, made from `args` if the key is new; true when it was new.
    template <class... Args>
    std::pair<T*, bool> try_emplace(std::uint64_t key, Args&&... args) {
        if ((size_ + 1) * 4 > slots_.size() * 3) grow();
        std::size_t i = home(key);
        for (; slots_[i].used; i = next(i)) {
            if (slots_[i].key == key) return {&slots_[i].item, false};
        }
        Slot& s = slots_[i];
        s.key = key;
        s.used = true;
        s.item = T(std::forward<Args>(args)...);
        ++size_;
        return {&s.item, true};
    }

    // Removes `key`, handing back its item.
    std::optional<T> take(std::uint64_t key) {
        if (size_ == 0) return std::nullopt;
        std::size_t hole = home(key);
        for (;; hole = next(hole)) {
            if (!slots_[hole].used) return std::nullopt;
            if (slots_[hole].key == key) break;
        }
        std::optional<T> out(std::move(slots_[hole].item));
        // Pull back every later entry of the run that may live in the hole.
        for (std::size_t j = next(hole); slots_[j].used; j = next(j)) {
            const std::size_t from_home = (j - home(slots_[j].key)) & mask();
            if (from_home >= ((j - hole) & mask())) {
                slots_[hole].key = slots_[j].key;
                slots_[hole].item = std::move(slots_[j].item);
                hole = j;
            }
        }
        slots_[hole].used = false;
        slots_[hole].item = T();
        --size_;
        return out;
    }

    // Calls f(key, item) for every entry, in no particular order.
    template <class F>
    void for_each(F&& f) {
        for (Slot& s : slots_) {
            if (s.used) f(s.key, s.item);
        }
    }
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_) {
            if (s.used) f(s.key, s.item);
        }
    }

    // Empties the map. A large table is handed back rather than kept, so that
    // walking a later, small map does not visit every slot of a past peak.
    void clear() {
        if (slots_.size() > KEPT_CAPACITY) {
            std::vector<Slot>().swap(slots_);
            shift_ = 64;
            size_ = 0;
            return;
        }
        if (size_ == 0) return;
        for (Slot& s : slots_) {
            if (s.used) {
                s.used = false;
                s.item = T();
            }
        }
        size_ = 0;
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    static constexpr std::size_t KEPT_CAPACITY = 256;

    struct Slot {
        std::uint64_t key = 0;
        bool used = false;
        T item{};
    };

    std::size_t mask() const noexcept { return slots_.size() - 1; }
    std::size_t next(std::size_t i) const noexcept { return (i + 1) & mask(); }
    // Fibonacci hashing: the top bits of the product spread offsets that are
    // multiples of the page size evenly.
    std::size_t home(std::uint64_t key) const noexcept {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
    }

    void grow() {
        const std::size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
        for (Slot& s : old) {
            if (!s.used) continue;
            std::size_t i = home(s.key);
            while (slots_[i].used) i = next(i);
            slots_[i].key = s.key;
            slots_[i].used = true;
            slots_[i].item = std::move(s.item);
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    unsigned shift_ = 64;
};

}  // namespace tarvek::engine
