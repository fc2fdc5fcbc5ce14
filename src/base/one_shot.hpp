#pragma once

// A one-shot channel: one value handed from one thread to another, once.
//
// The sender and the receiver share the channel's state, so either may go
// first and neither outlives what it uses. A receiver that stops waiting
// (its deadline passed, or it was destroyed) closes the channel; a later send
// then fails and gives the value back to the sender, which disposes of it
// itself (a late pipe connection is closed by the thread that made it).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarvek {

template <class T>
class OneShot {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
        bool receiver_gone = false;
        bool sender_gone = false;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { close(); }

        // Hands `value` over. When the receiver has gone, nothing is stored
        // and the value comes back to the caller.
        std::optional<T> send(T value) {
            if (!state_) return value;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->receiver_gone) return value;
                state_->value.emplace(std::move(value));
                state_->sender_gone = true;
            }
            state_->ready.notify_all();
            state_.reset();
            return std::nullopt;
        }

    private:
        void close() noexcept {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->sender_gone = true;
            }
            state_->ready.notify_all();
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { close(); }

        // Waits until the value arrives or `deadline` passes (no wait when it
        // has passed already). nullopt when the deadline passed or the sender
        // went away without sending; either way the channel is closed then.
        template <class Clock, class Duration>
        std::optional<T> receive_until(std::chrono::time_point<Clock, Duration> deadline) {
            if (!state_) return std::nullopt;
            std::optional<T> out;
            {
                std::unique_lock lock(state_->mutex);
                state_->ready.wait_until(lock, deadline, [&] { return state_->sender_gone; });
                out = std::move(state_->value);
                state_->value.reset();
                state_->receiver_gone = true;
            }
            state_.reset();
            return out;
        }

    private:
        void close() noexcept {
            if (!state_) return;
            std::optional<T> dropped;
            {
                std::lock_guard lock(state_->mutex);
                state_->receiver_gone = true;
                dropped = std::move(state_->value);
                state_->value.reset();
            }
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace tarvek
