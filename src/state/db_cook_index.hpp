#pragma once

// The cook index on the state database: table cook_index_v2, whose keys are
// the stored cook keys (cook_key_codec.hpp) and whose values are tagged
// WireCookEntry rows. Every operation opens the database, makes sure the
// table exists (a commit of its own), works and closes the database again, all
// under the process-wide database lock (state_db.hpp).
//
// A row that does not decode fails the exact lookup that finds it; the walks
// (touch, totals, fallback, recent recipes) skip it. Only the upsert and a
// touch that matched write.

#include <string>

#include "state/cook_index.hpp"

namespace tarvek {

class DbCookIndex final : public CookIndex {
public:
    // `db_path` is the state database file (state.qorm).
    explicit DbCookIndex(std::string db_path) : db_path_(std::move(db_path)) {}

    // Every readable entry and their sizes, both sums saturating.
    DbResult<CookIndexTotals> cook_index_totals() override;
    // The entry stored under exactly `key`; fails when that row does not decode.
    DbResult<std::optional<CookEntry>> cook_index_lookup(const CookKey& key) override;
    // One walk: candidates (same build, other recipe, the same origin) ranked
    // by FallbackPicker. Without an origin, nothing, and the database is not
    // opened.
    DbResult<std::optional<std::pair<CookKey, CookEntry>>> cook_index_fallback_lookup(
        const CookKey& key, const std::optional<std::string>& origin,
        std::span<const std::string> lineage) override;
    // The same candidates, most recently used first, at most `limit`. Without
    // an origin, an empty list, and the database is not opened.
    DbResult<std::vector<Sha256Digest>> cook_index_recent_recipes(const CookKey& key,
                                                                  const std::optional<std::string>& origin,
                                                                  std::size_t limit) override;
    // Inserts or replaces (the stored creation time is not kept).
    DbResult<void> cook_index_upsert(const CookKey& key, const CookEntry& entry) override;
    // A walk that collects every readable row with that digest, then one
    // write transaction that refreshes them all; no write when none matched.
    DbResult<bool> cook_index_touch(const Sha256Digest& sha256, std::uint64_t now_unix_ms) override;

private:
    std::string db_path_;
};

}  // namespace tarvek
