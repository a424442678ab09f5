#pragma once
// The asynchronous runtime: one Asio io_context run by a few threads for the command tasks, turns and other
// coroutines, and a separate pool for blocking work (SQLite on a server library, file dialogs, document
// extraction, blocking HTTP), so blocking calls never hold up the coroutines; each ordered strand has a
// thread of its own.
//
// Thread-safe. Destroying the runtime stops both pools and joins their threads; coroutines still suspended
// then are destroyed, which runs their RAII clean-up.

#include <asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <variant>

#include "core/async/answer_slot.hpp"
#include "core/async/task.hpp"

namespace asio {
class io_context;
}

namespace brelin {

struct RuntimeOptions {
    // 0: one per logical processor, at least 2 and at most 8.
    unsigned io_threads = 0;
    // 0: one per logical processor, at least 4.
    unsigned blocking_threads = 0;
};

class Runtime {
  public:
    static std::unique_ptr<Runtime> start(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io();
    asio::any_io_executor executor();

    // Starts `work` on a strand of its own. `on_end`, when given, is called once on a runtime thread when the
    // task has ended (before the handle reports the end); without it a failure is written to the background
    // log.
    TaskHandle spawn(asio::awaitable<void> work, std::function<void(TaskOutcome)> on_end = {});

    // Runs `work` on the blocking pool, now or later.
    void post_blocking(std::function<void()> work);

    // A new ordered strand, run by a thread of its own: the work posted through the poster runs in the order
    // posted, one piece at a time, never on the caller's thread, and never waits for the blocking pool. The
    // poster may be called from any thread. Stopping the runtime drops the work not yet started.
    std::function<void(std::function<void()>)> ordered_strand();

    // Runs `work` on the blocking pool and resumes the awaiting coroutine with its result (or its exception).
    // A cancelled waiter stops waiting at once; the work itself runs to its end and its result is dropped.
    template <typename Fn>
    asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn work);

    // Stops both pools and joins their threads (also done by the destructor).
    void stop();

  private:
    struct Impl;
    explicit Runtime(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> Runtime::run_blocking(Fn work) {
    using Result = std::invoke_result_t<Fn&>;
    static_assert(!std::is_void_v<Result>, "return a value (std::expected<void, std::string> for instance)");
    using Outcome = std::variant<Result, std::exception_ptr>;
    auto slot = std::make_shared<AnswerSlot<Outcome>>();
    post_blocking([slot, work = std::move(work)]() mutable {
        try {
            slot->answer(Outcome(std::in_place_index<0>, work()));
        } catch (...) {
            slot->answer(Outcome(std::in_place_index<1>, std::current_exception()));
        }
    });
    std::optional<Outcome> outcome = co_await slot->wait();
    if (outcome->index() == 1) std::rethrow_exception(std::get<1>(*outcome));
    co_return std::move(std::get<0>(*outcome));
}

}  // namespace brelin
