#include "core/async/async_mutex.hpp"

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <cassert>

namespace brelin {

// A queued waiter. `granted` is written under the mutex's lock; the channel only wakes the coroutine.
struct AsyncMutex::Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : wake(executor, 1) {}
    bool granted = false;
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> wake;
};

AsyncMutex::Lock& AsyncMutex::Lock::operator=(Lock&& other) noexcept {
    if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutex::Lock::release() {
    if (AsyncMutex* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

AsyncMutex::~AsyncMutex() {
    assert(!locked_ && waiters_.empty());
}

asio::awaitable<AsyncMutex::Lock> AsyncMutex::lock() {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard guard(mutex_);
        if (!locked_) {
            locked_ = true;
            co_return Lock(this);
        }
        waiter = std::make_shared<Waiter>(executor);
        waiters_.push_back(waiter);
    }
    try {
        co_await waiter->wake.async_receive(asio::use_awaitable);
    } catch (...) {
        std::unique_lock guard(mutex_);
        if (waiter->granted) {
            // The lock reached us as we were cancelled: pass it on.
            guard.unlock();
            unlock();
        } else {
            std::erase(waiters_, waiter);
        }
        throw;
    }
    co_return Lock(this);
}

std::optional<AsyncMutex::Lock> AsyncMutex::try_lock() {
    std::lock_guard guard(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Lock(this);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard guard(mutex_);
    return locked_;
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard guard(mutex_);
    return waiters_.size();
}

void AsyncMutex::unlock() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard guard(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;
    }
    next->wake.try_send(asio::error_code{}, true);
}

}  // namespace brelin
