#pragma once

// Runs a blocking function on another executor (a thread pool) and resumes
// the awaiting coroutine on its own executor with the result. A fatal
// assertion or exception inside the function is rethrown in the coroutine.
//
// Pass a function that captures only references (to objects in the awaiting
// frame, which outlives the job) or trivially copyable values: g++ 12 may
// relocate the function object bytewise on its way through the coroutine
// machinery, which corrupts objects that point into themselves (short
// strings).

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>

namespace tarvek {

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::any_io_executor pool, F f) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "return a value");
    static_assert(std::is_trivially_copyable_v<F>, "capture references or plain values only");
    auto initiate = [pool](auto handler, F fn) {
        asio::post(pool, [handler = std::move(handler), fn = std::move(fn)]() mutable {
            std::exception_ptr error;
            std::optional<R> value;
            try {
                value.emplace(fn());
            } catch (...) {
                error = std::current_exception();
            }
            auto home = asio::get_associated_executor(handler);
            asio::dispatch(home, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                std::move(handler)(error, std::move(value));
            });
        });
    };
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                                void(std::exception_ptr, std::optional<R>)>(
        initiate, asio::use_awaitable, std::move(f));
    co_return std::move(*result);
}

}  // namespace tarvek
