/*
 * Registers a numbered request, sends that number to the host page, then races the request's slot
 * against a timer; the winner decides between the snapshot and one fixed error text. The request
 * is added before the event goes out, so even an immediate answer finds it waiting.
 */
#include "app/pdf/snapshots.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/state/screen_services.hpp"
#include "app/state/state.hpp"

namespace brelin {

asio::awaitable<std::expected<AppSnapshot, std::string>> request_app_snapshot(
    AppState& state, std::uint64_t task, std::string_view tool, std::chrono::milliseconds limit) {
    const std::string none =
        "There is no app on screen, or it could not be taken. Show it with render_ui "
        "first, then call " +
        std::string(tool) + " in a later step.";
    PendingSnapshots& pending = state.snapshots;
    PendingSnapshots::Waiting request = pending.add();
    if (state.services.screen) {
        OrderedJson payload = OrderedJson::object();
        payload["id"] = request.id;
        state.services.screen->emit_task_event(task, "agent://snapshot", std::move(payload));
    }
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (request.slot->wait() || timer.async_wait(asio::use_awaitable));
    // Removed on either outcome, since a timed-out request would otherwise stay listed.
    pending.remove(request.id);
    if (outcome.index() == 0) {
        // An empty delivery falls through to the same error as a timeout.
        if (auto& snapshot = std::get<0>(outcome)) co_return std::move(*snapshot);
    }
    co_return std::unexpected(none);
}

}  // namespace brelin
