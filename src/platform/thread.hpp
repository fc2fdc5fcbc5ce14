#pragma once

// Detached threads with a name that shows in debuggers and process listings.

#include <functional>
#include <string>
#include <string_view>
#include <expected>

#include "base/io_error.hpp"

namespace tarvek::platform {

// The longest thread name the system keeps, in bytes.
inline constexpr std::size_t MAX_THREAD_NAME_BYTES = 15;

// `name` cut to what the system keeps (never inside a UTF-8 sequence).
std::string thread_name_that_fits(std::string_view name);

// Starts `body` on a new thread that nobody joins. The thread carries `name`
// (cut to fit; empty leaves it unnamed). Fails when the system cannot start a
// thread; `body` has not run then.
std::expected<void, IoError> spawn_detached(std::string_view name, std::function<void()> body);

// The name of the calling thread.
std::string current_thread_name();

}  // namespace tarvek::platform
