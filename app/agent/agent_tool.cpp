/*
 * Routes a model's tool call by its exact name to one function and returns that function's answer.
 * Names without a branch fall through to system_operation_tool, so a new tool needs its own line
 * above that fallback. Page reads are answered here too, from the turn's pending render, the saved
 * app or the conversation's windows.
 */
#include "app/agent/agent_tool.hpp"

#include <nlohmann/json.hpp>

#include "app/agent/agent_windows.hpp"
#include "app/agent/show_app.hpp"
#include "app/state/state.hpp"
#include "core/screen.hpp"
#include "store/store.hpp"

namespace brelin {

const std::string_view kInvalidJsonInput =
    "INVALID_JSON: the tool input was not valid JSON (it may have been cut off). Call the tool again with "
    "the "
    "complete input.";

ToolAnswer not_available_yet(std::string_view tool) {
    return ToolAnswer::error(std::string(tool) + " is not available in this build yet.");
}

// The name and input are taken by value so that the coroutine's frame owns them: the awaited tools
// take references to them and may use these across their waits. The context stays the caller's and
// must outlive the await.
asio::awaitable<ToolAnswer> run_agent_tool(TurnContext& context, std::string name, Json input) {
    if (input.is_object() && input.contains("__invalid_json"))
        co_return ToolAnswer::error(std::string(kInvalidJsonInput));
    if (name == "split_ui") co_return split_windows_tool(context, input);
    if (name == "render_ui") co_return render_ui_tool(context, input);
    if (name == "apps_open") co_return apps_tool(context, input);
    if (name == "export_pdf" || name == "export_png") co_return co_await export_tool(context, name, input);
    if (name == "read_window") co_return read_window_tool(context, input);
    if (name == "create_theme") co_return co_await create_theme_tool(context, input);
    if (name == "get_design_system") co_return get_design_system_tool(context, input);
    if (name == "create_design_system") co_return create_design_system_tool(context, input);
    co_return co_await system_operation_tool(context, name, input);
}

ToolAnswer read_window_tool(TurnContext& context, const Json& input) {
    // An invalid window number skips the library branch, since an expected that holds an error
    // does not equal 0, and is left to window_page_arg. A missing number counts as 1 and skips it
    // too.
    std::optional<TitledPage> app_page;
    if (context.pending_render) {
        app_page = TitledPage{context.pending_render->title, context.pending_render->html};
    } else if (context.conversation.current_app && window_number_arg(input, 1) == 0u) {
        // Only window 0 reads the library: the saved page is what the app shows when nothing new was
        // rendered.
        if (auto app = context.state.store->get(context.conversation.current_app->id))
            app_page = TitledPage{std::move(app->title), std::move(app->html)};
    }
    auto page = window_page_arg(context.conversation.windows, input, app_page);
    if (!page) return ToolAnswer::error(page.error());
    return ToolAnswer::ok(std::move(*page));
}

}  // namespace brelin
