#pragma once
// The window commands of a task's screen (add, cancel the room, close, empty, move, swap, resize, take an
// app from a set-aside task, set an app aside) and the reopening of saved apps (`open_from_cache` and the
// steps every command that opens a library app shares). Their registrars are in app/commands/registrars.hpp.
//
// The window commands run in place, in order, and never wait: each only tries the task lock and answers
// "Still working on this screen; try again in a moment." while it is held. Events are sent under the lock.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/commands/registry.hpp"
#include "app/state/screen_services.hpp"
#include "core/async/async_mutex.hpp"
#include "store/records.hpp"

namespace brelin {

struct AppServices;

// "Still working on this screen; try again in a moment."
extern const std::string_view kScreenBusy;

// The answer of every command that opens a library app as a fresh conversation: {title, prompt, path}.
struct OpenedApp {
    std::string title;
    std::string prompt;
    std::string path;
};
OrderedJson opened_app_json(const std::optional<OpenedApp>& opened);

// The first request of a stored request chain (the text before the first " → ").
std::string request_head(std::string_view chain);

// A library app as it is reopened: the app with its saved windows and the first request of its chain (empty
// when the library has none). "That app is no longer in the library." for a missing or deleted app, else the
// Store's text. Calls the Store: run it on the pool for blocking work, before taking any task lock.
struct SavedApp {
    CachedApp app;
    std::string request;
};
std::expected<SavedApp, std::string> fetch_saved_app(AppState& state, std::int64_t id);

// Waits for the task lock, gives the task a new id and the conversation of a new task (screen reset included)
// and answers the held lock, under which the caller goes on.
asio::awaitable<AsyncMutex::Lock> start_fresh_conversation(AppState& state, std::uint64_t task);

// Shows a library app in the task as a fresh conversation whose only request is `request`, its saved windows
// around it, ending with "agent://done" carrying `note`.
asio::awaitable<void> reopen_in_fresh_conversation(ScreenServices& services, AppState& state,
                                                   std::uint64_t task, CachedApp app, std::string request,
                                                   std::string note);

// Puts the live library app `app_id` on screen in the task as a fresh conversation ending with `note`, then
// calls `done` with its title and first request once the page has been sent the app; with the error of
// `fetch_saved_app` when it cannot be fetched (nothing shown then), or a failure text when showing failed.
// Calls the Store where it is called (a task's body, on the pool for blocking work); the showing runs on the
// runtime, or where it is called when there is none.
void reopen_app_by_id(AppServices& services, AppState& state, std::uint64_t task, std::int64_t app_id,
                      std::string note, std::function<void(std::expected<OpenedApp, std::string>)> done);

// Loads a library app into the task: into extra window `window` (1 or more) when the screen has it, keeping
// the conversation; else as a fresh conversation, keeping the screen's windows as shell windows when `window`
// is 0 and the screen has extra windows. Only the window route can fail.
asio::awaitable<std::expected<void, std::string>> reopen_saved_app(ScreenServices& services, AppState& state,
                                                                   std::uint64_t task, CachedApp app,
                                                                   std::string request, std::string note,
                                                                   std::optional<std::uint64_t> window);

}  // namespace brelin
