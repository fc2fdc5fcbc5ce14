#include "platform/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tarvek::platform {

void* map_large_runs(std::size_t bytes) noexcept {
    // Map one run more than asked and cut the unaligned ends away.
    const std::size_t mapped = bytes + LARGE_RUN_BYTES;
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + LARGE_RUN_BYTES - 1) & ~(std::uintptr_t{LARGE_RUN_BYTES} - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t end = start + mapped;
    if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
    // Advice only: without huge pages the memory works the same.
    (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void unmap_large_runs(void* memory, std::size_t bytes) noexcept {
    if (memory != nullptr) ::munmap(memory, bytes);
}

}  // namespace tarvek::platform
