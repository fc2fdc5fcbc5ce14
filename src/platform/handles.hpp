#pragma once

// The process's open handles (descriptors) and the limit on how many it may
// hold at once. A process at its limit cannot open a file, a pipe or a socket
// anywhere, in its own code or in the libraries under it.

#include <cstdint>
#include <optional>

namespace tarvek::platform {

// How many handles this process may hold open at once, as the limit stands
// now (it may be changed from outside while the process runs); nullopt when
// there is no limit.
std::optional<std::uint64_t> open_handle_limit() noexcept;

// How many handles this process holds open now. Costs in proportion to that
// number. At the limit (nothing left to count with) it is the limit;
// nullopt when the count cannot be taken for another reason.
std::optional<std::uint64_t> open_handle_count() noexcept;

}  // namespace tarvek::platform
