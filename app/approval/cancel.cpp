/*
 * Ends tasks while their turns may still be running. Cancelling aborts the turn first and only
 * then settles approvals, choices and reviews. The page reset does this for each task below
 * kWidgetTaskBase, then removes its state and keeps the conversation if the lock is free.
 */
#include "app/approval/cancel.hpp"

#include <optional>
#include <vector>

#include "app/approval/approvals.hpp"
#include "app/desktop/events.hpp"
#include "app/state/state.hpp"

namespace brelin {

void cancel_task(AppState& state, std::uint64_t task) {
    std::shared_ptr<TaskState> entry = task_state(state, task);
    // The handle is moved out under the lock and cancelled outside it; a second cancel finds
    // nullopt and skips the turn.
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
            // Moved out before the erase, so the map's lock is never held while the state is
            // destroyed.
            removed = std::move(found->second);
            tasks.erase(found);
        }
        return removed;
    });
}

std::map<std::uint64_t, Conversation> forget_host_page_tasks(AppState& state) {
    // The numbers are collected first because the loop below locks and erases from the same map.
    std::vector<std::uint64_t> numbers;
    state.tasks.with([&](auto& tasks) {
        for (const auto& [task, entry] : tasks)
            if (task < kWidgetTaskBase) numbers.push_back(task);
    });
    std::map<std::uint64_t, Conversation> conversations;
    for (std::uint64_t task : numbers) {
        cancel_task(state, task);
        // A turn still winding down holds its conversation: that one is not kept.
        if (std::shared_ptr<TaskState> removed = remove_task_state(state, task))
            if (std::optional<AsyncMutex::Lock> held = removed->task_lock.try_lock())
                conversations.emplace(task, std::move(removed->conversation(*held)));
        if (state.services.forget_widget_pages) state.services.forget_widget_pages(task);
        forget_task_approval(state, task);
        if (state.services.release_task_midi_clients) state.services.release_task_midi_clients(task);
    }
    return conversations;
}

}  // namespace brelin
