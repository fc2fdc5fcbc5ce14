/*
 * Implements every cook index operation by returning the same failure: a DbError::Io wrapping an
 * I/O error of kind Unsupported. No call reads or stores anything.
 */
#include "state/pending_cook_index.hpp"

namespace tarvek {
namespace {

// Builds a fresh error on each call. Every method returns it whatever its arguments, so no caller
// ever gets a success value.
std::unexpected<DbError> unavailable() {
    return std::unexpected(
        DbError::io(IoError::custom(IoErrorKind::Unsupported, "the cook index is not available in this build")));
}

}  // namespace

DbResult<CookIndexTotals> PendingCookIndex::cook_index_totals() { return unavailable(); }

DbResult<std::optional<CookEntry>> PendingCookIndex::cook_index_lookup(const CookKey&) { return unavailable(); }

DbResult<std::optional<std::pair<CookKey, CookEntry>>> PendingCookIndex::cook_index_fallback_lookup(
    const CookKey&, const std::optional<std::string>&, std::span<const std::string>) {
    return unavailable();
}

DbResult<std::vector<Sha256Digest>> PendingCookIndex::cook_index_recent_recipes(const CookKey&,
                                                                                const std::optional<std::string>&,
                                                                                std::size_t) {
    return unavailable();
}

DbResult<void> PendingCookIndex::cook_index_upsert(const CookKey&, const CookEntry&) { return unavailable(); }

DbResult<bool> PendingCookIndex::cook_index_touch(const Sha256Digest&, std::uint64_t) { return unavailable(); }

}  // namespace tarvek
