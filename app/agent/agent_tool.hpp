#pragma once
// The agent-side tools: the model's tool calls that the turn does not answer itself. Pages (render_ui,
// read_window), windows (split_ui, apps_open), looks (create_theme, get_design_system, create_design_system)
// and exports (export_pdf, export_png); every other name is a system operation or a connector's tool.
//
// Runs on the turn's task while it holds the task lock; may wait for the host page, an approval, a hidden
// window or blocking work, and is dropped at that wait when the turn is cancelled.

#include <asio/awaitable.hpp>
#include <string>

#include "app/agent/turn_context.hpp"
#include "app/tools/sysop/sysop.hpp"
#include "core/json.hpp"

namespace brelin {

// "INVALID_JSON: the tool input was not valid JSON (it may have been cut off). Call the tool again with the
// complete input."
extern const std::string_view kInvalidJsonInput;

// Runs one tool call; every failure is an answer with the error mark.
asio::awaitable<ToolAnswer> run_agent_tool(TurnContext& context, std::string name, Json input);

// The person's approval of an operation the model asks for, the time they took added to the turn's `wait_ms`.
asio::awaitable<bool> model_approval(TurnContext& context, const SysOp& op);

// Every other name: a system operation or a connector's tool, parsed, guarded, approved, run and shaped.
asio::awaitable<ToolAnswer> system_operation_tool(TurnContext& context, const std::string& name,
                                                  const Json& input);
// A result as the model gets it: its JSON text cut at 100,000 bytes with a note, a Base64 "body" (with an
// "encoding") never cut.
std::string cut_for_model(const Json& result);

// The tools of pages, looks and exports, for run_agent_tool.
ToolAnswer read_window_tool(TurnContext& context, const Json& input);
asio::awaitable<ToolAnswer> create_theme_tool(TurnContext& context, const Json& input);
ToolAnswer get_design_system_tool(TurnContext& context, const Json& input);
ToolAnswer create_design_system_tool(TurnContext& context, const Json& input);
// export_pdf and export_png.
asio::awaitable<ToolAnswer> export_tool(TurnContext& context, const std::string& name, const Json& input);

// The PNG export's picture: its CSS size and scale from the snapshot's size and the input's "scale".
struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 2;
    bool operator==(const PictureSize&) const = default;
};
PictureSize png_picture_size(double snapshot_width, double snapshot_height, const Json& input);

}  // namespace brelin
