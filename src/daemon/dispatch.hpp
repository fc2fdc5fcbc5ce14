#pragma once

// What each request does: the state-store work of every request kind and the
// response, if the kind has one. Every failure is handled here as the kind
// requires (dropped, an empty list, or an error text); nothing fails out.

#include <cstddef>
#include <optional>
#include <string>

#include "base/digest.hpp"
#include "cache_lib/cache_paths.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/wire/request.hpp"
#include "daemon/wire/response.hpp"

namespace tarvek {

// The status: counters, uptime, the linked compiler-cache daemon and the cook
// figures (0 and 0 when the cook index cannot be read). Never fails.
DaemonStatus status_snapshot(DaemonState& state);

// Runs the state-store work of `request` (blocking) and returns the response
// to write, or nullopt for kinds without one. Shutdown is not handled here:
// its acknowledgement is written before the shutdown is signalled.
std::optional<Response> execute_request(const Request& request, DaemonState& state);

}  // namespace tarvek
