#pragma once
// What the window commands and the reopening of saved apps use of the agent turns, the app frames and the
// page's events. The commands take it as an interface so that they build and are tested before those areas
// are wired into the program.
//
// Thread-safe. The functions that take a `Conversation` or a `Windows` of a task are called while the caller
// holds that task's lock; events sent under it reach the page in the order the changes were made.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "store/records.hpp"
#include "store/windows.hpp"

namespace brelin {

struct AppState;
struct Conversation;

class ScreenServices {
  public:
    virtual ~ScreenServices() = default;

    // App frames: stores a page for the task's frames under a new id; a copy of a registered page.
    virtual std::string register_widget_page(std::uint64_t task, std::string html) = 0;
    // The same for the page of extra window n (from 1): calls from its frame do not count as the app's.
    virtual std::string register_window_page(std::uint64_t task, std::uint32_t n, std::string html) {
        (void)n;
        return register_widget_page(task, std::move(html));
    }
    virtual std::optional<std::string> find_widget_page(std::string_view id) = 0;

    // Sends an event of the task to the page; "task" is added to the payload.
    virtual void emit_task_event(std::uint64_t task, std::string_view event, OrderedJson payload) = 0;

    // Opens or replaces window n through the screen model with the settings' column count and, when that
    // succeeds, sends "agent://split" for it (emit_split). True when a new window was opened.
    virtual std::expected<bool, std::string> place_app_window(AppState& state, std::uint64_t task,
                                                              Windows& windows, std::uint32_t n,
                                                              Window record, std::optional<Place> place);
    // Registers window n's page and sends "agent://split" with the layout, "index", "id" and "title".
    virtual void emit_split(std::uint64_t task, const Windows& windows, std::uint32_t n) = 0;
    // Stores the task's windows, shell windows left out, with its current app; a failure is only logged.
    virtual void save_windows(AppState& state, const Conversation& conversation) = 0;
    // Shows a library app as the task's app with its saved windows, records the reopening, ends with
    // "agent://done" carrying `note`. Cannot fail.
    virtual void show_reopened_app(AppState& state, std::uint64_t task, Conversation& conversation,
                                   CachedApp app, const std::string& request, const std::string& note) = 0;
    // Puts a library app into extra window n (1 or more), keeping the conversation and window 0.
    virtual std::expected<void, std::string> open_app_in_window(AppState& state, std::uint64_t task,
                                                                Conversation& conversation, CachedApp app,
                                                                std::uint32_t n, const std::string& request,
                                                                bool shell) = 0;
};

}  // namespace brelin
