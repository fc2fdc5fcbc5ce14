#pragma once

// How a cook lookup that misses picks a stand-in: the rules every cook index
// shares. A store walks its entries in key order, keeps those that are
// candidates (is_fallback_candidate) and offers them to a FallbackPicker or a
// RecentRecipes list, which apply the ranking.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "wire/records.hpp"

namespace tarvek {

// The candidate is the same build (triple, profile, channel, compiler
// version) as the request, with another recipe: the part of
// is_fallback_candidate that reads the key alone, which lets a store skip a
// row before it decodes the value.
bool same_build_other_recipe(const CookKey& candidate, const CookKey& request);

// The entry's origin is present and byte-equal to the request's.
inline bool same_origin(const CookEntry& entry, const std::string& origin) {
    return entry.origin_url_normalized == origin;
}

// The candidate filter: an entry may stand in for the request when it is the
// same build, with another recipe, of the same origin. Every cook index keeps
// exactly the entries it admits.
inline bool is_fallback_candidate(const CookKey& candidate, const CookEntry& entry, const CookKey& request,
                                  const std::string& origin) {
    return same_build_other_recipe(candidate, request) && same_origin(entry, origin);
}

// Where an entry's branch stands in the requested lineage (smaller is
// better): 0 for every entry when the lineage is empty; the index of the first
// equal element; the largest value for an entry without a branch; nullopt
// (not a candidate) for a branch outside the lineage.
std::optional<std::uint64_t> lineage_rank(std::span<const std::string> lineage,
                                          const std::optional<std::string>& branch);

// Whether a candidate of rank `rank`, last used at `last_used`, beats the best
// so far; on a tie in both the earlier one (in key order) stays.
inline bool ranks_before(std::uint64_t rank, std::uint64_t last_used, std::uint64_t best_rank,
                         std::uint64_t best_last_used) {
    return rank < best_rank || (rank == best_rank && last_used > best_last_used);
}

// The best fallback of the candidates offered to it in key order: the
// smallest lineage rank, then the latest use, then the first offered.
// Candidates whose branch is outside the lineage are dropped.
class FallbackPicker {
public:
    explicit FallbackPicker(std::span<const std::string> lineage) : lineage_(lineage) {}

    // Whether the candidate became the best so far.
    bool offer(CookKey key, CookEntry entry);

    std::optional<std::pair<CookKey, CookEntry>> take() && { return std::move(best_); }

private:
    std::span<const std::string> lineage_;
    std::optional<std::pair<CookKey, CookEntry>> best_;
    std::uint64_t best_rank_ = 0;
};

// The recipe hashes of the candidates offered in key order, most recently
// used first (equal times keep key order), at most `limit` of them.
class RecentRecipes {
public:
    void offer(const Sha256Digest& recipe_hash, std::uint64_t last_used_unix_ms) {
        used_.emplace_back(recipe_hash, last_used_unix_ms);
    }

    std::vector<Sha256Digest> take(std::size_t limit) &&;

private:
    std::vector<std::pair<Sha256Digest, std::uint64_t>> used_;
};

}  // namespace tarvek
