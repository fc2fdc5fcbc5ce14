#pragma once

// Fills a freshly allocated page run with a branch, child by child, in the
// layout described in branch_reader.hpp.

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/vocabulary/page_number.hpp"
#include "engine/vocabulary/types.hpp"
#include "engine/vocabulary/xxh3.hpp"

namespace tarvek::engine {

// The byte size of a branch of n keys holding `key_bytes` key bytes.
constexpr std::size_t branch_size(std::size_t n, std::size_t key_bytes, const FixedWidth& key_width) noexcept {
    return 32 + 24 * n + (key_width ? 0 : 4 * n) + key_bytes;
}

class BranchPageWriter {
public:
    // Writes the node header. num_keys must be 1..65535 (fatal otherwise).
    BranchPageWriter(std::span<std::uint8_t> page, FixedWidth fixed_key_width, std::size_t num_keys);

    void write_first_child(PageNumber page, PageChecksum checksum);
    // Writes separator n (which must be the next one) and child n + 1.
    void write_nth_key(Bytes key, PageNumber page, PageChecksum checksum, std::size_t n);

    // Checks that every key was written. Skipped while another failure unwinds.
    void finish() const;

private:
    std::span<std::uint8_t> page_;
    FixedWidth key_width_;
    std::size_t num_keys_;
    std::size_t written_ = 0;
    std::size_t key_end_;
};

}  // namespace tarvek::engine
