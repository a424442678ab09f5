#pragma once
// The state of one turn that the turn loop lends to the tool code: where the turn puts its app, whether it
// saves, the page waiting to be saved after the round of tool calls, the citations waiting for an app, and
// what the tools know of the OpenUI program on screen.
//
// Belongs to the turn's task: the turn holds the task lock while the context lives, so the conversation it
// borrows is the turn's alone, and one tool call at a time uses the context.

#include <cstdint>
#include <optional>
#include <string>

#include "core/grants/tool_answer.hpp"
#include "core/grants/tool_grants.hpp"
#include "core/llm/provider.hpp"

namespace brelin {

struct AppState;
struct Conversation;
class TurnRecorder;

// A page shown in window 0 by render_ui, waiting to be saved when its round of tool calls is over.
struct PendingRender {
    std::string title;
    std::string html;
};

// The OpenUI program on screen as the turn's tools see it: not worked out (none outside), no program (an
// inner none), or the program's text.
using OpenUiProgram = std::optional<std::optional<std::string>>;

struct TurnContext {
    AppState& state;
    std::uint64_t task = 0;
    // The task's conversation, borrowed from the turn that holds the task lock.
    Conversation& conversation;
    TurnRecorder& record;
    // The resolved model: its provider labels saved apps, its end point decides privacy.
    llm::ModelConnection model;
    // The window the request came from (1 or more); none: window 0, the app itself.
    std::optional<std::uint32_t> target_window;
    // A quiet window turn: pages are shown, nothing is saved to the library.
    bool no_save = false;
    std::optional<PendingRender> pending_render;
    // The citations set_citations keeps until an app is there to store them on (JSON text).
    std::optional<std::string> pending_citations;
    // The tools held back from the model and what request_tools and find_tools granted.
    grants::ToolGrants grants;
    // The request the turn answers and the page's language code that came with it.
    std::string request_text;
    std::string language;
    // Not worked out when the turn starts and again at the start of each round of tool calls.
    OpenUiProgram openui_program;
    // Texts for the turn's model are masked.
    bool privacy_applies = false;
};

// "<tool> is not available in this build yet." as an error answer.
ToolAnswer not_available_yet(std::string_view tool);

}  // namespace brelin
