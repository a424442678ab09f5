#include "core/async/when_all.hpp"

#include <asio.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>

#include "core/async/answer_slot.hpp"

namespace brelin {

namespace {

struct Gathering {
    std::mutex mutex;
    std::size_t left = 0;
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
    OneShotSignal all_done;

    void one_done() {
        bool last = false;
        {
            std::lock_guard lock(mutex);
            last = --left == 0;
        }
        if (last) all_done.notify();
    }
};

}  // namespace

asio::awaitable<void> when_all(std::vector<asio::awaitable<void>> children) {
    if (children.empty()) co_return;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto gathering = std::make_shared<Gathering>();
    gathering->left = children.size();
    for (std::size_t i = 0; i < children.size(); ++i)
        gathering->signals.push_back(std::make_unique<asio::cancellation_signal>());
    for (std::size_t i = 0; i < children.size(); ++i) {
        asio::co_spawn(
            executor, std::move(children[i]),
            asio::bind_cancellation_slot(gathering->signals[i]->slot(),
                                         [gathering](std::exception_ptr) { gathering->one_done(); }));
    }
    std::exception_ptr cancelled;
    try {
        co_await gathering->all_done.wait();
    } catch (...) {
        cancelled = std::current_exception();
    }
    if (!cancelled) co_return;
    // The children run on this executor, so their slots are safe to signal from here.
    for (auto& signal : gathering->signals) signal->emit(asio::cancellation_type::terminal);
    co_await asio::this_coro::reset_cancellation_state();
    try {
        co_await gathering->all_done.wait();
    } catch (...) {
        // Cancelled once more: the children finish on their own (they keep the gathering alive).
    }
    std::rethrow_exception(cancelled);
}

}  // namespace brelin
