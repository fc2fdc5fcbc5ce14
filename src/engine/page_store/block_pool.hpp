#pragma once

// The memory blocks behind page buffers.
//
// Page buffers come and go at a high rate and almost all have one of a few
// power-of-two sizes. Blocks of those sizes are carved from slabs: runs of
// SLAB_BYTES taken from the system, each holding blocks of one size class
// only, which the system is asked to back with huge pages. A bulk load that
// fills hundreds of megabytes of fresh pages then pays one page fault per
// slab instead of one per 4 KiB (on some virtual machines a fault costs
// more than the page's whole insert), and the heap never sees these blocks.
//
// A released block goes back to its slab's free list and is the next one
// handed out. A slab whose blocks are all free is returned to the system,
// except one per size class kept for the next burst, so memory does not stay
// pinned after a large transaction. Blocks of other sizes come from and go
// to the heap.
//
// Thread-safe: buffers are taken and released on any thread. One short
// critical section per call, on the lock of the size class alone.

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tarvek::engine {

class BlockPool {
public:
    // Blocks are aligned as the heap aligns them.
    static constexpr std::size_t ALIGNMENT = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
    // Payload sizes 2^MIN_SHIFT .. 2^MAX_SHIFT bytes are pooled.
    static constexpr unsigned MIN_SHIFT = 9;
    static constexpr unsigned MAX_SHIFT = 16;
    // A slab's size, which is also its alignment: a block finds its slab by
    // clearing the low bits of its address.
    static constexpr std::size_t SLAB_BYTES = std::size_t{2} << 20;

    BlockPool() = default;
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    // Gives every slab back. Blocks still out must not be given back after.
    ~BlockPool();

    // The pool every page buffer uses. Never destroyed, so buffers released
    // during static destruction still find it.
    static BlockPool& shared();

    // A block of `header + payload` bytes, ALIGNMENT-aligned, contents
    // unspecified. Throws std::bad_alloc when no memory is left.
    void* take(std::size_t header, std::size_t payload);
    // Gives back a block that take() returned for the same sizes.
    void give(void* block, std::size_t header, std::size_t payload) noexcept;

    // Blocks of the class of `payload` that were given back and wait for
    // reuse (0 for sizes that are not pooled).
    std::size_t idle_blocks(std::size_t payload);
    // Slabs held for the class of `payload`, in use or kept empty.
    std::size_t slabs(std::size_t payload);

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    // At the start of each slab; the blocks follow it.
    struct Slab {
        Slab* prev;  // in the class's list of slabs with room
        Slab* next;
        FreeBlock* free;       // blocks given back
        std::uint32_t carved;  // blocks handed out at least once
        std::uint32_t live;    // blocks handed out now
        bool listed;           // in the list of slabs with room
    };
    static constexpr std::size_t SLAB_HEADER = 64;
    static_assert(sizeof(Slab) <= SLAB_HEADER && SLAB_HEADER % ALIGNMENT == 0);

    struct SizeClass {
        std::mutex mutex;
        // Guarded by mutex:
        Slab* with_room = nullptr;  // slabs with a free or never-carved block
        Slab* spare = nullptr;      // one empty slab kept for the next burst
        std::size_t slabs = 0;      // every slab of the class, the spare too
        std::size_t idle = 0;       // blocks on the slabs' free lists
    };

    // The class index of a pooled payload size, or -1.
    static int class_of(std::size_t payload) noexcept;
    static std::size_t blocks_per_slab(std::size_t block_bytes) noexcept {
        return (SLAB_BYTES - SLAB_HEADER) / block_bytes;
    }
    static Slab* slab_of(void* block) noexcept {
        return reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) & ~(std::uintptr_t{SLAB_BYTES} - 1));
    }

    static void link(SizeClass& c, Slab* slab) noexcept;
    static void unlink(SizeClass& c, Slab* slab) noexcept;
    // A slab with room for one more block; null when the system has no memory.
    static Slab* slab_with_room(SizeClass& c) noexcept;

    SizeClass classes_[MAX_SHIFT - MIN_SHIFT + 1];
};

}  // namespace tarvek::engine
