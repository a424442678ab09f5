#pragma once
// What a turn uses of the areas built beside it, each through one small interface that tests fill with
// fakes: the system prompt's composition, and the tools a model calls with the showing and saving of the
// pages they render (process-wide slots, like the privacy service). `install_turn_services` is the one place
// where the program puts them in; until something is installed, the slots hold the real ones.
//
// Implementations are thread-safe; a call borrows its arguments until it completes.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/agent/turn_context.hpp"
#include "app/agent/turn_record.hpp"
#include "core/compose/compose.hpp"
#include "core/json.hpp"
#include "core/llm/conversation.hpp"
#include "core/llm/provider.hpp"
#include "core/prompts/review.hpp"
#include "store/records.hpp"
#include "store/windows.hpp"

namespace brelin {

struct AppServices;
struct AppState;
struct Conversation;
struct CurrentApp;
class ClarifierClient;
class TaskState;
namespace http {
class Client;
}

// The state of one turn that the loop lends to the installed TurnTools (the tools' own TurnContext is made
// from it by the tools' side). Lives on the turn's task; the conversation is
// the task's, lent while the turn holds the task lock.
struct TurnLoopContext {
    AppState& state;
    std::shared_ptr<TaskState> task;
    TurnRecorder& record;
    Conversation& conversation;
    llm::ModelConnection connection;
    std::uint64_t task_number = 0;
    std::string request;
    std::string language;
    bool privacy_for_model = false;
    // The window an app made with render_ui goes to (0: the app itself).
    std::uint32_t target_window = 0;
    // A "/ws" request: pages are shown and counted but not saved.
    bool no_save = false;
    std::optional<PendingRender> pending_render;
    // The citations kept until an app is there to store them on (JSON text).
    std::optional<std::string> pending_citations;
    // The OpenUI program on screen as worked out in this round.
    OpenUiProgram openui_program;
    // The tools held back and what request_tools and find_tools granted; the loop takes `added_tools` after
    // each round.
    grants::ToolGrants grants;
    // What the screen was before this round's calls, to tell what they changed.
    Windows noted_windows;
    std::optional<Place> noted_place;
    std::optional<std::int64_t> noted_app;
};

// The tools of a turn (the grant tools, the agent-side tools, the showing and saving of pages).
class TurnTools {
  public:
    virtual ~TurnTools() = default;
    // Runs one tool call.
    virtual asio::awaitable<ToolAnswer> run_grant_tool(TurnLoopContext& turn, const llm::ToolCall& call) = 0;
    // Shows a page the model wrote into its final answer and saves it as the task's app. False when it was
    // not shown.
    virtual asio::awaitable<bool> show_and_save_app(TurnLoopContext& turn, const std::string& html) = 0;
    // Saves the page of `pending_render` as the task's app, the task's windows and the pending citations.
    virtual asio::awaitable<void> save_turn_app(TurnLoopContext& turn, const PendingRender& page) = 0;
    // Saves the task's windows with its app.
    virtual asio::awaitable<void> save_windows(TurnLoopContext& turn) = 0;
};

// What the composition of a turn's system prompt is given.
struct PromptInputs {
    bool automatic = false;  // the library's prompt mode is "auto"
    std::string prompt;      // the chosen prompt: "scholar", "openui", or empty for the active one
    bool several_windows = false;
    // Tools were taken off after the settings (by the clarifier's view or the person's review): a chosen
    // prompt's parts then follow the offered tools, not their markers alone.
    bool narrowed = false;
    std::vector<llm::ToolDef> offered;
    std::span<const llm::ChatMessage> messages;
    std::vector<std::string> tools_used;
    // Asked for or needed by what is on screen (the citations or OpenUI kept for the conversation), and the
    // tools the turn treats as granted: the composition keeps them.
    std::vector<std::string> tools_wanted;
    std::string request;  // masked when privacy applies
    std::string language;
    std::string model;
    std::vector<Folder> folders;
    std::string theme;
    std::size_t windows_on_screen = 0;
    // With the automatic prompt: the positions of the parts the person left on in a review, in place of the
    // clarifier's choice.
    std::optional<std::vector<std::uint64_t>> parts_on;
    std::shared_ptr<ClarifierClient> clarifier;
    std::shared_ptr<http::Client> http;
};

// A turn's system prompt (its `name` is the prompt's id: "compact", "scholar", an own prompt's id) and what
// the composition decided about the tools.
struct TurnPrompt {
    prompts::ComposedPrompt composed;
    // The name the person knows the prompt by.
    std::string display_name;
    // Tools the composition takes off the offered list.
    std::vector<std::string> remove_tools;
    // With the automatic prompt: every part that may be sent, for the person's review.
    std::vector<prompts::PartReviewEntry> parts;
    // The texts of the prompt's parts (the guide the tool grants take instructions from), in order.
    std::vector<std::string> guide_parts;
};

class TurnPrompts {
  public:
    virtual ~TurnPrompts() = default;
    virtual asio::awaitable<TurnPrompt> compose(AppState& state, const PromptInputs& inputs) = 0;
};

// The turn tools and prompts in `services`, or the real ones when they hold none. A caller keeps the pointer
// for as long as it uses it.
std::shared_ptr<TurnTools> turn_tools(const AppServices& services);
std::shared_ptr<TurnPrompts> turn_prompts(const AppServices& services);
// The agent's own tools (render_ui, the window and page tools, showing and saving the app).
std::shared_ptr<TurnTools> agent_turn_tools();
// The prompt composition: the chosen or automatically composed parts, the facts of the moment, the
// environment, connectors, theme and design-system sections (core/compose).
std::shared_ptr<TurnPrompts> composed_turn_prompts();

// The set-up step's wiring of what turns use: the providers' model calls and the OpenUI rules in
// `services`, and the tools and prompts this build has.
void install_turn_services(AppServices& services);

}  // namespace brelin
