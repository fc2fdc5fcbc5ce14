#pragma once

// The daemon's shutdown notification. It is latched: a notification sent
// before anyone waits is kept, so a shutdown request or Ctrl-C that arrives
// early is never lost.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarvek {

class ShutdownNotification {
public:
    void notify() {
        {
            std::lock_guard lock(mutex_);
            fired_ = true;
        }
        cv_.notify_all();
    }

    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return fired_; });
    }

    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> d) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, d, [&] { return fired_; });
    }

    bool fired() const {
        std::lock_guard lock(mutex_);
        return fired_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool fired_ = false;
};

}  // namespace tarvek
