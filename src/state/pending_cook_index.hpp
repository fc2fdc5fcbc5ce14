#pragma once

// PLACEHOLDER, to be replaced by the database-backed cook index: a cook index
// that refuses every operation with an I/O error of kind Unsupported, so that
// a daemon built before the cook index is on the state database answers cook
// requests with an error instead of silently forgetting what it is told.
// open_state_services uses it until then.

#include "state/cook_index.hpp"

namespace tarvek {

class PendingCookIndex final : public CookIndex {
public:
    DbResult<CookIndexTotals> cook_index_totals() override;
    DbResult<std::optional<CookEntry>> cook_index_lookup(const CookKey& key) override;
    DbResult<std::optional<std::pair<CookKey, CookEntry>>> cook_index_fallback_lookup(
        const CookKey& key, const std::optional<std::string>& origin, std::span<const std::string> lineage) override;
    DbResult<std::vector<Sha256Digest>> cook_index_recent_recipes(const CookKey& key,
                                                                  const std::optional<std::string>& origin,
                                                                  std::size_t limit) override;
    DbResult<void> cook_index_upsert(const CookKey& key, const CookEntry& entry) override;
    DbResult<bool> cook_index_touch(const Sha256Digest& sha256, std::uint64_t now_unix_ms) override;
};

}  // namespace tarvek
