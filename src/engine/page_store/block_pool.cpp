#include "engine/page_store/block_pool.hpp"

#include <bit>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TARVEK_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define TARVEK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define TARVEK_POISON(p, n) ((void)(p), (void)(n))
#define TARVEK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tarvek::engine {

BlockPool& BlockPool::shared() {
    static BlockPool* const pool = new BlockPool;
    return *pool;
}

int BlockPool::class_of(std::size_t payload) noexcept {
    if (payload < (std::size_t{1} << MIN_SHIFT) || payload > (std::size_t{1} << MAX_SHIFT)) return -1;
    if (!std::has_single_bit(payload)) return -1;
    return std::countr_zero(payload) - static_cast<int>(MIN_SHIFT);
}

void* BlockPool::take(std::size_t header, std::size_t payload) {
    const int index = class_of(payload);
    if (index >= 0) {
        SizeClass& c = classes_[index];
        FreeBlock* block = nullptr;
        {
            std::lock_guard guard(c.mutex);
            block = c.head;
            if (block != nullptr) {
                c.head = block->next;
                --c.count;
            }
        }
        if (block != nullptr) {
            // Idle blocks are poisoned past the link under the address sanitizer.
            TARVEK_UNPOISON(block, header + payload);
            return block;
        }
    }
    return ::operator new(header + payload);
}

void BlockPool::give(void* block, std::size_t header, std::size_t payload) noexcept {
    const int index = class_of(payload);
    if (index >= 0) {
        SizeClass& c = classes_[index];
        auto* free_block = static_cast<FreeBlock*>(block);
        std::lock_guard guard(c.mutex);
        if (c.count < max_idle(static_cast<unsigned>(index))) {
            free_block->next = c.head;
            TARVEK_POISON(reinterpret_cast<char*>(block) + sizeof(FreeBlock),
                          header + payload - sizeof(FreeBlock));
            c.head = free_block;
            ++c.count;
            return;
        }
    }
    ::operator delete(block);
}

std::size_t BlockPool::idle_blocks(std::size_t payload) {
    const int index = class_of(payload);
    if (index < 0) return 0;
    std::lock_guard guard(classes_[index].mutex);
    return classes_[index].count;
}

}  // namespace tarvek::engine
