/*
 * Makes the three stores of the daemon, each given the same state database path, and returns them
 * together; none of them opens the file here.
 */
#include "state/state_services.hpp"

#include "state/db_cook_index.hpp"
#include "state/db_state_store.hpp"

namespace tarvek {

StateServices open_state_services(const CachePaths& paths) {
    StateServices services;
    services.state = std::make_shared<DbStateStore>(paths.state_db);
    services.cook_index = std::make_shared<DbCookIndex>(paths.state_db);
    services.targets = std::make_shared<DbTargetRegistry>(paths.state_db);
    return services;
}

}  // namespace tarvek
