#pragma once

// Memory taken straight from the system in large aligned runs, for
// allocators of our own.

#include <cstddef>

namespace tarvek::platform {

// The size and alignment of a run: one huge page of the processor's memory
// management unit.
inline constexpr std::size_t LARGE_RUN_BYTES = std::size_t{2} << 20;

// `bytes` (a multiple of LARGE_RUN_BYTES) of zero bytes aligned to
// LARGE_RUN_BYTES, which the system is asked to back with huge pages: a
// first touch then costs one fault per run instead of one per small page.
// Null when the system has no memory to give.
void* map_large_runs(std::size_t bytes) noexcept;

// Gives back memory that map_large_runs returned, with the same size.
void unmap_large_runs(void* memory, std::size_t bytes) noexcept;

}  // namespace tarvek::platform
