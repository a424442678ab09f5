#include "app/approval/cancel.hpp"

#include <optional>

#include "app/approval/approvals.hpp"
#include "app/events.hpp"
#include "app/state.hpp"

namespace brelin {

void cancel_task(AppState& state, std::uint64_t task) {
    std::shared_ptr<TaskState> entry = task_state(state, task);
    std::optional<TaskHandle> turn =
        entry->turn.with([](auto& slot) { return std::exchange(slot, std::nullopt); });
    if (turn) turn->cancel();
    clear_task_approvals(state, page_events(state), task);
    state.choices.withdraw_task(task);
    state.tool_reviews.withdraw_task(task);
    state.part_reviews.withdraw_task(task);
}

std::shared_ptr<TaskState> remove_task_state(AppState& state, std::uint64_t task) {
    return state.tasks.with([&](auto& tasks) {
        std::shared_ptr<TaskState> removed;
        if (auto found = tasks.find(task); found != tasks.end()) {
            removed = std::move(found->second);
            tasks.erase(found);
        }
        return removed;
    });
}

}  // namespace brelin
