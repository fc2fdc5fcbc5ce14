/*
 * Implements the shared fallback rules: the key-only comparison, lineage ranking, and the two
 * accumulators that a store's walk feeds in key order.
 */
#include "state/cook_ranking.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace tarvek {

bool same_build_other_recipe(const CookKey& candidate, const CookKey& request) {
    return candidate.recipe_hash != request.recipe_hash && candidate.target_triple == request.target_triple &&
           candidate.profile == request.profile && candidate.channel == request.channel &&
           candidate.rustc_version == request.rustc_version;
}

std::optional<std::uint64_t> lineage_rank(std::span<const std::string> lineage,
                                          const std::optional<std::string>& branch) {
    // Example with lineage {main, release}: release ranks 1, an entry without a branch ranks last,
    // and feature is rejected. An empty lineage ranks every entry 0.
    if (lineage.empty()) return 0;
    if (!branch) return std::numeric_limits<std::uint64_t>::max();
    const auto at = std::ranges::find(lineage, *branch);
    if (at == lineage.end()) return std::nullopt;
    return static_cast<std::uint64_t>(at - lineage.begin());
}

bool FallbackPicker::offer(CookKey key, CookEntry entry) {
    const auto rank = lineage_rank(lineage_, entry.branch_name);
    if (!rank) return false;
    // Only a strict win replaces the best, so among equal rank and time the first offered stays. A
    // rank-1 entry used at 700 beats a rank-1 entry used at 500.
    if (best_ && !ranks_before(*rank, entry.last_used_unix_ms, best_rank_, best_->second.last_used_unix_ms)) {
        return false;
    }
    best_rank_ = *rank;
    best_.emplace(std::move(key), std::move(entry));
    return true;
}

std::vector<Sha256Digest> RecentRecipes::take(std::size_t limit) && {
    // The stable sort puts the newest first: offers A@5, B@9, C@5 with a limit of 2 give B, A.
    std::ranges::stable_sort(used_, std::greater<>{}, &std::pair<Sha256Digest, std::uint64_t>::second);
    std::vector<Sha256Digest> out;
    out.reserve(std::min(limit, used_.size()));
    for (std::size_t i = 0; i < used_.size() && i < limit; ++i) out.push_back(used_[i].first);
    return out;
}

}  // namespace tarvek
