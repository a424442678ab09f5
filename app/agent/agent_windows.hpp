#pragma once
// The windows of the agent: putting a page into a task's extra window and announcing it, opening a saved app
// in a window, storing a task's windows with its app, and the model's split_ui and apps_open tools.
//
// Called on the turn's task (or a command's task) while it holds the task lock: the conversation and the
// windows passed in are the holder's. Events go out in the order the changes are made.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/agent/turn_context.hpp"
#include "core/json.hpp"
#include "store/records.hpp"
#include "store/windows.hpp"

namespace brelin {

struct AppState;
struct Conversation;

// Registers a page for the task's frames under a new id (the app frames' page store, reached through
// AppServices::screen), for window `window` (0: the app); none while app frames are not part of the build.
std::optional<std::string> register_task_page(AppState& state, std::uint64_t task, std::string html,
                                              std::uint32_t window = 0);

// Puts `record` into window n of `windows` with the settings' column count and announces it (emit_split);
// `app` is the library id of the app the window shows, if it is one. True when a new window was opened; the
// screen model's text on failure.
std::expected<bool, std::string> place_app_window(AppState& state, std::uint64_t task, Windows& windows,
                                                  std::uint32_t n, Window record, std::optional<Place> place,
                                                  std::optional<std::int64_t> app = std::nullopt);

// Registers window n's page (n from 1) and sends "agent://split" with the layout, "index", "id", "title" and
// "app" (the library id of the app the window shows, or null), by which app frames key an app's storage.
void emit_split(AppState& state, std::uint64_t task, const Windows& windows, std::uint32_t n,
                std::optional<std::int64_t> app = std::nullopt);

// The "app" member of render and split events: the library id shown, or null.
OrderedJson app_member(const std::optional<std::int64_t>& app);

// Stores the task's windows with its current app, shell windows left out; nothing without a current app. A
// failing store is one "moxalt: " line.
void save_windows(AppState& state, const Conversation& conversation);
// The same for an app's windows given apart (blocking: a call on the library).
void save_app_windows(AppState& state, std::int64_t app_id, Windows windows);
// save_windows on the blocking pool while the caller waits, for a turn's coroutine.
asio::awaitable<void> save_task_windows(AppState& state, const Conversation& conversation);

// The model's split_ui: opens, fills, moves, sizes and closes extra windows. Changes are made on a copy of
// the screen that replaces it only when every step succeeded.
ToolAnswer split_windows_tool(TurnContext& context, const Json& input);

// The model's apps_open: a library app in window 0 (it becomes the task's app) or in an extra window.
ToolAnswer apps_tool(TurnContext& context, const Json& input);

// Opens a saved app in extra window n. Unless `quiet`, links the request, saves the windows, tells the
// conversation what is on screen; a quiet window is a shell window, never saved. Ends with "agent://done".
std::expected<void, std::string> open_app_in_window(AppState& state, std::uint64_t task,
                                                    Conversation& conversation, CachedApp app,
                                                    std::uint32_t n, const std::string& request, bool quiet);

}  // namespace brelin
