#pragma once
// A one-shot answer slot: one side waits for an answer (an approval, a choice, a review, the result of
// blocking work), the other answers once from any thread. The first answer wins; close() wakes the waiter
// with none (the question was withdrawn). A cancelled waiter throws operation_aborted like any cancelled
// wait; a later answer is then simply kept unread.
//
// Thread-safe. One waiter. Share the slot through a shared_ptr between the asking and the answering side.

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brelin {

// Wakes one waiting coroutine once; a notify before the wait makes the wait return at once.
class OneShotSignal {
  public:
    OneShotSignal();
    ~OneShotSignal();
    OneShotSignal(const OneShotSignal&) = delete;
    OneShotSignal& operator=(const OneShotSignal&) = delete;

    asio::awaitable<void> wait();
    void notify();

  private:
    struct Channel;
    std::mutex mutex_;
    bool notified_ = false;
    std::shared_ptr<Channel> channel_;
};

template <typename T>
class AnswerSlot {
  public:
    // False when the slot was already answered or closed.
    bool answer(T value) {
        {
            std::lock_guard lock(mutex_);
            if (done_) return false;
            done_ = true;
            value_ = std::move(value);
        }
        signal_.notify();
        return true;
    }

    // Withdraws the question: the waiter gets none. False when it was already answered or closed.
    bool close() {
        {
            std::lock_guard lock(mutex_);
            if (done_) return false;
            done_ = true;
        }
        signal_.notify();
        return true;
    }

    bool is_done() const {
        std::lock_guard lock(mutex_);
        return done_;
    }

    // The answer, or none when the slot was closed. The answer is moved out: wait once.
    asio::awaitable<std::optional<T>> wait() {
        co_await signal_.wait();
        std::lock_guard lock(mutex_);
        co_return std::exchange(value_, std::nullopt);
    }

  private:
    mutable std::mutex mutex_;
    bool done_ = false;
    std::optional<T> value_;
    OneShotSignal signal_;
};

}  // namespace brelin
