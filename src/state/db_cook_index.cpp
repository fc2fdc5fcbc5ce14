#include "state/db_cook_index.hpp"

#include <algorithm>
#include <utility>

#include "state/cook_key_codec.hpp"
#include "state/cook_ranking.hpp"
#include "state/rows.hpp"
#include "state/state_db.hpp"
#include "wire/row_encoding.hpp"
#include "wire/stored_records.hpp"

namespace tarvek {
namespace {

using Bytes = std::span<const std::uint8_t>;
using ByteVector = std::vector<std::uint8_t>;

// The database open, with cook_index_v2 made sure of.
DbResult<StateDb> open_cook_table(const std::string& db_path) {
    auto db = open_cook_index_db(db_path);
    if (!db) return std::unexpected(std::move(db.error()));
    if (auto made = ensure_cook_index_table(*db); !made) return std::unexpected(std::move(made.error()));
    return db;
}

// Calls visit(key bytes, value bytes) for every row of cook_index_v2 in key
// order, in one read transaction. The spans are valid during the call only.
template <class Visit>
DbResult<void> walk_cook_rows(StateDb& db, Visit&& visit) {
    auto read = db.begin_read();
    if (!read) return std::unexpected(std::move(read.error()));
    auto table = open_table(*read, COOK_INDEX_V2);
    if (!table) return std::unexpected(std::move(table.error()));
    auto range = table->iter();
    if (!range) return std::unexpected(storage_error(range.error()));
    while (true) {
        auto row = range->next();
        if (!row) return std::unexpected(storage_error(row.error()));
        if (!*row) return {};
        visit((*row)->first.value(), (*row)->second.value());
    }
}

// Calls visit(key, entry) for every candidate of a fallback for `request`,
// in key order: the key decodes, it is the same build with another recipe,
// the value decodes, the origin is the same. Other rows are skipped.
template <class Visit>
DbResult<void> walk_candidates(StateDb& db, const CookKey& request, const std::string& origin,
                               Visit&& visit) {
    return walk_cook_rows(db, [&](Bytes key_bytes, Bytes value) {
        auto key = decode_cook_key(key_bytes);
        if (!key || !same_build_other_recipe(*key, request)) return;
        auto entry = decode_cook_entry_row(value);
        if (!entry || !same_origin(*entry, origin)) return;
        visit(std::move(*key), std::move(*entry));
    });
}

// Stores every pair in one write transaction.
DbResult<void> insert_all(StateDb& db, const std::vector<std::pair<ByteVector, ByteVector>>& rows) {
    auto write = db.begin_write();
    if (!write) return std::unexpected(std::move(write.error()));
    {
        auto table = open_table(*write, COOK_INDEX_V2);
        if (!table) return std::unexpected(std::move(table.error()));
        for (const auto& [key, value] : rows) {
            // The replaced value is dropped unread.
            if (auto stored = table->insert(key, value); !stored)
                return std::unexpected(storage_error(stored.error()));
        }
    }
    return commit(std::move(*write));
}

}  // namespace

DbResult<CookIndexTotals> DbCookIndex::cook_index_totals() {
    auto db = open_cook_table(db_path_);
    if (!db) return std::unexpected(std::move(db.error()));
    CookIndexTotals totals;
    auto walked = walk_cook_rows(*db, [&](Bytes, Bytes value) {
        if (const auto entry = decode_cook_entry_row(value)) totals.count(entry->size_bytes);
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return totals;
}

DbResult<std::optional<CookEntry>> DbCookIndex::cook_index_lookup(const CookKey& key) {
    auto db = open_cook_table(db_path_);
    if (!db) return std::unexpected(std::move(db.error()));
    const ByteVector key_bytes = encode_cook_key(key);
    auto read = db->begin_read();
    if (!read) return std::unexpected(std::move(read.error()));
    auto table = open_table(*read, COOK_INDEX_V2);
    if (!table) return std::unexpected(std::move(table.error()));
    if (table->len() == 0) return std::optional<CookEntry>{};
    auto found = table->get(key_bytes);
    if (!found) return std::unexpected(storage_error(found.error()));
    if (!*found) return std::optional<CookEntry>{};
    auto entry = decode_cook_entry_row((*found)->value());
    if (!entry) return std::unexpected(std::move(entry.error()));
    return std::optional<CookEntry>{std::move(*entry)};
}

DbResult<std::optional<std::pair<CookKey, CookEntry>>> DbCookIndex::cook_index_fallback_lookup(
    const CookKey& key, const std::optional<std::string>& origin, std::span<const std::string> lineage) {
    if (!origin) return std::optional<std::pair<CookKey, CookEntry>>{};
    auto db = open_cook_table(db_path_);
    if (!db) return std::unexpected(std::move(db.error()));
    FallbackPicker picker(lineage);
    auto walked = walk_candidates(*db, key, *origin, [&](CookKey candidate, CookEntry entry) {
        picker.offer(std::move(candidate), std::move(entry));
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return std::move(picker).take();
}

DbResult<std::vector<Sha256Digest>> DbCookIndex::cook_index_recent_recipes(
    const CookKey& key, const std::optional<std::string>& origin, std::size_t limit) {
    if (!origin) return std::vector<Sha256Digest>{};
    auto db = open_cook_table(db_path_);
    if (!db) return std::unexpected(std::move(db.error()));
    RecentRecipes recent;
    auto walked = walk_candidates(*db, key, *origin, [&](const CookKey& candidate, const CookEntry& entry) {
        recent.offer(candidate.recipe_hash, entry.last_used_unix_ms);
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return std::move(recent).take(limit);
}

DbResult<void> DbCookIndex::cook_index_upsert(const CookKey& key, const CookEntry& entry) {
    auto db = open_cook_table(db_path_);
    if (!db) return std::unexpected(std::move(db.error()));
    return insert_all(*db, {{encode_cook_key(key), encode_tagged_row_cook_entry(to_wire(entry))}});
}

DbResult<bool> DbCookIndex::cook_index_touch(const Sha256Digest& sha256, std::uint64_t now_unix_ms) {
    auto db = open_cook_table(db_path_);
    if (!db) return std::unexpected(std::move(db.error()));
    std::vector<std::pair<ByteVector, ByteVector>> refreshed;
    auto walked = walk_cook_rows(*db, [&](Bytes key, Bytes value) {
        auto entry = decode_cook_entry_row(value);
        if (!entry || entry->sha256 != sha256) return;
        entry->last_used_unix_ms = now_unix_ms;
        refreshed.emplace_back(ByteVector(key.begin(), key.end()),
                               encode_tagged_row_cook_entry(to_wire(*entry)));
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (refreshed.empty()) return false;
    if (auto stored = insert_all(*db, refreshed); !stored) return std::unexpected(std::move(stored.error()));
    return true;
}

}  // namespace tarvek
