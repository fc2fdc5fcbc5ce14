#include "state/cook_ranking.hpp"

#include <algorithm>
#include <limits>

namespace tarvek {

bool same_build_other_recipe(const CookKey& candidate, const CookKey& request) {
    return candidate.recipe_hash != request.recipe_hash && candidate.target_triple == request.target_triple &&
           candidate.profile == request.profile && candidate.channel == request.channel &&
           candidate.rustc_version == request.rustc_version;
}

std::optional<std::uint64_t> lineage_rank(std::span<const std::string> lineage,
                                          const std::optional<std::string>& branch) {
    if (lineage.empty()) return 0;
    if (!branch) return std::numeric_limits<std::uint64_t>::max();
    const auto at = std::ranges::find(lineage, *branch);
    if (at == lineage.end()) return std::nullopt;
    return static_cast<std::uint64_t>(at - lineage.begin());
}

}  // namespace tarvek
