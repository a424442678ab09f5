#pragma once
// Showing and saving the app of a turn: the render step of render_ui, a page found in the model's final
// answer, and saving the page shown in window 0 as a new app or a new version of the task's app, with its
// design system, its citations and the task's windows.
//
// Runs on the turn's task while it holds the task lock. The library calls run on the blocking pool while the
// turn waits (on a server library each is a request over the network). Saving never fails the turn: store
// failures are dropped or written as one "moxalt: " line.

#include <asio/awaitable.hpp>
#include <string>

#include "app/agent/turn_context.hpp"
#include "core/json.hpp"

namespace brelin {

// The render step of render_ui: shows the page in the target window, or in window 0 where it waits in
// `pending_render` to be saved after the round of tool calls.
ToolAnswer render_ui_tool(TurnContext& context, const Json& input);

// After a round of tool calls: saves the page the round left in `pending_render` (taking it), with the
// task's windows and the pending citations, unless the turn saves nothing.
asio::awaitable<void> save_pending_render(TurnContext& context);

// The saving half of save_pending_render for a page the caller took out of `pending_render` and counted
// itself: the page as the task's app (a new version of its current app, or a new app that becomes the
// current one), then the task's windows and the pending citations.
asio::awaitable<void> save_rendered_page(TurnContext& context, const PendingRender& page);

// Shows a page the model wrote into its final answer and saves it at once. False when it was not shown (a
// person who may not create apps and has no app, or a target window that cannot take it).
asio::awaitable<bool> show_and_save_app(TurnContext& context, std::string html);

// Stores the pending citations on the task's current app; they stay pending when that fails.
asio::awaitable<void> save_app_citations(TurnContext& context);

}  // namespace brelin
