#pragma once
// The calls of app frames. Every call names the page its frame was made for (the relay adds it, never the
// app), and the page must be registered for the calling task: that is the whole identity of an app frame.
// `widget_agent_call` runs a system operation or a connector's tool for the page under the person's
// approval (the page holds its own grants), opens a library app in an extra window, and remembers which
// pictures the task's app has shown (`record_shown`, in the process-wide `shown_cache` and the library's
// "app-shown:<id>" records). `ask_for_app` is an app's one-shot question to the model.
//
// Thread-safe. Runs on the asynchronous runtime; Store work goes to the blocking pool. The task lock is only
// ever tried, never waited for. The shown cache has one mutex, held for map steps only, never across a Store
// call; one app's record writes are serialised, in order, by its entry's async lock.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/pages/widget_pages.hpp"
#include "core/json.hpp"
#include "core/publishing/shown.hpp"

namespace brelin {

struct AppState;

// "Unknown widget frame."
extern const std::string_view kUnknownFrame;

// Where the page stands when it is registered with `task` as owner; else kUnknownFrame.
std::expected<PageOwner, std::string> frame_page(AppState& state, std::uint64_t task, std::string_view page);

// One call of an app frame or desktop widget (`page`) of `task`: the operation's JSON answer or the error
// text the app receives. create_presentation, database_exists, convert_datafile_to_db and open_url are the
// model's alone and answer "Unknown tool `…`.".
asio::awaitable<std::expected<Json, std::string>> widget_agent_call(AppState& state, std::uint64_t task,
                                                                    std::string page, std::string method,
                                                                    Json args);

// What a call showed: a picture read from the stored files ("vfile_read"), a shared folder ("folder_read")
// or the web ("http_request"), from the call's arguments and result; none for anything else.
std::optional<publish::Shown> shown_entry(std::string_view method, const Json& args, const Json& result);

// Files the entry under the task's current app, for the page version the library holds now (read at most
// once per 5 s per app). Skips silently when the task lock is taken, no app is open or the library fails.
asio::awaitable<void> record_shown(AppState& state, std::uint64_t task, publish::Shown entry);

// The entries of the state's shown cache (tests and benchmarks); dropping them all loses nothing.
std::size_t shown_cache_size(AppState& state);
void clear_shown_cache(AppState& state);
// Moves every entry's last check back by `by`, as if that much time had passed (tests).
void age_shown_cache(AppState& state, std::chrono::steady_clock::duration by);

// An app's one question to the model, answered as text: `system` and `language` make the system text,
// personal data is masked on the way out and put back in the answer when privacy applies.
asio::awaitable<std::expected<std::string, std::string>> ask_for_app(AppState& state, std::uint64_t task,
                                                                     std::string prompt,
                                                                     std::optional<std::string> system,
                                                                     std::string language);

}  // namespace brelin
