#include "app/agent/grant_tool.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/agent/agent_services.hpp"
#include "app/agent/agent_tool.hpp"
#include "app/agent/turn_record.hpp"
#include "app/debug_log.hpp"
#include "app/state.hpp"
#include "core/grants/reference_apps.hpp"
#include "core/openui/openui_page.hpp"
#include "core/privacy/privacy.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

// The tools the turn answers itself.
bool answered_by_turn(std::string_view name) {
    return name == "find_tools" || name == "read_reference_app" || name == "request_tools" ||
           name == "set_citations";
}

void count_call(TurnContext& context, const std::string& name) {
    std::optional<ToolSummary>& summary = context.record.tool_summary;
    if (!summary) return;
    if (std::find(summary->called.begin(), summary->called.end(), name) == summary->called.end())
        summary->called.push_back(name);
}

struct Converted {
    Json input;
    std::string program;
};

// render_openui as the render_ui call that shows its page; the text for the model when it cannot be shown.
std::expected<Converted, std::string> convert_openui(TurnContext& context, OpenUiRules& rules,
                                                     const Json& input) {
    std::optional<std::string> on_screen =
        context.openui_program ? *context.openui_program : rules.on_screen(context.conversation.messages);
    auto text = [&](std::string_view key) {
        auto it = input.is_object() ? input.find(key) : input.end();
        return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const bool patch = input.is_object() && input.contains("patch") && input["patch"] == true;
    auto program = rules.patch_check(text("code"), patch, on_screen);
    if (!program) return std::unexpected(program.error());
    const std::string title = text("title");
    Json converted = Json::object();
    converted["title"] = title;
    converted["html"] = openui_page(title, *program);
    return Converted{std::move(converted), std::move(*program)};
}

// A JSON whole number as a signed 64-bit value; anything else is -1.
std::int64_t signed_whole(const Json& input, std::string_view key) {
    auto it = input.is_object() ? input.find(key) : input.end();
    if (it == input.end()) return -1;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() <=
                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(it->get<std::uint64_t>())
                   : -1;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return -1;
}

// More of a page named with "/like-app", from the character the model asks for.
ToolAnswer read_reference_app(TurnContext& context, const Json& input) {
    const std::int64_t id = signed_whole(input, "id");
    const std::vector<std::int64_t>& named = context.conversation.like_apps;
    if (std::find(named.begin(), named.end(), id) == named.end())
        return ToolAnswer::error("App " + std::to_string(id) +
                                 " was not named with /like-app in this conversation.");
    const std::int64_t offset = std::max<std::int64_t>(signed_whole(input, "offset"), 0);
    auto app = context.state.store->get(id);
    if (!app) {
        if (app.error().is_no_rows())
            return ToolAnswer::error("App " + std::to_string(id) + " is no longer in the library.");
        const std::string text = app.error().text();
        return ToolAnswer::error(text.empty() ? std::string("no rows") : text);
    }
    return ToolAnswer::ok(grants::reference_page_text(id, app->html, static_cast<std::size_t>(offset)));
}

}  // namespace

asio::awaitable<ToolAnswer> run_grant_tool(TurnContext& context, std::string name, Json input) {
    count_call(context, name);
    if (name == "read_reference_app") co_return read_reference_app(context, input);
    if (answered_by_turn(name)) {
        // FIXME: the tool grants, find_tools and set_citations answer these once they are part of the build.
        co_return not_available_yet(name);
    }
    std::optional<std::string> remembered;
    if (name == "render_openui") {
        const std::shared_ptr<AgentServices>& agent = context.state.services.agent;
        // FIXME: the prompt composition's OpenUI rules take this place once they are part of the build.
        if (!agent || !agent->openui) co_return not_available_yet(name);
        auto converted = convert_openui(context, *agent->openui, input);
        if (!converted) co_return ToolAnswer::error(converted.error());
        name = "render_ui";
        input = std::move(converted->input);
        remembered = std::move(converted->program);
    }
    ToolAnswer answer = co_await run_agent_tool(context, name, input);
    if (context.privacy_applies) {
        auto masked = scrub_text(answer.text);
        if (!masked) co_return ToolAnswer::error(masked.error());
        answer.text = std::move(*masked);
        // FIXME: the privacy log records the masked result (kind "tool") once privacy is part of the build.
    }
    if (name == "render_ui" && !answer.is_error && !context.target_window)
        context.openui_program = std::optional<std::string>(std::move(remembered));
    Json event = Json::object();
    event["task"] = context.task;
    event["name"] = name;
    event["input"] = std::move(input);
    event["result"] = answer.text;
    event["is_error"] = answer.is_error;
    debug_emit("tool", std::move(event));
    co_return answer;
}

std::vector<std::string> user_message_texts(std::span<const llm::ChatMessage> messages) {
    std::vector<std::string> texts;
    for (const llm::ChatMessage& message : messages) {
        if (message.role != llm::MessageRole::User) continue;
        std::string joined;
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
    if (conversation.messages.size() == count + 1) conversation.messages.pop_back();
}

}  // namespace brelin
