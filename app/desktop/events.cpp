/*
 * Passes events to the page through the desktop shell. Page events go straight out, while task
 * events first get their task number and, where needed, their real values. The count in waiting_
 * decides whether a task event may leave at once or must line up on the strand.
 */
#include "app/desktop/events.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "app/desktop/desktop_shell.hpp"
#include "app/state/state.hpp"
#include "core/privacy/page_reveal.hpp"
#include "core/privacy/privacy.hpp"

namespace brelin {
namespace {

constexpr std::string_view kHostPage = "main";

void send(AppState& state, std::string_view event, std::string payload_json) {
    const std::shared_ptr<DesktopShell>& desktop = state.services.desktop;
    if (!desktop) return;
    desktop->emit(std::string(kHostPage), std::string(event), std::move(payload_json));
}

}  // namespace

void emit_page_event(AppState& state, std::string_view event, const OrderedJson& payload) {
    send(state, event, to_json_text(payload));
}

EmitEvent page_events(AppState& state) {
    // Holds the state by reference, so the returned function must not outlive it.
    return [&state](std::string_view event, const OrderedJson& payload) {
        emit_page_event(state, event, payload);
    };
}

void emit_task_event(AppState& state, std::uint64_t task, std::string_view event, OrderedJson payload) {
    // Only an object can take the "task" key: a payload of 5 for task 7 becomes {"task":7}.
    if (!payload.is_object()) payload = OrderedJson::object();
    payload["task"] = task;
    std::string text = to_json_text(payload);
    std::shared_ptr<PrivacyService> privacy = holds_placeholder(text) ? state.services.privacy : nullptr;
    const std::shared_ptr<TaskEventQueue> queue = state.services.task_events;
    if (!queue) {
        if (privacy) {
            privacy->restore_in_event(payload);
            text = to_json_text(payload);
        }
        send(state, event, std::move(text));
        return;
    }
    // Nothing to restore and nothing waiting: out at once. While anything waits, in line behind it.
    if (!privacy && queue->waiting_.load(std::memory_order_acquire) == 0) {
        send(state, event, std::move(text));
        return;
    }
    // Counted before posting, so that the sender's next event already sees this one and lines up
    // behind it.
    queue->waiting_.fetch_add(1, std::memory_order_acq_rel);
    queue->post_([&state, queue, privacy = std::move(privacy), event = std::string(event),
                  payload = std::move(payload), text = std::move(text)]() mutable {
        if (privacy) {
            privacy->restore_in_event(payload);
            text = to_json_text(payload);
        }
        send(state, event, std::move(text));
        // Lowered only after sending; any earlier, a new event could read 0 and overtake this one.
        queue->waiting_.fetch_sub(1, std::memory_order_acq_rel);
    });
}

}  // namespace brelin
