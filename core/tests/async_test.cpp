/*
 * Drives coroutines, blocking work and strands on real threads, and checks how tasks end, how a
 * cancel unwinds them and what a stop does to work under way. Latches and atomic flags steer the
 * order: a body reports a point it has reached, the test then cancels, answers or releases it, and
 * waits for the task to end before reading the plain variables it wrote. The AsyncRuntime tests
 * get a runtime from their fixture, while the shutdown tests build their own, to stop or destroy
 * it at a chosen moment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/async/answer_slot.hpp"
#include "core/async/async_mutex.hpp"
#include "core/async/runtime.hpp"

namespace brelin {
namespace {

using namespace std::chrono_literals;

// Only a guard against a hang; no test depends on how fast anything is.
constexpr auto kPatience = std::chrono::milliseconds(20000);

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    // The timer lives in the coroutine's frame and runs on the caller's executor, so the wait
    // holds no thread. A cancel ends it with an exception, which is what unwinds the callers.
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Sets its flag when destroyed: stands for the clean-up a turn does when it unwinds.
struct CleanUp {
    // Not owned: the flag must outlive the coroutine frame that holds the guard.
    std::atomic<bool>* done;
    ~CleanUp() { done->store(true); }
};

class AsyncRuntime : public ::testing::Test {
  protected:
    // A fixture member outlives the locals of the test body, so work that refers to such locals
    // must have ended before the body returns.
    std::unique_ptr<Runtime> runtime_ = Runtime::start({.io_threads = 3, .blocking_threads = 2});

    // Waits (blocking the test thread) until `flag` is set.
    static void await_flag(const std::atomic<bool>& flag) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!flag.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        // A failed ASSERT returns from this helper only; the calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(flag.load());
    }
};

asio::awaitable<void> nested_wait(std::atomic<bool>* waiting, std::atomic<bool>* inner_clean) {
    CleanUp guard{inner_clean};
    waiting->store(true);
    // Far longer than kPatience, so within the test only a cancel can end this wait.
    co_await sleep_for(std::chrono::hours(1));
}

TEST_F(AsyncRuntime, CancelAbortsAtTheWaitAndCleanUpRuns) {
    std::atomic<bool> waiting{false}, outer_clean{false}, inner_clean{false}, went_on{false};
    // The closure must outlive the coroutine it starts.
    auto body1 = [&]() -> asio::awaitable<void> {
        CleanUp guard{&outer_clean};
        co_await nested_wait(&waiting, &inner_clean);
        went_on = true;
    };
    TaskHandle task = runtime_->spawn(body1());
    await_flag(waiting);
    EXPECT_FALSE(task.finished());
    // The cancel has to pass through two frames: it aborts the sleep in nested_wait, and the
    // exception destroys the inner guard, then the outer one, and skips the line that sets
    // went_on.
    task.cancel();
    ASSERT_TRUE(task.wait_for(kPatience));
    EXPECT_EQ(task.outcome(), TaskOutcome::cancelled);
    EXPECT_TRUE(inner_clean);
    EXPECT_TRUE(outer_clean);
    EXPECT_FALSE(went_on);
}

TEST_F(AsyncRuntime, CancelWhileRunningTakesEffectAtTheNextWait) {
    // The first latch tells the test that the body has a thread; the second keeps it there until
    // the cancel has been requested.
    std::latch running(1), release(1);
    std::atomic<bool> clean{false}, reached_wait{false}, went_on{false};
    // The closure must outlive the coroutine it starts.
    auto body2 = [&]() -> asio::awaitable<void> {
        CleanUp guard{&clean};
        running.count_down();
        release.wait();  // busy on its strand while the cancel arrives
        reached_wait = true;
        co_await sleep_for(std::chrono::hours(1));
        went_on = true;
    };
    TaskHandle task = runtime_->spawn(body2());
    running.wait();
    task.cancel();
    // The request is visible at once, although the body has not yet met a wait that could act on
    // it.
    EXPECT_TRUE(task.cancel_requested());
    release.count_down();
    ASSERT_TRUE(task.wait_for(kPatience));
    EXPECT_EQ(task.outcome(), TaskOutcome::cancelled);
    // Code ahead of the wait still ran: a cancel does not interrupt a running body, it ends it at
    // a suspension point.
    EXPECT_TRUE(reached_wait);
    EXPECT_FALSE(went_on);
    EXPECT_TRUE(clean);
}

TEST_F(AsyncRuntime, TaskOutcomesAndEndCallback) {
    std::atomic<int> ends{0};
    TaskOutcome seen = TaskOutcome::running;
    std::mutex seen_mutex;
    // A lambda without captures may be a temporary, since its coroutine needs nothing from the
    // closure. Those with captures are kept in named variables.
    TaskHandle done = runtime_->spawn([]() -> asio::awaitable<void> { co_await sleep_for(1ms); }(),
                                      [&](TaskOutcome outcome) {
                                          // The callback may run on a thread of the runtime, and
                                          // seen is a plain variable, so both sides take the
                                          // mutex.
                                          std::lock_guard lock(seen_mutex);
                                          seen = outcome;
                                          ++ends;
                                      });
    TaskHandle failed = runtime_->spawn(
        []() -> asio::awaitable<void> {
            co_await sleep_for(1ms);
            throw std::runtime_error("broken pipe");
        }(),
        [&](TaskOutcome) { ++ends; });
    done.wait();
    failed.wait();
    EXPECT_EQ(done.outcome(), TaskOutcome::completed);
    EXPECT_EQ(failed.outcome(), TaskOutcome::failed);
    EXPECT_EQ(failed.failure(), "broken pipe");
    // Read straight after the two waits, so a task's end callback must have run before wait
    // returns.
    EXPECT_EQ(ends.load(), 2);
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen, TaskOutcome::completed);
    // Cancelling an ended task changes nothing.
    done.cancel();
    EXPECT_EQ(done.outcome(), TaskOutcome::completed);
}

TEST_F(AsyncRuntime, DroppingTheHandleDoesNotStopTheTask) {
    std::atomic<bool> ran{false};
    auto slot = std::make_shared<AnswerSlot<int>>();
    // The returned handle is dropped at the end of this statement, and so is the lambda. Slot and
    // flag are therefore passed as arguments, which the coroutine frame keeps, and not captured.
    runtime_->spawn(
        [](std::shared_ptr<AnswerSlot<int>> answer, std::atomic<bool>* flag) -> asio::awaitable<void> {
            auto value = co_await answer->wait();
            if (value == 7) flag->store(true);
        }(slot, &ran));
    // This may come before the task has begun to wait; the slot keeps the value until then.
    slot->answer(7);
    await_flag(ran);
}

TEST_F(AsyncRuntime, RunBlockingUsesThePoolAndCarriesResultsAndErrors) {
    std::thread::id io_thread, pool_thread;
    std::atomic<bool> done{false};
    int result = 0;
    std::string error;
    // The closure must outlive the coroutine it starts.
    auto body3 = [&]() -> asio::awaitable<void> {
        io_thread = std::this_thread::get_id();
        result = co_await runtime_->run_blocking([&] {
            pool_thread = std::this_thread::get_id();
            return 41 + 1;
        });
        try {
            // The exception is thrown on a pool thread and must come out of co_await with its type
            // intact, or the handler below would not match.
            co_await runtime_->run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        done = true;
    };
    TaskHandle task = runtime_->spawn(body3());
    // The plain variables above are written on other threads, so they may be read only once the
    // task has ended.
    ASSERT_TRUE(task.wait_for(kPatience));
    EXPECT_EQ(task.outcome(), TaskOutcome::completed);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(error, "disk gone");
    EXPECT_NE(io_thread, pool_thread);
}

TEST_F(AsyncRuntime, CancelledWhileBlockingWorkRunsStopsWaiting) {
    std::latch started(1), release(1);
    std::atomic<bool> clean{false};
    // The closure must outlive the coroutine it starts.
    auto body4 = [&]() -> asio::awaitable<void> {
        CleanUp guard{&clean};
        co_await runtime_->run_blocking([&] {
            started.count_down();
            release.wait();
            return 1;
        });
    };
    TaskHandle task = runtime_->spawn(body4());
    // Makes sure the work holds a pool thread before the cancel; a piece still queued would be a
    // different case.
    started.wait();
    task.cancel();
    // The latch is still closed here, so the task ends while its work goes on: a cancel gives up
    // the waiting, not the work.
    ASSERT_TRUE(task.wait_for(kPatience));
    EXPECT_EQ(task.outcome(), TaskOutcome::cancelled);
    EXPECT_TRUE(clean);
    release.count_down();
    runtime_->stop();  // the work still reads the latch: let it end first
}

TEST_F(AsyncRuntime, AnswerSlotOneShot) {
    auto early = std::make_shared<AnswerSlot<std::string>>();
    // The first call settles the slot and gets true; a later answer or close gets false and
    // changes nothing.
    EXPECT_TRUE(early->answer("once"));
    EXPECT_FALSE(early->answer("twice"));
    EXPECT_FALSE(early->close());
    auto late = std::make_shared<AnswerSlot<std::string>>();
    auto closed = std::make_shared<AnswerSlot<std::string>>();
    // The third value starts as "unset", so an empty one at the end proves that the wait on the
    // closed slot assigned it.
    std::optional<std::string> a, b, c{"unset"};
    std::atomic<bool> waiting{false};
    // The closure must outlive the coroutine it starts.
    auto body5 = [&]() -> asio::awaitable<void> {
        a = co_await early->wait();
        waiting = true;
        b = co_await late->wait();
        c = co_await closed->wait();
    };
    TaskHandle task = runtime_->spawn(body5());
    await_flag(waiting);
    std::thread answerer([&] { late->answer("from another thread"); });
    answerer.join();
    // The body may or may not have reached its third wait by now; a close before the wait must
    // give the same empty result as one during it.
    EXPECT_TRUE(closed->close());
    EXPECT_FALSE(closed->answer("too late"));
    ASSERT_TRUE(task.wait_for(kPatience));
    EXPECT_EQ(a, "once");
    EXPECT_EQ(b, "from another thread");
    EXPECT_EQ(c, std::nullopt);
}

TEST_F(AsyncRuntime, CancelledWaiterOfAnAnswerUnwinds) {
    auto slot = std::make_shared<AnswerSlot<int>>();
    std::atomic<bool> clean{false};
    // The closure must outlive the coroutine it starts.
    auto body6 = [&]() -> asio::awaitable<void> {
        CleanUp guard{&clean};
        co_await slot->wait();
    };
    TaskHandle task = runtime_->spawn(body6());
    // The wait may or may not have begun; either way the task ends cancelled at it.
    task.cancel();
    ASSERT_TRUE(task.wait_for(kPatience));
    EXPECT_EQ(task.outcome(), TaskOutcome::cancelled);
    EXPECT_TRUE(clean);
    // A cancelled wait neither closes the slot nor uses it up, so this still counts as the first
    // answer.
    EXPECT_TRUE(slot->answer(1)) << "the answer is kept unread";
}

TEST_F(AsyncRuntime, AsyncMutexTryLockAndHandOver) {
    AsyncMutex mutex;
    std::optional<AsyncMutex::Lock> held = mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->holds(mutex));
    EXPECT_FALSE(mutex.try_lock());

    std::vector<int> order;
    std::mutex order_mutex;
    // The number is a parameter, so each coroutine frame has its own copy; the mutex and the list
    // are reached through the closure, which stays alive until both tasks have ended.
    auto waiter = [&](int n) -> asio::awaitable<void> {
        AsyncMutex::Lock lock = co_await mutex.lock();
        {
            std::lock_guard guard(order_mutex);
            order.push_back(n);
        }
        co_await sleep_for(1ms);  // hold it across a wait
    };
    // Tasks start on several threads, so the order of spawning does not fix the order of queueing.
    // Waiting for the first to be queued before the second is spawned makes the expected order 1,
    // 2 certain.
    const auto wait_until_queued = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (mutex.waiting() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(mutex.waiting(), count);
    };
    TaskHandle first = runtime_->spawn(waiter(1));
    wait_until_queued(1);
    TaskHandle second = runtime_->spawn(waiter(2));
    wait_until_queued(2);
    EXPECT_FALSE(first.finished());
    held.reset();  // hands the lock to the first waiter
    ASSERT_TRUE(first.wait_for(kPatience));
    ASSERT_TRUE(second.wait_for(kPatience));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // Each Lock goes with its coroutine's frame, so once both tasks have ended nobody holds the
    // mutex.
    EXPECT_FALSE(mutex.is_locked());
}

TEST_F(AsyncRuntime, AsyncMutexCancelledWaiterLeavesTheQueue) {
    AsyncMutex mutex;
    std::optional<AsyncMutex::Lock> held = mutex.try_lock();
    std::atomic<bool> asked{false}, got{false};
    // The closure must outlive the coroutine it starts.
    auto body7 = [&]() -> asio::awaitable<void> {
        asked = true;
        AsyncMutex::Lock lock = co_await mutex.lock();
        got = true;
    };
    TaskHandle cancelled = runtime_->spawn(body7());
    await_flag(asked);
    cancelled.cancel();
    // The test still holds the lock, so the task can end here only by giving up its wait.
    ASSERT_TRUE(cancelled.wait_for(kPatience));
    EXPECT_EQ(cancelled.outcome(), TaskOutcome::cancelled);
    EXPECT_FALSE(got);
    // With no waiter left there is nobody to hand the lock to, so the mutex must become free.
    held.reset();
    EXPECT_FALSE(mutex.is_locked()) << "the cancelled waiter must not keep the lock";
    EXPECT_TRUE(mutex.try_lock());
}

TEST_F(AsyncRuntime, AsyncMutexExcludesAcrossWaits) {
    AsyncMutex mutex;
    std::atomic<int> inside{0}, most{0};
    auto rounds = [&]() -> asio::awaitable<void> {
        for (int round = 0; round < 5; ++round) {
            AsyncMutex::Lock lock = co_await mutex.lock();
            // Counts the holders, this one included. If two tasks got in together, one would see 2
            // and most would end above 1.
            const int now = ++inside;
            int seen = most.load();
            // Raises most to now if it is lower. A failed exchange reloads seen, so the loop ends
            // once the stored value is at least now, whichever thread wrote it.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Even a zero wait suspends the coroutine while it holds the lock, which gives the
            // other tasks a chance to run into the mutex.
            co_await sleep_for(std::chrono::milliseconds(0));
            --inside;
        }
    };
    std::vector<TaskHandle> tasks;
    // Eight tasks of five rounds make 40 turns with the lock, spread over the fixture's three I/O
    // threads.
    for (int i = 0; i < 8; ++i) tasks.push_back(runtime_->spawn(rounds()));
    for (TaskHandle& task : tasks) {
        ASSERT_TRUE(task.wait_for(kPatience));
        EXPECT_EQ(task.outcome(), TaskOutcome::completed);
    }
    EXPECT_EQ(most.load(), 1);
    EXPECT_FALSE(mutex.is_locked());
}

// An ordered strand runs its work in the order posted, one piece at a time, never on the poster's thread.
TEST_F(AsyncRuntime, AnOrderedStrandRunsItsWorkInOrderOffThePostersThread) {
    auto strand = runtime_->ordered_strand();
    std::mutex lock;
    std::vector<int> order;
    std::atomic<int> inside{0}, most{0};
    std::atomic<bool> on_poster{false}, done{false};
    const std::thread::id poster = std::this_thread::get_id();
    for (int i = 0; i < 200; ++i) {
        strand([&, i] {
            most = std::max(most.load(), ++inside);
            if (std::this_thread::get_id() == poster) on_poster = true;
            {
                std::lock_guard held(lock);
                order.push_back(i);
            }
            --inside;
            // Set by the last piece posted, after its own entry is in the list. If pieces ran out
            // of order, the size or the comparison below would show it.
            if (i == 199) done = true;
        });
    }
    await_flag(done);
    std::lock_guard held(lock);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(most.load(), 1);
    EXPECT_FALSE(on_poster.load());
}

// Blocking work that holds every thread of the pool does not hold up a strand (the IPC calls run on one).
TEST_F(AsyncRuntime, AnOrderedStrandRunsWhileBlockingWorkHoldsThePool) {
    // Shared with the blocking work, which may still be leaving the wait when the test ends.
    auto release = std::make_shared<std::latch>(1);
    auto holding = std::make_shared<std::atomic<int>>(0);
    // Two pieces match the fixture's two blocking threads; once both have counted themselves, no
    // pool thread is free.
    for (int i = 0; i < 2; ++i) {
        runtime_->post_blocking([release, holding] {
            ++*holding;
            release->wait();
        });
    }
    while (holding->load() < 2) std::this_thread::sleep_for(1ms);
    auto strand = runtime_->ordered_strand();
    std::atomic<bool> ran{false};
    strand([&] { ran = true; });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ran.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // An EXPECT, because an ASSERT would return before the latch below is released, leaving both
    // pool threads stuck in their wait.
    EXPECT_TRUE(ran.load()) << "the strand waited for the blocking pool";
    release->count_down();
}

TEST(AsyncRuntimeShutdown, StoppingDestroysSuspendedTasksWithCleanUp) {
    // Declared outside the block because the guard writes its flag while the runtime is being
    // destroyed at the block's end.
    std::atomic<bool> waiting{false}, clean{false};
    {
        auto runtime = Runtime::start({.io_threads = 2, .blocking_threads = 1});
        // The closure must outlive the coroutine it starts.
        auto body8 = [&]() -> asio::awaitable<void> {
            CleanUp guard{&clean};
            waiting = true;
            co_await sleep_for(std::chrono::hours(1));
        };
        runtime->spawn(body8());
        while (!waiting) std::this_thread::sleep_for(1ms);
    }
    // Read right after the runtime is gone: its destruction must have destroyed the sleeping
    // coroutine's frame and not just left it behind.
    EXPECT_TRUE(clean);
}

// Stopping waits for a strand's piece at work, drops its work not yet started (as the pool's), and a strand
// made after the stop runs none.
TEST(AsyncRuntimeShutdown, StoppingDropsAStrandsWaitingWorkAndAStrandMadeAfterRunsNone) {
    auto runtime = Runtime::start({.io_threads = 1, .blocking_threads = 1});
    auto strand = runtime->ordered_strand();
    std::latch release(1);
    std::atomic<bool> started{false}, second{false}, late{false};
    // This piece holds the strand until the latch opens, so the next one is certain to be still
    // waiting when the stop comes.
    strand([&] {
        started = true;
        release.wait();
    });
    strand([&] { second = true; });
    while (!started.load()) std::this_thread::sleep_for(1ms);
    std::atomic<bool> stopped{false};
    // The stop blocks until the first piece ends, and that piece waits for a latch this thread
    // opens, so stopping from here would hang.
    std::thread stopper([&] {
        runtime->stop();
        stopped = true;
    });
    // The pause gives the stop time to return too soon. On a slow machine the check can miss a
    // defect, but it cannot fail without one.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stopped.load()) << "the stop did not wait for the piece at work";
    release.count_down();
    stopper.join();
    // Leaves time for a piece that was wrongly kept to run and show itself.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(second.load());
    auto after = runtime->ordered_strand();
    after([&] { late = true; });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(late.load());
}

// A piece at work when the stop comes may still start a task (an IPC command runs as one): the task ends
// cancelled and the stop completes, on a strand and in the blocking pool alike.
TEST(AsyncRuntimeShutdown, APieceThatStartsATaskDuringTheStopLetsTheStopEnd) {
    struct Case {
        const char* where;
        // Hides which way the work is posted, so one body checks the strand and the pool alike.
        std::function<void(Runtime&, std::function<void()>)> post;
    };
    const Case cases[] = {
        {"an ordered strand",
         [](Runtime& r, std::function<void()> work) { r.ordered_strand()(std::move(work)); }},
        {"the blocking pool",
         [](Runtime& r, std::function<void()> work) { r.post_blocking(std::move(work)); }},
    };
    for (const Case& c : cases) {
        // Shared with the threads, which a stop that hangs would leave running.
        struct Shared {
            std::unique_ptr<Runtime> runtime = Runtime::start({.io_threads = 1, .blocking_threads = 1});
            std::latch release{1};
            std::atomic<bool> started{false};
            // The task's handle is dropped, so its end is passed on through this promise. A
            // promise takes one value, so the callback may run only once.
            std::promise<TaskOutcome> outcome;
            std::promise<void> stopped;
        };
        auto shared = std::make_shared<Shared>();
        c.post(*shared->runtime, [shared] {
            shared->started = true;
            shared->release.wait();
            // The body would complete at once if it were run, so an outcome of cancelled shows
            // that the runtime refused it during the stop.
            shared->runtime->spawn([]() -> asio::awaitable<void> { co_return; }(),
                                   [shared](TaskOutcome seen) { shared->outcome.set_value(seen); });
        });
        while (!shared->started.load()) std::this_thread::sleep_for(1ms);
        std::thread stopper([shared] {
            shared->runtime->stop();
            shared->stopped.set_value();
        });
        std::this_thread::sleep_for(50ms);  // the stop is waiting for the piece
        shared->release.count_down();
        // The time limit turns a hang into a failure report; a plain join would block the whole
        // test program.
        if (shared->stopped.get_future().wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << c.where << ": the stop never ended";
            stopper.detach();
            // The extra reference is leaked on purpose: it keeps the runtime from being destroyed
            // while hung threads still use it.
            new std::shared_ptr<Shared>(shared);  // left to the hung threads
            continue;
        }
        stopper.join();
        EXPECT_EQ(shared->outcome.get_future().get(), TaskOutcome::cancelled) << c.where;
    }
}

TEST(AsyncRuntimeShutdown, SpawnAfterStopEndsCancelled) {
    auto runtime = Runtime::start({.io_threads = 1, .blocking_threads = 1});
    runtime->stop();
    std::atomic<bool> ran{false};
    TaskOutcome seen = TaskOutcome::running;
    TaskHandle task = runtime->spawn(
        [](std::atomic<bool>* flag) -> asio::awaitable<void> {
            flag->store(true);
            co_return;
        }(&ran),
        [&](TaskOutcome outcome) { seen = outcome; });
    // Checked without a wait: on a stopped runtime the task has ended, and its end callback has
    // run, before spawn returns. That is also why seen can be a plain variable here.
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(task.outcome(), TaskOutcome::cancelled);
    EXPECT_EQ(seen, TaskOutcome::cancelled);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace brelin
