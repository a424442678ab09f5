#pragma once
// Events from the back end to the host page. Fire-and-forget: without a desktop shell (tests without a
// display, before set-up) an event goes nowhere.
//
// Thread-safe.

#include <atomic>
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
// service's restore_in_event) and adds "task" to the payload before the page sees it. Task events leave in
// the order they were sent. One that holds a placeholder may need the privacy file and the vault, so with a
// queue (`AppServices::task_events`) it is restored on the queue's strand, never on the sender's thread
// (which may be the main thread); later events wait behind it. Without a queue all happens on the sender's
// thread.
void emit_task_event(AppState& state, std::uint64_t task, std::string_view event, OrderedJson payload);

// The ordered queue of task events: an ordered strand of the runtime (a thread of its own) and the count of
// events waiting on it. An event without a placeholder goes out at once when none waits, without any lock.
class TaskEventQueue {
  public:
    using Post = std::function<void(std::function<void()>)>;
    explicit TaskEventQueue(Post post) : post_(std::move(post)) {}

  private:
    friend void emit_task_event(AppState&, std::uint64_t, std::string_view, OrderedJson);
    Post post_;
    std::atomic<std::size_t> waiting_{0};
};

}  // namespace brelin
