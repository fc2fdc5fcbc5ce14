/*
 * Implements the two recording steps of a locked PageTracker; both run only through a Locked, so
 * the tracker's mutex is held while the state is checked and changed.
 */
#include "engine/vocabulary/page_tracker.hpp"

#include "base/fatal.hpp"

namespace tarvek::engine {

namespace {
constexpr std::string_view CLOSED_TEXT = "Page tracker is closed";
}

void PageTracker::Locked::record(PageNumber page) {
    State& state = tracker_->state_;
    fatal_unless(!std::holds_alternative<Closed>(state), CLOSED_TEXT);
    // In the Ignore state nothing is kept; only Track adds the page to its set.
    if (auto* pages = std::get_if<Track>(&state)) {
        fatal_unless(pages->insert(page).second, "assertion failed: x.insert(page)");
    }
}

void PageTracker::Locked::remove(PageNumber page) {
    State& state = tracker_->state_;
    fatal_unless(!std::holds_alternative<Closed>(state), CLOSED_TEXT);
    if (auto* pages = std::get_if<Track>(&state)) {
        fatal_unless(pages->erase(page) == 1, "assertion failed: x.remove(&page)");
    }
}

}  // namespace tarvek::engine
