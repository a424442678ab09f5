/*
 * Routes each tool call of the model down one of two paths. Four names are answered here, from the
 * turn's grants, conversation and citations; other names go on to run_agent_tool, an OpenUI
 * program first being turned into the HTML of an ordinary page call. Answers on the second path
 * are scrubbed when privacy applies, and the debug event takes its result text after that step.
 * The turn context is the shared state: a call leaves the shown program, waiting citations and
 * called names in it for later calls.
 */
#include "app/agent/grant_tool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "app/agent/agent_tool.hpp"
#include "app/agent/show_app.hpp"
#include "app/agent/turn_record.hpp"
#include "app/approval/approvals.hpp"
#include "app/desktop/events.hpp"
#include "app/diagnostics/debug_log.hpp"
#include "app/state/agent_services.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "core/grants/citations.hpp"
#include "core/grants/find_tools.hpp"
#include "core/grants/reference_apps.hpp"
#include "core/grants/tool_grants.hpp"
#include "core/openui/openui_page.hpp"
#include "core/privacy/privacy.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

// The tools the turn answers itself.
bool answered_by_turn(std::string_view name) {
    // This list and the branches in turn_tool must agree: there, a name that matches no branch is
    // answered as find_tools.
    return name == "find_tools" || name == "read_reference_app" || name == "request_tools" ||
           name == "set_citations";
}

// Notes a name once, however often it is called, and does nothing when the turn keeps no summary.
// render_openui is noted under that name, since the count comes before the renaming.
void count_call(TurnContext& context, const std::string& name) {
    std::optional<ToolSummary>& summary = context.record.tool_summary;
    if (!summary) return;
    if (std::find(summary->called.begin(), summary->called.end(), name) == summary->called.end())
        summary->called.push_back(name);
}

struct Converted {
    Json input;
    // The OpenUI source behind the page, kept so that a later patch has something to apply to.
    std::string program;
};

// render_openui as the render_ui call that shows its page; the text for the model when it cannot be shown.
std::expected<Converted, std::string> convert_openui(TurnContext& context, OpenUiRules& rules,
                                                     const Json& input) {
    // The outer optional says whether the turn knows what is on screen, the inner whether that
    // page has an OpenUI program. Only with the outer one empty is the program looked up in the
    // messages.
    std::optional<std::string> on_screen =
        context.openui_program ? *context.openui_program : rules.on_screen(context.conversation.messages);
    // A missing key, a value that is not a string and an input that is not an object all read as
    // empty text.
    auto text = [&](std::string_view key) {
        auto it = input.is_object() ? input.find(key) : input.end();
        return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Only the JSON value true asks for a patch; the string "true" does not.
    const bool patch = input.is_object() && input.contains("patch") && input["patch"] == true;
    auto program = TRY(rules.patch_check(text("code"), patch, on_screen));
    const std::string title = text("title");
    Json converted = Json::object();
    converted["title"] = title;
    converted["html"] = openui_page(title, program);
    return Converted{std::move(converted), std::move(program)};
}

// The person's yes to a tool only they may give, asked with an approval card; the wait is the person's.
class TurnToolApproval final : public grants::ToolApproval {
  public:
    explicit TurnToolApproval(TurnContext& context) : context_(context) {}

    asio::awaitable<bool> allow_tool(std::string tool, std::string reason) override {
        const SysOp op = sysop::ToolRequest{std::move(tool), std::move(reason)};
        co_return co_await model_approval(context_, op);
    }

  private:
    TurnContext& context_;
};

asio::awaitable<ToolAnswer> set_citations(TurnContext& context, const Json& input) {
    auto list = grants::read_citations(input);
    if (!list) co_return ToolAnswer::error(std::move(list.error()));
    // Must be set before save_app_citations, which is handed nothing but the context.
    context.pending_citations = std::move(list->json);
    // A page waiting to be saved takes the citations with it at the end of its round.
    if (!context.pending_render) co_await save_app_citations(context);
    co_return ToolAnswer::ok(fmt::format("{} citations recorded with the app.", list->count));
}

// Answers the tools the turn answers itself.
asio::awaitable<ToolAnswer> turn_tool(TurnContext& context, const std::string& name, Json input) {
    if (name == "read_reference_app") {
        const grants::ReadApp read_app = [&store = *context.state.store](std::int64_t id) {
            return store.get(id);
        };
        co_return grants::read_reference_app(read_app, context.conversation.like_apps, input);
    }
    if (name == "set_citations") co_return co_await set_citations(context, input);
    ToolAnswer answer;
    if (name == "request_tools") {
        TurnToolApproval approval(context);
        answer = co_await grants::request_tools(context.grants, approval, std::move(input));
    } else {
        const grants::FindToolsTurn turn{context.request_text, context.language,
                                         user_message_texts(context.conversation.messages),
                                         clarifier_login_in_force(context.state), context.state.http};
        answer = co_await grants::find_tools(context.grants, turn, std::move(input));
    }
    // Copied after either tool so that the turn's row agrees with the grants; the two earlier
    // branches return before this.
    context.record.row.tool_requests = context.grants.tool_requests;
    co_return answer;
}

}  // namespace

asio::awaitable<ToolAnswer> run_grant_tool(TurnContext& context, std::string name, Json input) {
    count_call(context, name);
    if (answered_by_turn(name)) co_return co_await turn_tool(context, name, std::move(input));
    std::optional<std::string> remembered;
    if (name == "render_openui") {
        const std::shared_ptr<AgentServices>& agent = context.state.services.agent;
        // FIXME: the prompt composition's OpenUI rules take this place once they are part of the build.
        if (!agent || !agent->openui) co_return not_available_yet(name);
        auto converted = convert_openui(context, *agent->openui, input);
        if (!converted) co_return ToolAnswer::error(converted.error());
        // From here on the call is render_ui, so the privacy log, the debug event and the check
        // below see that name.
        name = "render_ui";
        input = std::move(converted->input);
        remembered = std::move(converted->program);
    }
    ToolAnswer answer = co_await run_agent_tool(context, name, input);
    if (PrivacyService* privacy = context.state.services.privacy.get(); context.privacy_applies && privacy) {
        auto masked = privacy->scrub_text(answer.text);
        // A failed scrub turns the answer into an error, so the unscrubbed text is not returned.
        if (!masked) co_return ToolAnswer::error(masked.error());
        answer.text = std::move(*masked);
        privacy->log_model_call(context.task, "tool", name,
                                std::string(context.model.provider.id()) + "/" + context.model.model,
                                answer.text);
    }
    // A page drawn by plain render_ui stores an empty inner value, which stops a later patch from
    // falling back to an older program in the messages. Failed calls and pages for a target window
    // leave the value as it was.
    if (name == "render_ui" && !answer.is_error && !context.target_window)
        context.openui_program = std::optional<std::string>(std::move(remembered));
    Json event = Json::object();
    event["task"] = context.task;
    event["name"] = name;
    event["input"] = std::move(input);
    event["result"] = answer.text;
    event["is_error"] = answer.is_error;
    context.state.services.debug_log->emit("tool", std::move(event));
    co_return answer;
}

std::vector<std::string> user_message_texts(std::span<const llm::ChatMessage> messages) {
    std::vector<std::string> texts;
    for (const llm::ChatMessage& message : messages) {
        if (message.role != llm::MessageRole::User) continue;
        std::string joined;
        // Tells a message without text blocks from one whose text is empty: the first is skipped,
        // the second still gives an entry.
        bool any = false;
        for (const llm::AnswerBlock& block : message.content) {
            const auto* text = block.get_if<llm::AnswerBlock::Text>();
            if (!text) continue;
            if (any) joined += '\n';
            joined += text->text;
            any = true;
        }
        if (any) texts.push_back(std::move(joined));
    }
    return texts;
}

void drop_dangling_message(Conversation& conversation, std::size_t count) {
    // With count 4, five messages become four, while four or six stay untouched.
    if (conversation.messages.size() == count + 1) conversation.messages.pop_back();
}

}  // namespace brelin
