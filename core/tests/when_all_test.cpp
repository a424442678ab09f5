/*
 * Checks that when_all runs its children together, ends with the slowest, passes cancellation on
 * to them and copes with an empty list. Each test spawns a coroutine on a Runtime and blocks the
 * test thread on its task handle with a time limit. The children report through shared atomic
 * counters, which the test reads after the task has ended.
 */
#include "core/async/when_all.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/async/runtime.hpp"

namespace brelin {
namespace {

using namespace std::chrono_literals;

// The counters are atomic because the runtime has several I/O threads. The initial 100 lies above
// the number of children, so the first one to finish lowers it.
struct Counters {
    std::atomic<int> finished{0};
    std::atomic<int> aborted{0};
    std::atomic<int> started{0};
    // The fewest children started when one of them finished: 3 shows that they all ran together.
    std::atomic<int> started_at_finish{100};
};

asio::awaitable<void> slow(std::chrono::milliseconds duration, Counters* counters) {
    ++counters->started;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const asio::system_error&) {
        ++counters->aborted;
        // Rethrown so that the cancellation reaches the waiter; swallowing it would make an
        // aborted child look like one that ended normally.
        throw;
    }
    int seen = counters->started.load();
    int low = counters->started_at_finish.load();
    // An atomic minimum: a failed exchange reloads low, and the loop stops once the stored value
    // is no greater than seen. With 100 stored and 3 seen, 3 is written.
    while (seen < low && !counters->started_at_finish.compare_exchange_weak(low, seen)) {
    }
    ++counters->finished;
}

class WhenAll : public ::testing::Test {
  protected:
    std::unique_ptr<Runtime> runtime_ = Runtime::start({.io_threads = 3, .blocking_threads = 2});
};

TEST_F(WhenAll, ChildrenRunTogetherAndTheWaitEndsWithTheSlowest) {
    Counters counters;
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    // The coroutine reaches its captures through this lambda object, so the lambda has a name and
    // lives on while the task runs.
    auto body = [&]() -> asio::awaitable<void> {
        std::vector<asio::awaitable<void>> children;
        for (auto ms : {150ms, 300ms, 200ms}) children.push_back(slow(ms, &counters));
        co_await when_all(std::move(children));
        done = true;
    };
    TaskHandle task = runtime_->spawn(body());
    ASSERT_TRUE(task.wait_for(20s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(done.load());
    EXPECT_EQ(counters.finished.load(), 3);
    EXPECT_GE(took, 300ms);
    EXPECT_EQ(counters.started_at_finish.load(), 3) << "a child ended before the others started";
}

TEST_F(WhenAll, CancellingTheWaiterCancelsEveryChild) {
    Counters counters;
    std::atomic<bool> went_on{false};
    auto body = [&]() -> asio::awaitable<void> {
        std::vector<asio::awaitable<void>> children;
        for (int i = 0; i < 3; ++i) children.push_back(slow(std::chrono::hours(1), &counters));
        co_await when_all(std::move(children));
        went_on = true;
    };
    TaskHandle task = runtime_->spawn(body());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Waits for all three to start, since a child cancelled before it reaches its timer would not
    // count as aborted. The deadline keeps a failed start from looping for ever.
    while (counters.started.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    task.cancel();
    ASSERT_TRUE(task.wait_for(20s));
    EXPECT_EQ(task.outcome(), TaskOutcome::cancelled);
    EXPECT_FALSE(went_on.load());
    EXPECT_EQ(counters.aborted.load(), 3);
}

TEST_F(WhenAll, NothingToAwaitEndsAtOnce) {
    std::atomic<bool> done{false};
    auto body = [&]() -> asio::awaitable<void> {
        // With no children there is no completion to wake the waiter, so the call has to end by
        // itself.
        co_await when_all({});
        done = true;
    };
    ASSERT_TRUE(runtime_->spawn(body()).wait_for(20s));
    EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace brelin
