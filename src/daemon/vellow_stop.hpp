#pragma once

// Stopping the linked compiler-cache daemon when this daemon exits: run its
// executable with the single argument "stop", wait a bounded time, forget the
// link.

#include <chrono>

#include "state/state_store.hpp"

namespace tarvek {

struct VellowStopTiming {
    std::chrono::milliseconds poll_interval{50};
    std::chrono::milliseconds deadline{5000};
};

// Reads the link from the database (not the in-memory copy), starts the stop
// command, polls it, kills it at the deadline, and clears the stored link.
// Every failure is swallowed, fatal assertions included.
void stop_linked_vellow_daemon(StateStore& store, VellowStopTiming timing = {});

}  // namespace tarvek
