#pragma once
// A cancellable task of the runtime: a coroutine started on its own strand with a cancellation signal bound
// to it. cancel() aborts the work at its next wait (the awaited operation fails with operation_aborted, or
// the next co_await throws it), the coroutine unwinds, and its RAII clean-up runs as usual.
//
// Letting go of the last TaskHandle does not stop the task: it runs on, detached.
//
// Thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace brelin {

enum class TaskOutcome {
    running,
    completed,  // the coroutine returned
    cancelled,  // it ended by a cancellation
    failed,     // it ended by another exception
};

class TaskHandle {
  public:
    struct State;
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Asks the task to stop at its next wait. Does nothing once it has ended.
    void cancel() const;
    bool cancel_requested() const;
    bool finished() const;
    TaskOutcome outcome() const;
    // The exception text of a failed task.
    std::string failure() const;

    // Blocks the calling thread until the task has ended (never from a thread of the runtime).
    void wait() const;
    // False when the time ran out first.
    bool wait_for(std::chrono::milliseconds timeout) const;

    const std::shared_ptr<State>& state() const { return state_; }

  private:
    std::shared_ptr<State> state_;
};

}  // namespace brelin
