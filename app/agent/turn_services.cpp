#include "app/agent/turn_services.hpp"

#include <mutex>

#include "app/agent/agent_windows.hpp"
#include "app/agent/grant_tool.hpp"
#include "app/agent/model_calls.hpp"
#include "app/agent/show_app.hpp"
#include "app/services.hpp"
#include "base/hash.hpp"
#include "core/prompts/blocks.hpp"
#include "core/prompts/environment.hpp"
#include "core/prompts/parts.hpp"

namespace brelin {
namespace {

// Until the agent-side tools are part of the build: every call is answered as not available, and a page
// in a final answer stays in the text.
class UnwiredTools final : public TurnTools {
  public:
    asio::awaitable<ToolAnswer> run_grant_tool(TurnLoopContext&, const llm::ToolCall& call) override {
        co_return ToolAnswer{call.name + " is not available in this build yet.", true};
    }
    bool show_and_save_app(TurnLoopContext&, const std::string&) override { return false; }
    void save_turn_app(TurnLoopContext&, const PendingRender&) override {}
    void save_windows(TurnLoopContext&) override {}
};

// The agent's tools (render_ui, the window and page tools, showing and saving the app) over the loop's
// context: each call lends the tools their own view of the turn and takes back what they leave for the
// loop (the page waiting to be saved, citations, the OpenUI program worked out).
class AgentTools final : public TurnTools {
  public:
    asio::awaitable<ToolAnswer> run_grant_tool(TurnLoopContext& loop, const llm::ToolCall& call) override {
        TurnContext context = lend(loop);
        ToolAnswer answer = co_await brelin::run_grant_tool(context, call.name, call.input);
        take_back(loop, context);
        co_return answer;
    }
    bool show_and_save_app(TurnLoopContext& loop, const std::string& html) override {
        TurnContext context = lend(loop);
        const bool shown = brelin::show_and_save_app(context, html);
        take_back(loop, context);
        return shown;
    }
    void save_turn_app(TurnLoopContext& loop, const PendingRender& page) override {
        TurnContext context = lend(loop);
        context.pending_render = page;
        save_pending_render(context);
        take_back(loop, context);
    }
    void save_windows(TurnLoopContext& loop) override { brelin::save_windows(loop.state, loop.conversation); }

  private:
    static TurnContext lend(TurnLoopContext& loop) {
        TurnContext context{.state = loop.state,
                            .task = loop.task_number,
                            .conversation = loop.conversation,
                            .record = loop.record,
                            .model = loop.connection};
        if (loop.target_window != 0) context.target_window = loop.target_window;
        context.no_save = loop.no_save;
        context.pending_render = loop.pending_render;
        if (loop.pending_citations) context.pending_citations = to_json_text(*loop.pending_citations);
        context.request_text = loop.request;
        context.language = loop.language;
        context.openui_program = loop.openui_program;
        context.privacy_applies = loop.privacy_for_model;
        return context;
    }
    static void take_back(TurnLoopContext& loop, TurnContext& context) {
        loop.pending_render = std::move(context.pending_render);
        loop.pending_citations.reset();
        if (context.pending_citations) {
            if (auto citations = parse_json(*context.pending_citations)) loop.pending_citations = std::move(*citations);
        }
        loop.openui_program = std::move(context.openui_program);
    }
};

// Until the prompt composition is part of the build: the built-in prompt chosen for the turn ("compact"
// for the default), markers taken out, with the environment section after it.
class BuiltinPrompts final : public TurnPrompts {
  public:
    asio::awaitable<ComposedPrompt> compose(AppState&, const PromptInputs& inputs) override {
        ComposedPrompt prompt;
        prompt.id = inputs.prompt.empty() ? "compact" : inputs.prompt;
        const prompts::Recipe* recipe = prompts::find_builtin_prompt(prompt.id);
        if (!recipe) {
            prompt.id = "compact";
            recipe = prompts::find_builtin_prompt(prompt.id);
        }
        prompt.name = prompt.id;
        std::string text;
        if (auto builtin = prompts::builtin_prompt_text(prompt.id)) text = prompts::strip_prompt_markers(*builtin);
        for (const prompts::HeadingOffset& heading : prompts::heading_offsets(text)) {
            const std::size_t end = text.find('\n', heading.offset);
            auto parsed = prompts::parse_heading(std::string_view(text).substr(heading.offset, end - heading.offset));
            if (parsed) prompt.sections.push_back(parsed->title);
        }
        text += "\n\n" + prompts::prompt_environment_section(inputs.folders, "");
        prompt.chars = prompts::char_count(text);
        prompt.sent_chars = prompt.chars;
        prompt.hash = fnv1a_hex(text);
        prompt.text = std::move(text);
        co_return prompt;
    }
};

}  // namespace

namespace {

std::mutex slots_mutex;
std::shared_ptr<TurnTools> installed_tools;
std::shared_ptr<TurnPrompts> installed_prompts;

}  // namespace

std::shared_ptr<TurnTools> turn_tools() {
    std::lock_guard lock(slots_mutex);
    return installed_tools ? installed_tools : std::make_shared<UnwiredTools>();
}

std::shared_ptr<TurnPrompts> turn_prompts() {
    std::lock_guard lock(slots_mutex);
    return installed_prompts ? installed_prompts : std::make_shared<BuiltinPrompts>();
}

std::shared_ptr<TurnTools> agent_turn_tools() { return std::make_shared<AgentTools>(); }

void install_turn_tools(std::shared_ptr<TurnTools> tools) {
    std::lock_guard lock(slots_mutex);
    installed_tools = std::move(tools);
}

void install_turn_prompts(std::shared_ptr<TurnPrompts> prompts) {
    std::lock_guard lock(slots_mutex);
    installed_prompts = std::move(prompts);
}

void install_turn_services(AppServices& services) {
    services.model_calls = provider_model_calls();
    install_turn_tools(agent_turn_tools());
    // The prompt composition (compose_request, compose_system_prompt) is installed here when it joins the
    // build.
    install_turn_prompts(std::make_shared<BuiltinPrompts>());
}

}  // namespace brelin
