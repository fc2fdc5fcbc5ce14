#pragma once

// A set of page numbers in one flat table: open addressing with linear
// probing over the packed 64-bit form, no per-entry allocation, deletion by
// shifting the following entries back (no tombstones). The page manager
// probes its sets several times per tree change, so lookups must be a hash,
// one or two cache lines and a compare. Not thread-safe; the owner locks.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/vocabulary/page_number.hpp"

namespace tarvek::engine {

class PageSet {
public:
    PageSet() = default;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    bool contains(PageNumber page) const noexcept;
    // True when the page was not in the set.
    bool insert(PageNumber page);
    // True when the page was in the set.
    bool erase(PageNumber page) noexcept;
    // Removes everything; a table much larger than what it held is given back.
    void clear() noexcept;
    // Adds every page of `other` and empties it.
    void merge_from(PageSet& other);

    // Calls `f(PageNumber)` for every page, in no particular order. `f` must
    // not change the set.
    template <typename F>
    void for_each(F&& f) const {
        for (const std::uint64_t slot : slots_) {
            if (slot != EMPTY) f(PageNumber::from_u64(slot));
        }
    }

private:
    // Never a packed page number: those keep bits 40-58 clear.
    static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};
    static constexpr std::size_t MIN_CAPACITY = 16;

    std::size_t home(std::uint64_t key) const noexcept {
        // Fibonacci hashing: the high bits of the product spread the packed
        // fields (index in the low bits, region above) over the table.
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
    }
    void rehash(std::size_t capacity);

    std::vector<std::uint64_t> slots_;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
};

}  // namespace tarvek::engine
