#pragma once

// The three stores the daemon works with, all on one state database.

#include <memory>

#include "state/cook_index.hpp"
#include "state/state_store.hpp"
#include "state/target_registry.hpp"

namespace tarvek {

struct StateServices {
    std::shared_ptr<StateStore> state;
    std::shared_ptr<CookIndex> cook_index;
    std::shared_ptr<TargetRegistry> targets;
};

}  // namespace tarvek
