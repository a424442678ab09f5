#include "core/async/runtime.hpp"

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/processors.hpp"

namespace brelin {

// ---------------------------------------------------------------------------------------------------------
// TaskHandle

struct TaskHandle::State {
    explicit State(asio::any_io_executor strand_executor) : strand(std::move(strand_executor)) {}

    void finish(std::exception_ptr error) {
        TaskOutcome end = TaskOutcome::completed;
        std::string text;
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const asio::system_error& e) {
                end =
                    e.code() == asio::error::operation_aborted ? TaskOutcome::cancelled : TaskOutcome::failed;
                text = e.what();
            } catch (const asio::multiple_exceptions& e) {
                end = TaskOutcome::failed;
                text = e.what();
            } catch (const std::exception& e) {
                end = TaskOutcome::failed;
                text = e.what();
            } catch (...) {
                end = TaskOutcome::failed;
                text = "unknown exception";
            }
            // A task that was asked to stop and ended by any exception was cancelled.
            if (end == TaskOutcome::failed && cancel_requested.load()) end = TaskOutcome::cancelled;
        }
        // The end callback runs first, so whoever waits for the end sees what it did.
        if (on_end) {
            // An exception here would end a runtime thread, and with it the program.
            try {
                on_end(end);
            } catch (const std::exception& e) {
                log_background(std::string("a task's end handler failed: ") + e.what());
            } catch (...) {
                log_background("a task's end handler failed");
            }
            on_end = nullptr;
        } else if (end == TaskOutcome::failed) {
            log_background("a background task failed: " + text);
        }
        {
            std::lock_guard lock(mutex);
            outcome = end;
            failure = end == TaskOutcome::failed ? text : std::string();
        }
        ended.notify_all();
    }

    asio::any_io_executor strand;
    asio::cancellation_signal signal;  // touched only on the strand
    std::atomic<bool> cancel_requested{false};
    std::function<void(TaskOutcome)> on_end;

    mutable std::mutex mutex;
    std::condition_variable ended;
    TaskOutcome outcome = TaskOutcome::running;
    std::string failure;
};

void TaskHandle::cancel() const {
    if (state_->cancel_requested.exchange(true)) return;
    // The signal is not thread-safe: emit it on the task's own strand.
    asio::post(state_->strand, [state = state_] {
        if (!state->cancel_requested.load()) return;
        state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::cancel_requested() const {
    return state_->cancel_requested.load();
}

bool TaskHandle::finished() const {
    return outcome() != TaskOutcome::running;
}

TaskOutcome TaskHandle::outcome() const {
    std::lock_guard lock(state_->mutex);
    return state_->outcome;
}

std::string TaskHandle::failure() const {
    std::lock_guard lock(state_->mutex);
    return state_->failure;
}

void TaskHandle::wait() const {
    std::unique_lock lock(state_->mutex);
    state_->ended.wait(lock, [&] { return state_->outcome != TaskOutcome::running; });
}

bool TaskHandle::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->ended.wait_for(lock, timeout, [&] { return state_->outcome != TaskOutcome::running; });
}

// ---------------------------------------------------------------------------------------------------------
// Runtime

struct Runtime::Impl {
    Impl(unsigned io_threads, unsigned blocking_threads)
        : io(static_cast<int>(io_threads)), work(asio::make_work_guard(io)), blocking(blocking_threads) {
        threads.reserve(io_threads);
        for (unsigned i = 0; i < io_threads; ++i) threads.emplace_back([this] { io.run(); });
    }

    void stop() {
        // A second caller waits here until the first has joined everything. The joining itself is done
        // without `stop_mutex`: a piece still at work on a strand or in the pool may start a task, which
        // takes that lock to find the runtime stopped.
        std::lock_guard joining(join_mutex);
        std::vector<std::unique_ptr<asio::thread_pool>> ending;
        {
            std::lock_guard lock(stop_mutex);
            if (stopped) return;
            stopped = true;
            ending = std::move(strands);
        }
        work.reset();
        io.stop();
        for (std::thread& thread : threads) {
            if (thread.joinable()) thread.join();
        }
        for (auto& strand : ending) {
            strand->stop();
            strand->join();
        }
        blocking.stop();
        blocking.join();
        std::lock_guard lock(stop_mutex);
        for (auto& strand : ending) strands.push_back(std::move(strand));
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<std::thread> threads;
    asio::thread_pool blocking;
    // One thread for each ordered strand (guarded by stop_mutex).
    std::vector<std::unique_ptr<asio::thread_pool>> strands;
    std::mutex join_mutex;
    std::mutex stop_mutex;
    bool stopped = false;
};

std::unique_ptr<Runtime> Runtime::start(RuntimeOptions options) {
    const unsigned cores = usable_processors();
    const unsigned io_threads = options.io_threads ? options.io_threads : std::clamp(cores, 2u, 8u);
    const unsigned blocking_threads =
        options.blocking_threads ? options.blocking_threads : std::max(cores, 4u);
    return std::unique_ptr<Runtime>(new Runtime(std::make_unique<Impl>(io_threads, blocking_threads)));
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop() {
    impl_->stop();
}

asio::io_context& Runtime::io() {
    return impl_->io;
}

asio::any_io_executor Runtime::executor() {
    return impl_->io.get_executor();
}

TaskHandle Runtime::spawn(asio::awaitable<void> work, std::function<void(TaskOutcome)> on_end) {
    auto state = std::make_shared<TaskHandle::State>(asio::make_strand(impl_->io));
    state->on_end = std::move(on_end);
    {
        // A stopped runtime never runs the work: the task ends at once, cancelled.
        std::lock_guard lock(impl_->stop_mutex);
        if (impl_->stopped) {
            state->finish(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)));
            return TaskHandle(state);
        }
    }
    asio::co_spawn(state->strand, std::move(work),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state](std::exception_ptr error) { state->finish(error); }));
    return TaskHandle(state);
}

void Runtime::post_blocking(std::function<void()> work) {
    asio::post(impl_->blocking, std::move(work));
}

std::function<void(std::function<void()>)> Runtime::ordered_strand() {
    // A thread of its own rather than a strand on the blocking pool: the pool's threads take turns, so each
    // piece would start on a thread gone cold since it last ran, and would wait whenever blocking work holds
    // every one of them. One thread keeps the order by itself.
    auto thread = std::make_unique<asio::thread_pool>(1);
    asio::thread_pool::executor_type executor = thread->get_executor();
    std::lock_guard lock(impl_->stop_mutex);
    if (impl_->stopped) {
        thread->stop();
        thread->join();
    }
    impl_->strands.push_back(std::move(thread));
    return [executor](std::function<void()> work) { asio::post(executor, std::move(work)); };
}

}  // namespace brelin
