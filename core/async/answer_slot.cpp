#include "core/async/answer_slot.hpp"

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace brelin {

struct OneShotSignal::Channel {
    explicit Channel(const asio::any_io_executor& executor) : wake(executor, 1) {}
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> wake;
};

OneShotSignal::OneShotSignal() = default;
OneShotSignal::~OneShotSignal() = default;

asio::awaitable<void> OneShotSignal::wait() {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The channel is registered with the waiter's io_context, so only this coroutine may own it: had the
    // notifying thread dropped the last reference after that io_context was destroyed, the channel would
    // unregister itself from a freed service.
    std::optional<Channel> channel;
    {
        std::lock_guard lock(mutex_);
        if (notified_) co_return;
        channel.emplace(executor);
        waiting_ = &*channel;
    }
    // However the wait ends (woken, cancelled, or destroyed with its loop), the channel is unhooked before
    // it goes; a notify under way holds the lock, so it finishes with the channel first.
    struct Unhook {
        OneShotSignal* signal;
        ~Unhook() {
            std::lock_guard lock(signal->mutex_);
            signal->waiting_ = nullptr;
        }
    } unhook{this};
    co_await channel->wake.async_receive(asio::use_awaitable);
}

void OneShotSignal::notify() {
    std::lock_guard lock(mutex_);
    if (notified_) return;
    notified_ = true;
    // try_send posts the waiter's resumption to the waiter's executor and never runs it here, so holding
    // the lock cannot deadlock with the waiter unhooking.
    if (waiting_ != nullptr) waiting_->wake.try_send(asio::error_code{}, true);
}

}  // namespace brelin
