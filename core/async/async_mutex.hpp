#pragma once
// A mutual-exclusion lock for coroutines: a waiter suspends its task instead of blocking a thread, and
// try_lock never waits. Waiters get the lock in the order they asked. A waiter that is cancelled while it
// waits leaves the queue (or, when the lock reached it at that moment, passes it on) and throws
// operation_aborted like any cancelled wait.
//
// Thread-safe. The mutex must outlive its holders and waiters.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brelin {

class AsyncMutex {
  public:
    // Ownership of the lock; releasing it (or destroying it) hands the lock to the next waiter.
    class Lock {
      public:
        Lock(Lock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Lock& operator=(Lock&& other) noexcept;
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() { release(); }

        void release();
        // Whether this holds `mutex` (proof of lock for helpers that need it held).
        bool holds(const AsyncMutex& mutex) const { return mutex_ == &mutex; }

      private:
        friend class AsyncMutex;
        explicit Lock(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    // Waits for the lock.
    asio::awaitable<Lock> lock();
    // The lock when it is free now, else none.
    std::optional<Lock> try_lock();
    bool is_locked() const;
    // How many wait for it now.
    std::size_t waiting() const;

  private:
    struct Waiter;
    void unlock();

    mutable std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace brelin
