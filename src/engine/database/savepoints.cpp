// The stored persistent savepoints, as a write transaction reads them: the
// next savepoint id in "next_savepoint_id" and one record per savepoint in
// "persistent_savepoints". Opening either table inside the transaction
// creates its definition when missing; an aborted transaction leaves no trace.

#include "base/fatal.hpp"
#include "engine/database/system_table.hpp"
#include "engine/database/transactions.hpp"
#include "engine/page_store/savepoint.hpp"

namespace tarvek::engine {

// Looks up the single entry stored under the Unit key. No entry gives nullopt, so a caller must
// handle a counter that was never stored. A stored value must be exactly 8 bytes and is read with
// decode_u64; any other length is fatal rather than a returned error.
std::expected<std::optional<SavepointNumber>, StorageError> WriteTransaction::next_persistent_savepoint_id() {
    // Locals are destroyed in reverse order, so the table is dropped before this lock. Its root is
    // therefore staged in the system directory while the system mutex is still held.
    auto lock = state_->system_mutex.lock();
    auto table = open_system_table<Unit, SavepointId>(*state_->system_tables, NEXT_SAVEPOINT_TABLE);
    if (!table) return std::unexpected(std::move(table.error()));
    auto found = table->tree().get(Unit::to_bytes({}));
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::nullopt;
    const Bytes value = (*found)->bytes();
    fatal_unless(value.size() == 8, "stored next savepoint id is not 8 bytes");
    return decode_u64(value);
}

// Collects the id of every record, taken from the keys in the order range_full yields them. Each
// key must be 8 bytes. An empty table gives an empty vector, and a read error part-way discards
// the ids gathered so far.
std::expected<std::vector<SavepointNumber>, StorageError> WriteTransaction::list_persistent_savepoints() {
    auto lock = state_->system_mutex.lock();
    auto table =
        open_system_table<SavepointId, SerializedSavepointCodec>(*state_->system_tables, SAVEPOINT_TABLE);
    if (!table) return std::unexpected(std::move(table.error()));
    auto range = table->tree().range_full();
    if (!range) return std::unexpected(std::move(range.error()));
    std::vector<SavepointNumber> ids;
    for (;;) {
        auto entry = range->next();
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (!*entry) break;
        const Bytes key = (*entry)->key();
        fatal_unless(key.size() == 8, "stored savepoint id is not 8 bytes");
        ids.push_back(decode_u64(key));
    }
    return ids;
}

std::expected<std::optional<Savepoint>, StorageError> WriteTransaction::get_persistent_savepoint(
    SavepointNumber id) {
    auto lock = state_->system_mutex.lock();
    auto table =
        open_system_table<SavepointId, SerializedSavepointCodec>(*state_->system_tables, SAVEPOINT_TABLE);
    if (!table) return std::unexpected(std::move(table.error()));
    // A tree with no root holds no records, so the lookup is skipped and the answer is nullopt.
    if (!table->tree().root()) return std::nullopt;
    auto found = table->tree().get(SavepointId::to_bytes(id));
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::nullopt;
    const auto record = SerializedSavepoint::from_bytes((*found)->bytes());
    // release_on_drop is false, so by Savepoint::~Savepoint dropping this handle leaves the
    // tracker's savepoint and reader counts untouched.
    return std::optional<Savepoint>(std::in_place, record.savepoint_id, record.transaction_id,
                                    record.data_root, state_->tracker, false);
}

}  // namespace tarvek::engine
