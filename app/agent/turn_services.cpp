#include "app/agent/turn_services.hpp"

#include "app/agent/agent_windows.hpp"
#include "app/agent/grant_tool.hpp"
#include "app/agent/model_calls.hpp"
#include "app/agent/show_app.hpp"
#include "app/library/looks.hpp"
#include "app/state/agent_services.hpp"
#include "app/state/services.hpp"
#include "core/prompts/prompt_choice.hpp"

namespace brelin {
namespace {

// The agent's tools (render_ui, the window and page tools, showing and saving the app) over the loop's
// context: each call lends the tools their own view of the turn and takes back what they leave for the
// loop (the page waiting to be saved, citations, grants, the OpenUI program worked out). What is lent is
// moved, so a page of a megabyte is not copied per call.
class AgentTools final : public TurnTools {
  public:
    asio::awaitable<ToolAnswer> run_grant_tool(TurnLoopContext& loop, const llm::ToolCall& call) override {
        TurnContext context = lend(loop);
        ToolAnswer answer = co_await brelin::run_grant_tool(context, call.name, call.input);
        take_back(loop, context);
        co_return answer;
    }
    asio::awaitable<bool> show_and_save_app(TurnLoopContext& loop, const std::string& html) override {
        TurnContext context = lend(loop);
        const bool shown = co_await brelin::show_and_save_app(context, html);
        take_back(loop, context);
        co_return shown;
    }
    // The loop took the page out of `pending_render` and counted it; only the saving is left.
    asio::awaitable<void> save_turn_app(TurnLoopContext& loop, const PendingRender& page) override {
        TurnContext context = lend(loop);
        co_await save_rendered_page(context, page);
        take_back(loop, context);
    }
    asio::awaitable<void> save_windows(TurnLoopContext& loop) override {
        co_await save_task_windows(loop.state, loop.conversation);
    }

  private:
    static TurnContext lend(TurnLoopContext& loop) {
        TurnContext context{.state = loop.state,
                            .task = loop.task_number,
                            .conversation = loop.conversation,
                            .record = loop.record,
                            .model = loop.connection};
        if (loop.target_window != 0) context.target_window = loop.target_window;
        context.no_save = loop.no_save;
        context.pending_render = std::move(loop.pending_render);
        context.pending_citations = std::move(loop.pending_citations);
        context.grants = std::move(loop.grants);
        context.request_text = loop.request;
        context.language = loop.language;
        context.openui_program = std::move(loop.openui_program);
        context.privacy_applies = loop.privacy_for_model;
        return context;
    }
    static void take_back(TurnLoopContext& loop, TurnContext& context) {
        loop.pending_render = std::move(context.pending_render);
        loop.pending_citations = std::move(context.pending_citations);
        loop.grants = std::move(context.grants);
        loop.openui_program = std::move(context.openui_program);
    }
};

// The prompt composition's reading of OpenUI programs.
class ComposedOpenUiRules final : public OpenUiRules {
  public:
    std::optional<std::string> on_screen(std::span<const llm::ChatMessage> messages) override {
        return prompts::openui_on_screen(messages);
    }
    std::expected<std::string, std::string> patch_check(std::string_view code, bool patch,
                                                        const std::optional<std::string>& program) override {
        return prompts::openui_patch_check(code, patch, program);
    }
};

}  // namespace

std::shared_ptr<TurnTools> turn_tools(const AppServices& services) {
    return services.turn_tools ? services.turn_tools : agent_turn_tools();
}

std::shared_ptr<TurnPrompts> turn_prompts(const AppServices& services) {
    return services.turn_prompts ? services.turn_prompts : composed_turn_prompts();
}

std::shared_ptr<TurnTools> agent_turn_tools() {
    return std::make_shared<AgentTools>();
}

void install_turn_services(AppServices& services) {
    services.model_calls = provider_model_calls();
    if (!services.agent) services.agent = std::make_shared<AgentServices>();
    if (!services.agent->openui) services.agent->openui = std::make_shared<ComposedOpenUiRules>();
    if (!services.agent->looks) services.agent->looks = make_looks();
    services.turn_tools = agent_turn_tools();
    services.turn_prompts = composed_turn_prompts();
}

}  // namespace brelin
