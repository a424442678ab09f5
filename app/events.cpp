/*
 * Turns event payloads into JSON text and hands them to the desktop shell for the host page; plain
 * and task events both end in send, which drops them when there is no shell.
 */
#include "app/events.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "app/desktop_shell.hpp"
#include "app/state.hpp"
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
    // Holds state by reference, so the returned function must not outlive it.
    return [&state](std::string_view event, const OrderedJson& payload) {
        emit_page_event(state, event, payload);
    };
}

void emit_task_event(AppState& state, std::uint64_t task, std::string_view event, OrderedJson payload) {
    // The task number needs an object to go into, so any other payload is replaced by an empty
    // one.
    if (!payload.is_object()) payload = OrderedJson::object();
    if (std::shared_ptr<PrivacyService> privacy = privacy_service()) privacy->restore_in_event(payload);
    payload["task"] = task;
    send(state, event, to_json_text(payload));
}

}  // namespace brelin
