#pragma once
// Records in a task's conversation what the person did outside a turn, so that the model's next turn knows:
// a note as a user message, and the exchange in which an app was shown without the model. Called while the
// task lock is held.

#include <string>
#include <vector>

#include "store/windows.hpp"

namespace brelin {

struct Conversation;

// Adds a user message with the text.
void user_message_parts(Conversation& conversation, std::string text);

struct ShowExchange {
    std::string words;    // the user's words: "Open “<title>”"
    std::string call_id;  // the id after "toolu_"
    std::string reason;   // why the app is on screen
    std::string result;   // "Showed the app."
    std::string title;
    std::string html;
    // Extra windows shown with the app, from window 1 on, each recorded as a split_ui call.
    std::vector<Window> windows = {};
    // The assistant's closing words; none when empty.
    std::string closing = {};
};

// The user's words, a render_ui call with the app's title and page (and a split_ui call for each extra
// window), their results ("<result> The interface is now on screen (<reason>).", "Window <n> is on screen
// beside it (<reason>).") and the closing words.
void render_payload(Conversation& conversation, const ShowExchange& exchange);

}  // namespace brelin
