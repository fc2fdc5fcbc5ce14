#pragma once

// A read-only view's memo of the branch pages its lookups walked through.
//
// The pages of a committed snapshot never change while a view of it lives,
// so a view may keep the branch pages it has read and walk through them again
// without asking the shared page cache. Every lookup passes through the same
// few upper branches; in the shared cache each visit takes a shared stripe
// lock and a reference on the page, atomic writes to cache lines that every
// reading thread touches, and those writes, not the searching, are what keep
// lookups on many threads from scaling. The memo's visits write nothing
// shared.
//
// Direct-mapped by page number: a page whose slot is taken replaces the page
// there. Not synchronised: a view, like its transaction, is used by one
// thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "engine/page_store/page_buffer.hpp"
#include "engine/vocabulary/page_number.hpp"

namespace tarvek::engine {

class BranchMemo {
public:
    // Enough for the branches of a tree of millions of small pairs.
    static constexpr std::size_t SLOT_BITS = 9;
    static constexpr std::size_t SLOTS = std::size_t{1} << SLOT_BITS;

    // The bytes of `page`, when they are in the memo.
    const PageBuffer* find(PageNumber page) const noexcept {
        const std::uint64_t key = page.to_u64();
        const Slot& slot = slots_[index_of(key)];
        return slot.key == key && !slot.buffer.empty() ? &slot.buffer : nullptr;
    }

    // Keeps `buffer` as the bytes of `page` and gives the kept bytes.
    const PageBuffer& put(PageNumber page, PageBuffer buffer) noexcept {
        const std::uint64_t key = page.to_u64();
        Slot& slot = slots_[index_of(key)];
        slot.key = key;
        slot.buffer = std::move(buffer);
        return slot.buffer;
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        PageBuffer buffer;
    };

    // Fibonacci hashing: neighbouring page indexes land in distant slots.
    static std::size_t index_of(std::uint64_t key) noexcept {
        return static_cast<std::size_t>((key * 0x9e37'79b9'7f4a'7c15ull) >> (64 - SLOT_BITS));
    }

    std::array<Slot, SLOTS> slots_{};
};

}  // namespace tarvek::engine
