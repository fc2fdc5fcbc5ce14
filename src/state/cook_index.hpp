#pragma once

// The cook index: which cooked artifact (an archive named by its SHA-256 in
// the cook directory) serves which recipe, kept in the state database under
// the same open-work-close rule as the state store (state_store.hpp).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "cache_lib/cache_paths.hpp"
#include "state/state_store.hpp"
#include "wire/records.hpp"

namespace tarvek {

// How many recipe hashes a lookup that finds nothing offers instead.
inline constexpr std::size_t RECENT_RECIPES_LIMIT = 8;

// The readable entries of the cook index and the sum of their sizes.
struct CookIndexTotals {
    std::uint64_t entries = 0;
    std::uint64_t total_bytes = 0;

    // Counts one more entry of `size_bytes`; both sums stop at the largest
    // value instead of wrapping.
    void count(std::uint64_t size_bytes) noexcept {
        constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
        entries = entries == MAX ? MAX : entries + 1;
        total_bytes = size_bytes > MAX - total_bytes ? MAX : total_bytes + size_bytes;
    }
    bool operator==(const CookIndexTotals&) const = default;
};

// `cook_dir`/<64 lower-case hex digits>.tar.zst
std::string cook_artifact_path(const CachePaths& paths, const Sha256Digest& sha256);

class CookIndex {
public:
    virtual ~CookIndex() = default;

    // The cook figures of the status.
    virtual DbResult<CookIndexTotals> cook_index_totals() = 0;
    virtual DbResult<std::optional<CookEntry>> cook_index_lookup(const CookKey& key) = 0;
    // The best entry of the same build with another recipe and the same
    // origin, ranked by branch lineage (cook_ranking.hpp); nothing without an
    // origin.
    virtual DbResult<std::optional<std::pair<CookKey, CookEntry>>> cook_index_fallback_lookup(
        const CookKey& key, const std::optional<std::string>& origin, std::span<const std::string> lineage) = 0;
    // The recipe hashes of those candidates, most recently used first.
    virtual DbResult<std::vector<Sha256Digest>> cook_index_recent_recipes(const CookKey& key,
                                                                          const std::optional<std::string>& origin,
                                                                          std::size_t limit) = 0;
    virtual DbResult<void> cook_index_upsert(const CookKey& key, const CookEntry& entry) = 0;
    // Sets last_used_unix_ms of every entry with that artifact digest; true
    // when any matched.
    virtual DbResult<bool> cook_index_touch(const Sha256Digest& sha256, std::uint64_t now_unix_ms) = 0;
};

}  // namespace tarvek
