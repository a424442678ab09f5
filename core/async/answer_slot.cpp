#include "core/async/answer_slot.hpp"

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace brelin {

// The channel is registered with the waiter's io_context, so only the waiting coroutine may end its life:
// the signal holds it (`channel_`) only while that coroutine waits, and the notifying side reaches it only
// under the lock. A thread that answers may thus keep the signal after the loop is gone (a detached worker
// ending after a private io_context was destroyed) without ever unregistering a channel from a freed
// service.
struct OneShotSignal::Channel {
    explicit Channel(const asio::any_io_executor& executor) : wake(executor, 1) {}
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> wake;
};

OneShotSignal::OneShotSignal() = default;
OneShotSignal::~OneShotSignal() = default;

asio::awaitable<void> OneShotSignal::wait() {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(mutex_);
        if (notified_) co_return;
        channel = std::make_shared<Channel>(executor);
        channel_ = channel;
    }
    // However the wait ends (woken, cancelled, or destroyed with its loop), the signal lets go of the channel
    // first, so this coroutine's reference is the last; a notify under way holds the lock and finishes first.
    struct Unhook {
        OneShotSignal* signal;
        ~Unhook() {
            std::lock_guard lock(signal->mutex_);
            signal->channel_.reset();
        }
    } unhook{this};
    co_await channel->wake.async_receive(asio::use_awaitable);
}

void OneShotSignal::notify() {
    std::lock_guard lock(mutex_);
    if (notified_) return;
    notified_ = true;
    // try_send posts the waiter's resumption to the waiter's executor and never runs it here, so holding
    // the lock cannot deadlock with the waiter letting go of the channel.
    if (channel_) channel_->wake.try_send(asio::error_code{}, true);
}

}  // namespace brelin
