#pragma once

// Rewrites one child entry of a branch that the running write transaction
// wrote itself. Nothing else of the branch changes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/vocabulary/page_number.hpp"
#include "engine/vocabulary/xxh3.hpp"

namespace tarvek::engine {

class BranchEditor {
public:
    // The run must not be empty and byte 0 must be NODE_BRANCH (fatal otherwise).
    explicit BranchEditor(std::span<std::uint8_t> page);

    // Child i, 0 <= i <= num_keys.
    void write_child(std::size_t i, PageNumber page, PageChecksum checksum);

private:
    std::span<std::uint8_t> page_;
};

}  // namespace tarvek::engine
