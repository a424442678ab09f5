#pragma once
// Events from the back end to the host page. Fire-and-forget: without a desktop shell (tests without a
// display, before set-up) an event goes nowhere.
//
// Thread-safe.

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/json.hpp"

namespace brelin {

struct AppState;

// Sends an event with its payload to the host page, as it is.
using EmitEvent = std::function<void(std::string_view event, const OrderedJson& payload)>;

// Sends an event to the host page as it is (approval cards and their clearing).
void emit_page_event(AppState& state, std::string_view event, const OrderedJson& payload);

// emit_page_event over `state`, for code that takes an EmitEvent.
EmitEvent page_events(AppState& state);

// Sends an event of a task: puts the real values back in place of privacy placeholders (the privacy
// service's restore_in_event; it may touch the privacy file, but only when the payload holds a placeholder)
// and adds "task" to the payload before the page sees it.
void emit_task_event(AppState& state, std::uint64_t task, std::string_view event, OrderedJson payload);

}  // namespace brelin
