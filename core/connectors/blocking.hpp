#pragma once
// The pool for blocking work as the built-in connectors reach it (their SQLite files): the shell installs
// the runtime's pool at start; without one (tests that run tasks in place) the work runs where it is awaited.
//
// Thread-safe.

#include <asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <variant>

#include "core/async/answer_slot.hpp"

namespace brelin {

using BlockingPoster = std::function<void(std::function<void()>)>;

// Installs the poster the connectors' blocking work goes through (empty: run in place).
void install_connector_blocking(BlockingPoster poster);
BlockingPoster connector_blocking();

// Runs `work` on the installed pool and resumes with its result; a cancelled waiter stops waiting at once
// while the work runs to its end.
template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_connector_blocking(Fn work) {
    using Result = std::invoke_result_t<Fn&>;
    BlockingPoster poster = connector_blocking();
    if (!poster) co_return work();
    using Outcome = std::variant<Result, std::exception_ptr>;
    auto slot = std::make_shared<AnswerSlot<Outcome>>();
    poster([slot, work = std::move(work)]() mutable {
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
