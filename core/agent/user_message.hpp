#pragma once
// What the turn and the screen put into a task's model conversation: the person's message with its pictures
// (each with a note naming it), and an app that came to the screen without the model, written as if the model
// had rendered it so that the next call can change it like any app it made.
//
// Plain functions over the caller's messages; the caller holds whatever guards them.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/llm/conversation.hpp"

namespace brelin {

// A picture attached to a request, already scaled by the page.
struct ImageAttachment {
    std::string media_type;  // "image/jpeg", "image/png", "image/gif" or "image/webp"
    std::string data;        // Base64, no "data:" prefix
    std::optional<std::string> name;
    std::optional<std::string> stored;  // the stored file it came from
};

namespace agent {

// The pictures, each after its note when it has a name, then the text; joined to the last message when
// that is the person's, else a new message of the person.
void user_message_parts(std::vector<llm::ChatMessage>& messages, std::string text,
                        std::span<const ImageAttachment> pictures = {});

// An app shown without the model and its extra windows (numbered from 1, in order).
struct ShownApp {
    std::string request;      // the person's words
    std::string id_stem;      // the call ids are "toolu_" + stem (+ "_split_" + n)
    std::string origin;       // where it came from, shown in parentheses in the results
    std::string closing;      // the assistant's closing text
    std::string title;
    std::string html;
    struct Window {
        std::string title;
        std::string html;
    };
    std::vector<Window> windows;
};

// Adds four messages: the request, the render calls (render_openui for an OpenUI page, else render_ui; then
// split_ui per window), their results, and the closing text.
void render_payload(std::vector<llm::ChatMessage>& messages, const ShownApp& app);

}  // namespace agent
}  // namespace brelin
