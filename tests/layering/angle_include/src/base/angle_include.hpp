#pragma once

// A file of the lowest layer that includes the daemon through <...>: the
// layering check refuses it, and lets the library includes above it pass.

#include <asio/awaitable.hpp>
#include <vector>

#include <daemon/serve.hpp>
