#include "daemon/pipe_server.hpp"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <optional>

#include "base/fatal.hpp"
#include "broker/identity_probe.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/dispatch.hpp"
#include "daemon/frame.hpp"
#include "daemon/probe_handler.hpp"
#include "daemon/run_blocking.hpp"
#include "daemon/wire/request.hpp"
#include "daemon/wire/response.hpp"
#include "platform/handles.hpp"
#include "platform/named_pipe.hpp"

namespace tarvek {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{50};

// Reads exactly `out.size()` bytes; false on end of stream or any error.
asio::awaitable<bool> read_exact(PipeSocket& pipe, std::span<std::uint8_t> out) {
    if (out.empty()) co_return true;
    auto [ec, n] = co_await asio::async_read(pipe, asio::buffer(out.data(), out.size()), kNoThrow);
    co_return !ec && n == out.size();
}

// Writes the response frame; a response too long for a frame, or a failed
// write, is dropped: the client sees the pipe close.
asio::awaitable<void> write_response(PipeSocket& pipe, const Response& response) {
    const auto body = encode_response(response);
    const auto frame = encode_frame(body);
    if (!frame) co_return;
    (void)co_await asio::async_write(pipe, asio::buffer(*frame), kNoThrow);
}

// Cancels the connection's reads once FRAME_READ_DEADLINE has passed, unless
// the frame has arrived (`met`) or the connection has ended first. Everything
// runs on the connection's strand; the flag tells a wait that completed after
// the connection ended not to touch the socket.
class FrameDeadline {
public:
    FrameDeadline(const asio::any_io_executor& executor, PipeSocket& pipe)
        : timer_(executor, FRAME_READ_DEADLINE) {
        timer_.async_wait([&pipe, armed = armed_](const std::error_code& ec) {
            if (ec || !*armed) return;
            std::error_code ignored;
            pipe.cancel(ignored);
        });
    }
    ~FrameDeadline() { met(); }
    FrameDeadline(const FrameDeadline&) = delete;
    FrameDeadline& operator=(const FrameDeadline&) = delete;

    void met() {
        *armed_ = false;
        timer_.cancel();
    }

private:
    std::shared_ptr<bool> armed_ = std::make_shared<bool>(true);
    asio::steady_timer timer_;
};

asio::awaitable<void> handle_connection(PipeSocket& pipe, DaemonState& state, FrameDeadline& deadline) {
    std::array<std::uint8_t, FRAME_HEADER_LEN> header{};
    if (!co_await read_exact(pipe, std::span(header).first<FRAME_PREFIX_LEN>())) co_return;
    if (const auto probe_len = broker::probe_body_len(std::span(header).first<FRAME_PREFIX_LEN>())) {
        deadline.met();  // a probe reads its body under its own, shorter deadline
        co_await serve_probe(pipe, *probe_len, state);
        co_return;
    }
    if (!co_await read_exact(pipe, std::span(header).subspan<FRAME_PREFIX_LEN>())) co_return;
    const auto body_len = check_frame_header(header);
    if (!body_len) co_return;
    std::vector<std::uint8_t> body(*body_len);
    if (!co_await read_exact(pipe, body)) co_return;
    deadline.met();
    auto request = decode_request(body);
    if (!request) co_return;
    std::vector<std::uint8_t>().swap(body);

    // Only a decoded request counts as activity.
    state.requests_served.fetch_add(1);
    state.last_activity_ms.store(state.elapsed_ms());

    if (std::holds_alternative<Request::Shutdown>(request->value)) {
        co_await write_response(pipe, Response{Response::Ack{}});
        state.shutdown.notify();  // whether the acknowledgement reached the client or not
        co_return;
    }
    // The state-store work leaves the io threads. The job refers to the
    // request in this frame, which outlives it; it owns nothing itself.
    const Request& req = *request;
    auto response =
        co_await run_blocking(state.executors.db, [&state, &req] { return execute_request(req, state); });
    if (response) co_await write_response(pipe, *response);
}

// Keeps the accept loop within the process's handle limit less the reserve.
// The count of open handles is taken afresh whenever the loop comes near the
// limit (which may be lowered from outside at any time); in between, every
// accepted connection adds one. Connections that end are only seen at the
// next count, so the estimate errs on the side of the reserve.
class HandleReserve {
public:
    // Whether one more connection may be accepted now.
    bool admits_connection() {
        const auto limit = platform::open_handle_limit();
        if (!limit) return true;
        const std::uint64_t reserve = std::min(CONNECTION_HANDLE_RESERVE, *limit / 8);
        if (!in_use_ || *in_use_ + 2 * reserve >= *limit) in_use_ = platform::open_handle_count();
        // A count that cannot be taken leaves the loop to the descriptor
        // errors of accept itself.
        return !in_use_ || *in_use_ + reserve < *limit;
    }

    void accepted() {
        if (in_use_) ++*in_use_;
    }

private:
    std::optional<std::uint64_t> in_use_;
};

// Waits before the accept loop tries again: retrying at once while handles
// are short would spin a core. False when the wait was cancelled.
asio::awaitable<bool> pause_accepting() {
    asio::steady_timer pause(co_await asio::this_coro::executor, ACCEPT_RETRY_PAUSE);
    auto [ec] = co_await pause.async_wait(kNoThrow);
    co_return !ec;
}

bool accept_error_is_transient(const std::error_code& ec) {
    // The client went away between connecting and being accepted.
    return ec == asio::error::connection_aborted || ec.value() == EPROTO || ec == asio::error::interrupted;
}

bool accept_error_is_resource_shortage(const std::error_code& ec) {
    return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

}  // namespace

asio::awaitable<void> connection_task(PipeSocket pipe, std::shared_ptr<DaemonState> state) {
    try {
        FrameDeadline deadline(co_await asio::this_coro::executor, pipe);
        co_await handle_connection(pipe, *state, deadline);
    } catch (const FatalAssertion&) {
        // A broken invariant ends this connection alone.
    } catch (...) {
    }
    std::error_code ignored;
    pipe.close(ignored);
}

asio::awaitable<void> run_pipe_server(platform::UniqueFd listener, std::shared_ptr<DaemonState> state) {
    asio::local::stream_protocol::acceptor acceptor(co_await asio::this_coro::executor);
    std::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), listener.get(), ec);
    if (ec) co_return;
    listener.release();

    HandleReserve reserve;
    for (;;) {
        if (!reserve.admits_connection()) {
            if (!co_await pause_accepting()) co_return;
            continue;
        }
        auto connection_executor = asio::make_strand(state->executors.io);
        auto [accept_ec, pipe] = co_await acceptor.async_accept(connection_executor, kNoThrow);
        if (accept_ec) {
            if (accept_ec == asio::error::operation_aborted) co_return;
            if (accept_error_is_transient(accept_ec)) continue;
            if (accept_error_is_resource_shortage(accept_ec)) {
                if (!co_await pause_accepting()) co_return;
                continue;
            }
            co_return;  // the listening pipe is unusable
        }
        reserve.accepted();
        platform::set_close_on_exec(pipe.native_handle());
        if (!platform::pipe_peer_is_trusted(pipe.native_handle())) {
            // Another user's client: closed unserved and uncounted.
            pipe.close(ec);
            continue;
        }
        asio::co_spawn(connection_executor, connection_task(std::move(pipe), state), asio::detached);
    }
}

}  // namespace tarvek
