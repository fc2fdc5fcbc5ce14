#pragma once

// The stored record of a persistent savepoint (the value of the
// "persistent_savepoints" system table), 50 bytes, little-endian:
//   0  u8   format version, 3
//   1  u64  savepoint id
//   9  u64  transaction id of the commit the savepoint preserves
//  17  u8   1 when a data root follows, 0 when the data tree was empty
//  18  32   the data root's TreeHeader (ignored when byte 17 is 0)
// The database layer turns it into a live savepoint by adding its
// transaction-tracker handle.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/vocabulary/file_format.hpp"
#include "engine/vocabulary/tree_header.hpp"

namespace tarvek::engine {

struct SerializedSavepoint {
    std::uint64_t savepoint_id = 0;
    std::uint64_t transaction_id = 0;
    std::optional<TreeHeader> data_root;

    bool operator==(const SerializedSavepoint&) const = default;

    // The records come from the engine's own system table, so one that breaks
    // the format (length, version, root flag) is a fatal assertion.
    static SerializedSavepoint from_bytes(std::span<const std::uint8_t> bytes);
};

}  // namespace tarvek::engine
