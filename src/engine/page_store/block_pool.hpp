#pragma once

// Recycles the memory blocks behind page buffers.
//
// Page buffers come and go at a high rate and almost all have one of a few
// power-of-two sizes, so a released block of such a size waits on a free list
// of its size class for the next buffer of that size instead of going back to
// the heap. Each list keeps at most about IDLE_BYTES_PER_CLASS bytes; blocks
// past that go back to the heap at once, so a burst of releases does not pin
// memory. Blocks of other sizes always come from and go to the heap.
//
// Thread-safe: buffers are taken and released on any thread. One short
// critical section per call, on the lock of the size class alone.

#include <cstddef>
#include <mutex>

namespace tarvek::engine {

class BlockPool {
public:
    // The heap's own alignment. An over-aligned request goes through the
    // allocator's aligned path, which splits off and leaves behind a small
    // fragment with every block; the fragments pile up in its free lists and
    // every later allocation pays to sort them. (A buffer's 64-byte header
    // keeps its count and its bytes on different cache lines whatever the
    // block's alignment.)
    static constexpr std::size_t ALIGNMENT = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
    // Payload sizes 2^MIN_SHIFT .. 2^MAX_SHIFT bytes are pooled.
    static constexpr unsigned MIN_SHIFT = 9;
    static constexpr unsigned MAX_SHIFT = 16;
    static constexpr std::size_t IDLE_BYTES_PER_CLASS = std::size_t{2} << 20;

    // The pool every page buffer uses. Never destroyed, so buffers released
    // during static destruction still find it.
    static BlockPool& shared();

    // A block of `header + payload` bytes, ALIGNMENT-aligned, contents unspecified.
    void* take(std::size_t header, std::size_t payload);
    // Gives back a block that take() returned for the same sizes.
    void give(void* block, std::size_t header, std::size_t payload) noexcept;

    // Idle blocks of the class of `payload` (0 for sizes that are not pooled).
    std::size_t idle_blocks(std::size_t payload);

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    struct SizeClass {
        std::mutex mutex;
        FreeBlock* head = nullptr;  // guarded by mutex
        std::size_t count = 0;      // guarded by mutex
    };

    // The class index of a pooled payload size, or -1.
    static int class_of(std::size_t payload) noexcept;
    static std::size_t max_idle(unsigned index) noexcept {
        return IDLE_BYTES_PER_CLASS >> (MIN_SHIFT + index);
    }

    SizeClass classes_[MAX_SHIFT - MIN_SHIFT + 1];
};

}  // namespace tarvek::engine
