#include "engine/page_store/page_set.hpp"

#include <algorithm>
#include <bit>

namespace tarvek::engine {

bool PageSet::contains(PageNumber page) const noexcept {
    if (size_ == 0) return false;
    const std::uint64_t key = page.to_u64();
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
        const std::uint64_t slot = slots_[i];
        if (slot == key) return true;
        if (slot == EMPTY) return false;
    }
}

bool PageSet::insert(PageNumber page) {
    // At most half full, so probe runs stay short.
    if (2 * (size_ + 1) > slots_.size()) rehash(std::max(MIN_CAPACITY, 2 * slots_.size()));
    const std::uint64_t key = page.to_u64();
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
        std::uint64_t& slot = slots_[i];
        if (slot == key) return false;
        if (slot == EMPTY) {
            slot = key;
            ++size_;
            return true;
        }
    }
}

bool PageSet::erase(PageNumber page) noexcept {
    if (size_ == 0) return false;
    const std::uint64_t key = page.to_u64();
    std::size_t hole = home(key);
    for (;; hole = (hole + 1) & mask_) {
        if (slots_[hole] == key) break;
        if (slots_[hole] == EMPTY) return false;
    }
    // Close the gap: every later entry of the probe run that may live at the
    // hole (its home lies at or before the hole, cyclically) moves back.
    for (std::size_t next = (hole + 1) & mask_; slots_[next] != EMPTY; next = (next + 1) & mask_) {
        const std::size_t wanted = home(slots_[next]);
        if (((next - wanted) & mask_) >= ((next - hole) & mask_)) {
            slots_[hole] = slots_[next];
            hole = next;
        }
    }
    slots_[hole] = EMPTY;
    --size_;
    return true;
}

void PageSet::clear() noexcept {
    // A big transaction leaves a big table behind; small ones that follow
    // should not pay for wiping it at every commit.
    if (slots_.size() > 4 * MIN_CAPACITY && 8 * size_ < slots_.size()) {
        std::vector<std::uint64_t>().swap(slots_);
        size_ = 0;
        mask_ = 0;
        shift_ = 64;
        return;
    }
    std::fill(slots_.begin(), slots_.end(), EMPTY);
    size_ = 0;
}

void PageSet::merge_from(PageSet& other) {
    other.for_each([this](PageNumber page) { insert(page); });
    other.clear();
}

void PageSet::rehash(std::size_t capacity) {
    std::vector<std::uint64_t> old(capacity, EMPTY);
    old.swap(slots_);
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    for (const std::uint64_t key : old) {
        if (key == EMPTY) continue;
        std::size_t i = home(key);
        while (slots_[i] != EMPTY) i = (i + 1) & mask_;
        slots_[i] = key;
    }
}

}  // namespace tarvek::engine
