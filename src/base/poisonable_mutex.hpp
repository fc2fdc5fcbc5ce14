#pragma once

// Mutexes that remember a failure. A guard destroyed while a failure unwinds
// through it (more uncaught exceptions than when it was made) marks its lock
// poisoned: the data it protects may be half-changed. Taking a poisoned lock
// with lock() is a fatal assertion; lock_checked() hands the caller the
// poisoned state as a value instead, for the few places that decide to go on.

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <string_view>

#include "base/fatal.hpp"
#include "base/unwinding.hpp"

namespace tarvek {

inline constexpr std::string_view POISONED_LOCK_TEXT = "lock poisoned by an earlier failure";

namespace detail {

// The exclusive guard of both lock kinds: releases the lock and, when a
// failure unwinds through it, marks the lock poisoned.
template <class Lock>
class PoisoningGuard {
public:
    PoisoningGuard(PoisoningGuard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), unwinding_(other.unwinding_) {}
    PoisoningGuard& operator=(PoisoningGuard&&) = delete;
    ~PoisoningGuard() { release(); }

    // Releases the lock early (poisoning it as the destructor would).
    void release() noexcept {
        if (lock_ == nullptr) return;
        if (uncaught_exception_count() > unwinding_) {
            lock_->poisoned_.store(true, std::memory_order_release);
        }
        lock_->mutex_.unlock();
        lock_ = nullptr;
    }

private:
    friend Lock;
    explicit PoisoningGuard(Lock& lock) noexcept : lock_(&lock), unwinding_(uncaught_exception_count()) {}
    Lock* lock_;
    int unwinding_;
};

}  // namespace detail

class PoisonableMutex {
public:
    using Guard = detail::PoisoningGuard<PoisonableMutex>;

    struct CheckedGuard {
        Guard guard;
        bool poisoned;
    };

    // Takes the lock; a poisoned lock is a fatal assertion.
    Guard lock() {
        mutex_.lock();
        Guard guard(*this);
        if (poisoned_.load(std::memory_order_acquire)) {
            guard.release();
            fatal(POISONED_LOCK_TEXT);
        }
        return guard;
    }

    // Takes the lock and reports whether it was poisoned.
    CheckedGuard lock_checked() {
        mutex_.lock();
        return CheckedGuard{Guard(*this), poisoned_.load(std::memory_order_acquire)};
    }

    bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

private:
    friend Guard;
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

// A reader-writer lock with the same rule. Only exclusive guards poison: a
// reader cannot have left the data half-changed.
class PoisonableSharedMutex {
public:
    using ExclusiveGuard = detail::PoisoningGuard<PoisonableSharedMutex>;

    class SharedGuard {
    public:
        SharedGuard(SharedGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        SharedGuard& operator=(SharedGuard&&) = delete;
        ~SharedGuard() { release(); }
        void release() noexcept {
            if (mutex_ != nullptr) {
                mutex_->mutex_.unlock_shared();
                mutex_ = nullptr;
            }
        }

    private:
        friend class PoisonableSharedMutex;
        explicit SharedGuard(PoisonableSharedMutex& m) noexcept : mutex_(&m) {}
        PoisonableSharedMutex* mutex_;
    };

    template <class G>
    struct Checked {
        G guard;
        bool poisoned;
    };

    ExclusiveGuard lock() {
        mutex_.lock();
        ExclusiveGuard guard(*this);
        if (poisoned_.load(std::memory_order_acquire)) {
            guard.release();
            fatal(POISONED_LOCK_TEXT);
        }
        return guard;
    }
    SharedGuard lock_shared() {
        mutex_.lock_shared();
        SharedGuard guard(*this);
        if (poisoned_.load(std::memory_order_acquire)) {
            guard.release();
            fatal(POISONED_LOCK_TEXT);
        }
        return guard;
    }
    Checked<ExclusiveGuard> lock_checked() {
        mutex_.lock();
        return {ExclusiveGuard(*this), poisoned_.load(std::memory_order_acquire)};
    }
    Checked<SharedGuard> lock_shared_checked() {
        mutex_.lock_shared();
        return {SharedGuard(*this), poisoned_.load(std::memory_order_acquire)};
    }

    bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

private:
    friend ExclusiveGuard;
    std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace tarvek
