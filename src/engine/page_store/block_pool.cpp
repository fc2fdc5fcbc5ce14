/*
 * Hands out page-buffer blocks from 2 MiB slabs, with a list of slabs that have room and one spare
 * slab per power-of-two size class, each class behind its own mutex. take pops a given-back block,
 * or carves the next unused block from the head slab with room, reusing the spare or mapping a
 * fresh slab when the list is empty. give pushes the block back onto its slab's free list and
 * relinks a slab that was full; when a slab's last live block returns, the slab becomes the spare
 * or is unmapped. Other sizes go straight to operator new and delete, and under the address
 * sanitizer free and uncarved memory is poisoned.
 */
#include "engine/page_store/block_pool.hpp"

#include <bit>
#include <new>

#include "platform/memory.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TARVEK_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define TARVEK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define TARVEK_POISON(p, n) ((void)(p), (void)(n))
#define TARVEK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tarvek::engine {

// Each slab is one platform large run, so the two sizes must agree.
static_assert(BlockPool::SLAB_BYTES == platform::LARGE_RUN_BYTES);

BlockPool& BlockPool::shared() {
    static BlockPool* const pool = new BlockPool;
    return *pool;
}

BlockPool::~BlockPool() {
    for (SizeClass& c : classes_) {
        while (c.with_room != nullptr) {
            Slab* slab = c.with_room;
            unlink(c, slab);
            platform::unmap_large_runs(slab, SLAB_BYTES);
        }
        platform::unmap_large_runs(c.spare, SLAB_BYTES);
        c.spare = nullptr;
    }
}

int BlockPool::class_of(std::size_t payload) noexcept {
    // Example: 4096 has 12 trailing zeros, so its class is 12 - 9 = 3; 3000 is not a power of two
    // and 256 is below 512, so both give -1.
    if (payload < (std::size_t{1} << MIN_SHIFT) || payload > (std::size_t{1} << MAX_SHIFT)) return -1;
    if (!std::has_single_bit(payload)) return -1;
    return std::countr_zero(payload) - static_cast<int>(MIN_SHIFT);
}

void BlockPool::link(SizeClass& c, Slab* slab) noexcept {
    slab->prev = nullptr;
    slab->next = c.with_room;
    if (c.with_room != nullptr) c.with_room->prev = slab;
    // Pushed at the head, so the slab that most recently gained room is the one take uses next.
    c.with_room = slab;
    slab->listed = true;
}

void BlockPool::unlink(SizeClass& c, Slab* slab) noexcept {
    if (slab->prev != nullptr) slab->prev->next = slab->next;
    if (slab->next != nullptr) slab->next->prev = slab->prev;
    if (c.with_room == slab) c.with_room = slab->next;
    slab->prev = slab->next = nullptr;
    slab->listed = false;
}

BlockPool::Slab* BlockPool::slab_with_room(SizeClass& c) noexcept {
    if (c.with_room != nullptr) return c.with_room;
    Slab* slab = c.spare;
    if (slab != nullptr) {
        // The spare is already counted in slabs, so only a fresh mapping raises the count.
        c.spare = nullptr;
    } else {
        void* memory = platform::map_large_runs(SLAB_BYTES);
        if (memory == nullptr) return nullptr;
        ++c.slabs;
        slab = static_cast<Slab*>(memory);
        // Blocks not yet carved are out of bounds to the address sanitizer.
        TARVEK_POISON(reinterpret_cast<char*>(memory) + SLAB_HEADER, SLAB_BYTES - SLAB_HEADER);
    }
    *slab = Slab{nullptr, nullptr, nullptr, 0, 0, false};
    link(c, slab);
    return slab;
}

void* BlockPool::take(std::size_t header, std::size_t payload) {
    const int index = class_of(payload);
    if (index < 0) return ::operator new(header + payload);
    const std::size_t block_bytes = header + payload;
    SizeClass& c = classes_[index];
    std::lock_guard guard(c.mutex);
    Slab* slab = slab_with_room(c);
    if (slab == nullptr) throw std::bad_alloc();
    void* block;
    // Given-back blocks are reused first; only the FreeBlock link is unpoisoned before it is read.
    if (slab->free != nullptr) {
        FreeBlock* free_block = slab->free;
        TARVEK_UNPOISON(free_block, sizeof(FreeBlock));
        slab->free = free_block->next;
        --c.idle;
        block = free_block;
    } else {
        // Blocks lie back to back after the 64-byte header at a stride of header + payload, so
        // every take for one payload size must pass the same header.
        block = reinterpret_cast<char*>(slab) + SLAB_HEADER + slab->carved * block_bytes;
        ++slab->carved;
    }
    TARVEK_UNPOISON(block, block_bytes);
    ++slab->live;
    // A slab with no free block and every block carved leaves the list; with header 64 and payload
    // 4096 that is (2 MiB - 64) / 4160 = 504 blocks.
    if (slab->free == nullptr && slab->carved == blocks_per_slab(block_bytes)) unlink(c, slab);
    return block;
}

void BlockPool::give(void* block, std::size_t header, std::size_t payload) noexcept {
    const int index = class_of(payload);
    if (index < 0) {
        ::operator delete(block);
        return;
    }
    const std::size_t block_bytes = header + payload;
    SizeClass& c = classes_[index];
    // slab_of is pure address arithmetic, so it runs before the lock is taken.
    Slab* slab = slab_of(block);
    std::lock_guard guard(c.mutex);
    if (--slab->live == 0) {
        // Every block is free again: keep the slab as the spare, or give it
        // back when there is one already.
        if (slab->listed) unlink(c, slab);
        // When live reaches 0, every other carved block was on the free list: with carved 10, the
        // 9 idle blocks leave along with the slab.
        c.idle -= slab->carved - 1;  // its free list goes with it
        TARVEK_POISON(reinterpret_cast<char*>(slab) + SLAB_HEADER, SLAB_BYTES - SLAB_HEADER);
        if (c.spare == nullptr) {
            c.spare = slab;
        } else {
            --c.slabs;
            platform::unmap_large_runs(slab, SLAB_BYTES);
        }
        return;
    }
    auto* free_block = static_cast<FreeBlock*>(block);
    free_block->next = slab->free;
    slab->free = free_block;
    ++c.idle;
    // The first bytes hold the free-list link and stay readable; the rest stays poisoned until
    // take hands the block out again.
    TARVEK_POISON(reinterpret_cast<char*>(block) + sizeof(FreeBlock), block_bytes - sizeof(FreeBlock));
    // A full slab was unlinked by take, and one freed block puts it back on the list.
    if (!slab->listed) link(c, slab);
}

std::size_t BlockPool::idle_blocks(std::size_t payload) {
    const int index = class_of(payload);
    if (index < 0) return 0;
    std::lock_guard guard(classes_[index].mutex);
    return classes_[index].idle;
}

std::size_t BlockPool::slabs(std::size_t payload) {
    const int index = class_of(payload);
    if (index < 0) return 0;
    std::lock_guard guard(classes_[index].mutex);
    return classes_[index].slabs;
}

}  // namespace tarvek::engine
