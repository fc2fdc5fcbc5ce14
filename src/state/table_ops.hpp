#pragma once

// Steps the state-store operations share, internal to the state layer: the
// open-tables-work-close frame of an operation, a full walk of a read-only
// table, and a one-pair write transaction. Every engine failure becomes the
// DbError of its stage.

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "state/state_db.hpp"

namespace tarvek {

// Opens the database at `db_path`, runs `make_tables` and then `work` on it,
// and closes it (on every path) before returning what `work` returned.
template <class MakeTables, class Work>
auto with_tables(const std::string& db_path, MakeTables make_tables, Work&& work)
    -> std::invoke_result_t<Work&, StateDb&> {
    auto db = open_state_db(db_path);
    if (!db) return std::unexpected(std::move(db.error()));
    if (auto made = make_tables(*db); !made) return std::unexpected(std::move(made.error()));
    return work(*db);
}

// An operation on the four daemon tables.
template <class Work>
auto on_state_tables(const std::string& db_path, Work&& work) {
    return with_tables(db_path, create_state_tables, std::forward<Work>(work));
}

// Calls `visit(key, value)` for every pair of `table` in key order, the two
// read in place and valid during the call only; stops at the first failure of
// a step (Storage) or of `visit`.
template <engine::KeyCodec K, engine::ValueCodec V, class Visit>
DbResult<void> walk(const engine::ReadOnlyTable<K, V>& table, Visit&& visit) {
    auto range = table.iter();
    if (!range) return std::unexpected(storage_error(range.error()));
    DbResult<void> visited;
    auto walked = range->for_each([&](const auto& key, const auto& value) {
        visited = visit(key, value);
        return visited.has_value();
    });
    if (!walked) return std::unexpected(storage_error(walked.error()));
    return visited;
}

// Runs `read(table)` on `spec` opened in a read transaction of `db`.
template <engine::KeyCodec K, engine::ValueCodec V, class Read>
auto read_table(StateDb& db, TableSpec<K, V> spec, Read&& read)
    -> std::invoke_result_t<Read&, const engine::ReadOnlyTable<K, V>&> {
    auto transaction = db.begin_read();
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    auto table = open_table(*transaction, spec);
    if (!table) return std::unexpected(std::move(table.error()));
    return read(std::as_const(*table));
}

// One write transaction that stores `value` under `key` in `spec`.
template <engine::KeyCodec K, engine::ValueCodec V>
DbResult<void> write_pair(StateDb& db, TableSpec<K, V> spec, const typename K::Value& key,
                          const typename V::Value& value) {
    auto transaction = db.begin_write();
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    {
        auto table = open_table(*transaction, spec);
        if (!table) return std::unexpected(std::move(table.error()));
        if (auto inserted = table->insert(key, value); !inserted)
            return std::unexpected(storage_error(inserted.error()));
    }
    return commit(std::move(*transaction));
}

}  // namespace tarvek
