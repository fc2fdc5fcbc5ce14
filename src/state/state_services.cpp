#include "state/state_services.hpp"

#include "state/db_state_store.hpp"
#include "state/pending_cook_index.hpp"

namespace tarvek {

StateServices open_state_services(const CachePaths& paths) {
    StateServices services;
    services.state = std::make_shared<DbStateStore>(paths.state_db);
    // PLACEHOLDER: the database-backed cook index on paths.state_db replaces
    // this once it is in place.
    services.cook_index = std::make_shared<PendingCookIndex>();
    services.targets = std::make_shared<DbTargetRegistry>(paths.state_db);
    return services;
}

}  // namespace tarvek
