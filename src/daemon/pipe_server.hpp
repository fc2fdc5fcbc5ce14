#pragma once

// The request server: the accept loop on the daemon pipe and the handling of
// one connection (one request, or one identity probe).

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cache_lib/cache_paths.hpp"
#include "daemon/probe_handler.hpp"
#include "platform/named_pipe.hpp"

namespace tarvek {

struct DaemonState;

// How long a connection may take to deliver its whole request frame (or a
// probe's first five bytes; the probe body has its own, shorter deadline)
// from the moment it is accepted. Honest clients send a frame of at most
// 64 KiB at once; a connection still short of its frame after this long is
// closed without a reply, so that stalled clients cannot hold tasks and
// descriptors until the daemon exits.
inline constexpr std::chrono::seconds FRAME_READ_DEADLINE{30};

// The accept loop leaves this many handles free (an eighth of the process's
// limit when that is smaller): the daemon's own work (the state database a
// request opens, the lifecycle log, the pipe to the compiler-cache daemon)
// and the libraries under it need handles too, and a process whose clients
// have taken the last one fails in all of those places at once. Clients
// beyond that wait in the pipe's backlog until connections end.
inline constexpr std::uint64_t CONNECTION_HANDLE_RESERVE = 16;

// Accepts on the daemon pipe's listening instance (platform::create_pipe_listener)
// and spawns one connection task per trusted client; runs until cancelled or
// until the listener fails.
asio::awaitable<void> run_pipe_server(platform::UniqueFd listener, std::shared_ptr<DaemonState> state);

// Serves one connection and closes it. Never fails: every error ends the
// connection without a reply. A fatal assertion ends this connection alone.
asio::awaitable<void> connection_task(PipeSocket pipe, std::shared_ptr<DaemonState> state);

}  // namespace tarvek
