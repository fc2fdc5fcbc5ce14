#pragma once

// The three stores the daemon works with, all on one state database.

#include <memory>

#include "cache_lib/cache_paths.hpp"
#include "state/cook_index.hpp"
#include "state/state_store.hpp"
#include "state/target_registry.hpp"

namespace tarvek {

struct StateServices {
    std::shared_ptr<StateStore> state;
    std::shared_ptr<CookIndex> cook_index;
    std::shared_ptr<TargetRegistry> targets;
};

// The three stores on the state database of `paths` (paths.state_db). Nothing
// is opened here: every operation opens and closes the file itself.
StateServices open_state_services(const CachePaths& paths);

}  // namespace tarvek
