#include "app/pdf/snapshots.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/state/screen_services.hpp"
#include "app/state/state.hpp"

namespace brelin {

PendingSnapshots& pending_snapshots() {
    static PendingSnapshots pending;
    return pending;
}

PendingSnapshots::Waiting PendingSnapshots::add() {
    Waiting entry{last_id_.with([](std::uint64_t& last) { return ++last; }),
                  std::make_shared<AnswerSlot<AppSnapshot>>()};
    waiting_.with([&](auto& list) { list.push_back(entry); });
    return entry;
}

void PendingSnapshots::remove(std::uint64_t id) {
    waiting_.with([id](auto& list) { std::erase_if(list, [id](const Waiting& w) { return w.id == id; }); });
}

bool PendingSnapshots::deliver(std::uint64_t id, std::optional<AppSnapshot> snapshot) {
    std::shared_ptr<AnswerSlot<AppSnapshot>> slot;
    waiting_.with([&](auto& list) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].id != id) continue;
            slot = std::move(list[i].slot);
            // The last entry takes its place.
            list[i] = std::move(list.back());
            list.pop_back();
            return;
        }
    });
    if (!slot) return false;
    if (snapshot) {
        slot->answer(std::move(*snapshot));
    } else {
        slot->close();
    }
    return true;
}

std::size_t PendingSnapshots::size() {
    return waiting_.with([](auto& list) { return list.size(); });
}

asio::awaitable<std::expected<AppSnapshot, std::string>> request_app_snapshot(
    AppState& state, std::uint64_t task, std::string_view tool, std::chrono::milliseconds limit) {
    const std::string none =
        "There is no app on screen, or it could not be taken. Show it with render_ui "
        "first, then call " +
        std::string(tool) + " in a later step.";
    PendingSnapshots& pending = pending_snapshots();
    PendingSnapshots::Waiting request = pending.add();
    if (state.services.screen) {
        OrderedJson payload = OrderedJson::object();
        payload["id"] = request.id;
        state.services.screen->emit_task_event(task, "agent://snapshot", std::move(payload));
    }
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (request.slot->wait() || timer.async_wait(asio::use_awaitable));
    pending.remove(request.id);
    if (outcome.index() == 0) {
        if (auto& snapshot = std::get<0>(outcome)) co_return std::move(*snapshot);
    }
    co_return std::unexpected(none);
}

}  // namespace brelin
