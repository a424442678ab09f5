#pragma once
// Reopening a saved app without the model: the library cache of a turn, the library, samples and the gallery
// all end here. The app becomes the task's app, its page and windows come on screen, the conversation is
// told what is shown, and "agent://done" ends the display.
//
// Called while the caller holds the task lock; the conversation passed in is the holder's. Store failures
// are ignored: nothing here fails.

#include <cstdint>
#include <optional>
#include <string>

#include "store/records.hpp"
#include "store/windows.hpp"

namespace brelin {

struct AppState;
struct Conversation;

// The note the turn's library cache gives: "Opened from your library. Type `/rebuild` to generate a fresh
// one."
extern const std::string_view kReopenedFromLibrary;

// Makes the saved app the task's app, records where it came from and shows it. When the task shows extra
// windows they stay ("keep") and the app's own windows are dropped; otherwise the app's windows are shown.
void show_reopened_app(AppState& state, std::uint64_t task, Conversation& conversation, CachedApp app,
                       const std::string& request, const std::string& note);

// What show_saved_app records in the conversation besides the page.
struct SavedAppStory {
    std::string request;                             // the person's words
    std::string stem;                                // the tool calls' ids follow "toolu_"
    std::string origin;                              // where the app came from, for the tool results
    std::string closing;                             // the assistant's closing words
    std::optional<std::int64_t> app = std::nullopt;  // the library id of the app shown, if it is one
};

// Registers the page and sends "agent://render" {"id", "title", "cached": true, "keep"}; unless `keep`, one
// "agent://split" for each of `windows`' extra windows; records the page and windows in the conversation;
// `windows` becomes the task's screen; "agent://done" {"text": note, "rendered": true, "cached": true}.
void show_saved_app(AppState& state, std::uint64_t task, Conversation& conversation, const std::string& title,
                    const std::string& html, Windows windows, bool keep, const SavedAppStory& story,
                    const std::string& note);

}  // namespace brelin
