#pragma once
// Showing and saving the app of a turn: the render step of render_ui, a page found in the model's final
// answer, and saving the page shown in window 0 as a new app or a new version of the task's app, with its
// design system, its citations and the task's windows.
//
// Runs on the turn's task while it holds the task lock. Saving never fails the turn: store failures are
// dropped or written as one "moxalt: " line.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/agent/turn_context.hpp"
#include "core/json.hpp"
#include "core/llm/provider.hpp"

namespace brelin {

struct AppState;
struct Conversation;
struct CurrentApp;

// The render step of render_ui: shows the page in the target window, or in window 0 where it waits in
// `pending_render` to be saved after the round of tool calls.
ToolAnswer render_ui_tool(TurnContext& context, const Json& input);

// After a round of tool calls: saves the page the round left in `pending_render` (taking it), with the
// task's windows and the pending citations, unless the turn saves nothing.
void save_pending_render(TurnContext& context);

// The saving half of save_pending_render for a page the caller took out of `pending_render` and counted
// itself: the page as the task's app, then the task's windows and the pending citations.
void save_rendered_page(TurnContext& context, const PendingRender& page);

// Shows a page the model wrote into its final answer and saves it at once. False when it was not shown (a
// person who may not create apps and has no app, or a target window that cannot take it).
bool show_and_save_app(TurnContext& context, std::string html);

// Saves a page as the task's app: a new version of its current app, or a new app (then the current one).
void save_turn_app(AppState& state, const llm::ModelConnection& model, Conversation& conversation,
                   std::string_view title, const std::string& html);

// The new-app step of save_turn_app: a new app whose request continues the current app's ("old → new").
std::expected<CurrentApp, std::string> insert_turn_app(AppState& state, const llm::ModelConnection& model,
                                                       Conversation& conversation, const std::string& request,
                                                       const std::string& title, const std::string& html);

// Records the design system chosen for new apps on the app (only a built-in or public one by name).
void record_design_system(AppState& state, std::int64_t app_id);

// Stores the pending citations on the task's current app; they stay pending when that fails.
void save_app_citations(TurnContext& context);

}  // namespace brelin
