/*
 * Renders a DaemonError for diagnostics by visiting its one active case: the pid in decimal for
 * AlreadyRunning, otherwise the wrapped error's own debug text inside the case name.
 */
#include "daemon/daemon_error.hpp"

#include "base/overload.hpp"

namespace tarvek {

std::string DaemonError::debug() const {
    return std::visit(Overload{
                          [](const AlreadyRunning& e) { return "AlreadyRunning(" + std::to_string(e.pid) + ")"; },
                          [](const Io& e) { return "Io(" + e.error.debug() + ")"; },
                          [](const Registry& e) { return "Registry(" + e.error.debug() + ")"; },
                          [](const Paths& e) { return "Paths(" + e.error.debug() + ")"; },
                      },
                      value_);
}

}  // namespace tarvek
