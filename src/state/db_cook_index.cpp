/*
 * Implements CookIndex on the cook_index_v2 table of the state database. Every public method runs
 * inside on_cook_table, which opens the database, ensures the table exists and closes the database
 * afterwards. Reads walk the rows in key order through walk_cook_rows. The fallback and
 * recent-recipe queries filter those rows with walk_candidates and feed a FallbackPicker or a
 * RecentRecipes. Touch reads first and then writes the collected rows through insert_all in a
 * separate write transaction, while upsert writes one pair directly.
 */
#include "state/db_cook_index.hpp"

#include <utility>

#include "state/cook_key_codec.hpp"
#include "state/cook_ranking.hpp"
#include "state/rows.hpp"
#include "state/table_ops.hpp"
#include "wire/row_encoding.hpp"
#include "wire/stored_records.hpp"

namespace tarvek {
namespace {

using Bytes = std::span<const std::uint8_t>;
using ByteVector = std::vector<std::uint8_t>;
using CookTable = engine::ReadOnlyTable<engine::ByteStr, engine::ByteStr>;

// Opens the database, makes sure cook_index_v2 exists, runs `work` and closes
// the database again.
template <class Work>
auto on_cook_table(const std::string& db_path, Work&& work) {
    return with_tables(db_path, ensure_cook_index_table, std::forward<Work>(work));
}

// Calls visit(key bytes, value bytes) for every row of cook_index_v2 in key
// order, in one read transaction. The spans are valid during the call only.
template <class Visit>
DbResult<void> walk_cook_rows(StateDb& db, Visit&& visit) {
    // The visitor's callback never returns an error, so a failure here comes from opening or
    // stepping the table, not from a row's contents.
    return read_table(db, COOK_INDEX_V2, [&](const CookTable& table) {
        return walk(table, [&](const auto& key, const auto& value) -> DbResult<void> {
            visit(key.value(), value.value());
            return {};
        });
    });
}

// Calls visit(key, entry) for every candidate of a fallback for `request`,
// in key order: the key and the value decode and is_fallback_candidate
// admits them. Other rows are skipped, most of them on their key alone.
template <class Visit>
DbResult<void> walk_candidates(StateDb& db, const CookKey& request, const std::string& origin,
                               Visit&& visit) {
    return walk_cook_rows(db, [&](Bytes key_bytes, Bytes value) {
        auto key = decode_cook_key(key_bytes);
        // Keys that do not decode are skipped, and the key-only check rejects most rows before
        // their value is decoded.
        if (!key || !same_build_other_recipe(*key, request)) return;
        auto entry = decode_cook_entry_row(value);
        // The full filter repeats the key check and adds the origin comparison on the decoded
        // entry.
        if (!entry || !is_fallback_candidate(*key, *entry, request, origin)) return;
        visit(std::move(*key), std::move(*entry));
    });
}

// Stores every pair in one write transaction; a failure stores none.
DbResult<void> insert_all(StateDb& db, const std::vector<std::pair<ByteVector, ByteVector>>& rows) {
    auto transaction = db.begin_write();
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    {
        auto table = open_table(*transaction, COOK_INDEX_V2);
        if (!table) return std::unexpected(std::move(table.error()));
        for (const auto& [key, value] : rows) {
            // The replaced value is dropped unread.
            if (auto inserted = table->insert(key, value); !inserted)
                return std::unexpected(storage_error(inserted.error()));
        }
    }
    return commit(std::move(*transaction));
}

}  // namespace

DbResult<CookIndexTotals> DbCookIndex::cook_index_totals() {
    return on_cook_table(db_path_, [](StateDb& db) -> DbResult<CookIndexTotals> {
        CookIndexTotals totals;
        // Rows whose value does not decode are left out of both counts instead of failing the
        // totals.
        auto walked = walk_cook_rows(db, [&](Bytes, Bytes value) {
            if (const auto entry = decode_cook_entry_row(value)) totals.count(entry->size_bytes);
        });
        if (!walked) return std::unexpected(std::move(walked.error()));
        return totals;
    });
}

DbResult<std::optional<CookEntry>> DbCookIndex::cook_index_lookup(const CookKey& key) {
    using Found = DbResult<std::optional<CookEntry>>;
    return on_cook_table(db_path_, [&](StateDb& db) -> Found {
        const ByteVector key_bytes = encode_cook_key(key);
        return read_table(db, COOK_INDEX_V2, [&](const CookTable& table) -> Found {
            // An empty table answers absent without a key lookup.
            if (table.len() == 0) return std::nullopt;
            auto stored = table.get(key_bytes);
            if (!stored) return std::unexpected(storage_error(stored.error()));
            if (!*stored) return std::nullopt;
            auto entry = decode_cook_entry_row((*stored)->value());
            // Unlike the walks, a stored row that does not decode is returned as an error.
            if (!entry) return std::unexpected(std::move(entry.error()));
            return std::move(*entry);
        });
    });
}

DbResult<std::optional<std::pair<CookKey, CookEntry>>> DbCookIndex::cook_index_fallback_lookup(
    const CookKey& key, const std::optional<std::string>& origin, std::span<const std::string> lineage) {
    using Found = DbResult<std::optional<std::pair<CookKey, CookEntry>>>;
    // is_fallback_candidate needs an origin to compare against, so no entry can match here.
    if (!origin) return std::nullopt;
    return on_cook_table(db_path_, [&](StateDb& db) -> Found {
        FallbackPicker picker(lineage);
        auto walked = walk_candidates(db, key, *origin, [&](CookKey candidate, CookEntry entry) {
            picker.offer(std::move(candidate), std::move(entry));
        });
        if (!walked) return std::unexpected(std::move(walked.error()));
        // The picker keeps only the current best candidate, not every match.
        return std::move(picker).take();
    });
}

DbResult<std::vector<Sha256Digest>> DbCookIndex::cook_index_recent_recipes(
    const CookKey& key, const std::optional<std::string>& origin, std::size_t limit) {
    using Found = DbResult<std::vector<Sha256Digest>>;
    if (!origin) return std::vector<Sha256Digest>{};
    return on_cook_table(db_path_, [&](StateDb& db) -> Found {
        RecentRecipes recent;
        auto walked =
            walk_candidates(db, key, *origin, [&](const CookKey& candidate, const CookEntry& entry) {
                // Every candidate is held until take, which sorts them and applies the limit.
                recent.offer(candidate.recipe_hash, entry.last_used_unix_ms);
            });
        if (!walked) return std::unexpected(std::move(walked.error()));
        return std::move(recent).take(limit);
    });
}

DbResult<void> DbCookIndex::cook_index_upsert(const CookKey& key, const CookEntry& entry) {
    // Equal keys encode to equal bytes, so this overwrites the row that a lookup of the same key
    // would read.
    return on_cook_table(db_path_, [&](StateDb& db) {
        return write_pair(db, COOK_INDEX_V2, encode_cook_key(key),
                          encode_tagged_row_cook_entry(to_wire(entry)));
    });
}

DbResult<bool> DbCookIndex::cook_index_touch(const Sha256Digest& sha256, std::uint64_t now_unix_ms) {
    return on_cook_table(db_path_, [&](StateDb& db) -> DbResult<bool> {
        std::vector<std::pair<ByteVector, ByteVector>> refreshed;
        auto walked = walk_cook_rows(db, [&](Bytes key, Bytes value) {
            // Only the artifact digest is compared, so all keys that share one archive are
            // refreshed.
            auto entry = decode_cook_entry_row(value);
            if (!entry || entry->sha256 != sha256) return;
            entry->last_used_unix_ms = now_unix_ms;
            // The key bytes are copied because the visited spans end with the callback.
            refreshed.emplace_back(ByteVector(key.begin(), key.end()),
                                   encode_tagged_row_cook_entry(to_wire(*entry)));
        });
        if (!walked) return std::unexpected(std::move(walked.error()));
        // The read transaction has ended; nothing matched, nothing is written.
        if (refreshed.empty()) return false;
        // Each collected row is written back whole, with only last_used_unix_ms changed.
        if (auto stored = insert_all(db, refreshed); !stored)
            return std::unexpected(std::move(stored.error()));
        return true;
    });
}

}  // namespace tarvek
