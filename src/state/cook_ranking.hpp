#pragma once

// How a cook lookup that misses picks a stand-in: the rules every cook index
// shares, as pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "wire/records.hpp"

namespace tarvek {

// The candidate is the same build (triple, profile, channel, compiler
// version) as the request, with another recipe.
bool same_build_other_recipe(const CookKey& candidate, const CookKey& request);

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

}  // namespace tarvek
