/*
 * Parses a persistent savepoint record. A wrong length, version or root flag is fatal, checked
 * before any field is read; then it loads the two ids and the data root when one is present.
 */
#include "engine/page_store/savepoint.hpp"

#include <string>

#include "base/bytes.hpp"
#include "base/fatal.hpp"

namespace tarvek::engine {

SerializedSavepoint SerializedSavepoint::from_bytes(std::span<const std::uint8_t> bytes) {
    // The length is checked first, so nothing below reads past the record.
    if (bytes.size() != SERIALIZED_SAVEPOINT_SIZE) [[unlikely]] {
        fatal("savepoint record is " + std::to_string(bytes.size()) + " bytes long, expected 50");
    }
    if (bytes[0] != SAVEPOINT_FORMAT_VERSION) [[unlikely]] {
        fatal("savepoint record has format version " + std::to_string(bytes[0]) + ", expected 3");
    }
    if (bytes[17] > 1) [[unlikely]] {
        fatal("savepoint record has root flag " + std::to_string(bytes[17]) + ", expected 0 or 1");
    }
    SerializedSavepoint record;
    record.savepoint_id = load_u64(bytes.data() + 1);
    record.transaction_id = load_u64(bytes.data() + 9);
    // A flag of 0 leaves data_root empty, and bytes 18 through 49 are never read.
    if (bytes[17] == 1) {
        record.data_root = TreeHeader::load(bytes.data() + 18);
    }
    return record;
}

}  // namespace tarvek::engine
