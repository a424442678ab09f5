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
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(mutex_);
        if (notified_) co_return;
        if (!channel_) channel_ = std::make_shared<Channel>(executor);
        channel = channel_;
    }
    co_await channel->wake.async_receive(asio::use_awaitable);
}

void OneShotSignal::notify() {
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(mutex_);
        if (notified_) return;
        notified_ = true;
        channel = channel_;
    }
    if (channel) channel->wake.try_send(asio::error_code{}, true);
}

}  // namespace brelin
