#pragma once

// The record of the pages allocated for one tree while it is open (its
// `allocated_pages`): ignoring, tracking a set of page numbers, or closed.
// Node builders hold its lock across allocation and recording; the page
// manager's freeing steps get it already locked. Lock order: the tracker
// before any lock of the page manager.

#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>

#include "base/poisonable_mutex.hpp"
#include "engine/vocabulary/page_number.hpp"

namespace tarvek::engine {

class PageTracker {
public:
    struct Ignore {};
    struct Closed {};
    using Track = std::unordered_set<PageNumber>;
    using State = std::variant<Ignore, Track, Closed>;

    explicit PageTracker(State state = Ignore{}) : state_(std::move(state)) {}
    static PageTracker tracking() { return PageTracker(Track{}); }

    class Locked {
    public:
        // Records a newly allocated page. A closed tracker is fatal ("Page
        // tracker is closed"), and so is a page that is already recorded.
        void record(PageNumber page);
        // Forgets a freed page; a tracked page must have been recorded.
        void remove(PageNumber page);
        // From now on recording is fatal. Gives the state it replaced.
        State close() { return std::exchange(tracker_->state_, State(Closed{})); }
        const State& state() const noexcept { return tracker_->state_; }
        // Switches the tracker to another state, dropping what it recorded.
        void set(State state) { tracker_->state_ = std::move(state); }

    private:
        friend class PageTracker;
        Locked(PageTracker& tracker, PoisonableMutex::Guard guard) : tracker_(&tracker), guard_(std::move(guard)) {}
        PageTracker* tracker_;
        PoisonableMutex::Guard guard_;
    };

    // A poisoned lock is a fatal assertion.
    Locked lock() { return Locked(*this, mutex_.lock()); }
    // The lock, or none when it is poisoned.
    std::optional<Locked> lock_checked() {
        auto checked = mutex_.lock_checked();
        if (checked.poisoned) return std::nullopt;
        return Locked(*this, std::move(checked.guard));
    }

private:
    PoisonableMutex mutex_;
    State state_;  // guarded by mutex_
};

}  // namespace tarvek::engine
