/*
 * Encodes an allocator-state key as its 5-byte record: the kind byte at offset 0, then the region
 * as a little-endian u32 at offset 1.
 */
#include "engine/vocabulary/allocator_state_key.hpp"

#include "base/bytes.hpp"

namespace tarvek::engine {

std::array<std::uint8_t, AllocatorStateKey::SIZE> AllocatorStateKey::to_bytes() const noexcept {
    std::array<std::uint8_t, SIZE> out{};
    out[0] = static_cast<std::uint8_t>(kind);
    store_u32(out.data() + 1, region);
    return out;
}

}  // namespace tarvek::engine
