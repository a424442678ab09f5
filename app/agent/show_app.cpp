#include "app/agent/show_app.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/agent/agent_windows.hpp"
#include "app/agent/turn_record.hpp"
#include "app/desktop/events.hpp"
#include "app/library/app_creation.hpp"
#include "app/state/agent_services.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/screen.hpp"
#include "store/store.hpp"
#include "store/text.hpp"

namespace brelin {
namespace {

std::string text_arg(const Json& input, std::string_view key) {
    if (!input.is_object()) return {};
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool may_create_apps(AppState& state) {
    return ensure_can_create_apps(state).has_value();
}

void count_render(TurnContext& context, const std::string& html) {
    ++context.record.row.renders;
    context.record.row.html_bytes = static_cast<std::int64_t>(html.size());
}

// Saves the page as the task's app, then its windows (when asked) and the pending citations.
void save_shown_page(TurnContext& context, std::string_view title, const std::string& html,
                     bool with_windows) {
    save_turn_app(context.state, context.model, context.conversation, title, html);
    const std::optional<CurrentApp>& app = context.conversation.current_app;
    context.record.row.app_id = app ? std::optional<std::int64_t>(app->id) : std::nullopt;
    if (with_windows) save_windows(context.state, context.conversation);
    save_app_citations(context);
}

}  // namespace

ToolAnswer render_ui_tool(TurnContext& context, const Json& input) {
    const std::string html = text_arg(input, "html");
    if (trim_white(html).empty()) return ToolAnswer::error("Missing `html`.");
    Conversation& conversation = context.conversation;
    if (!conversation.current_app) {
        if (auto allowed = ensure_can_create_apps(context.state); !allowed)
            return ToolAnswer::error(allowed.error() + " Tell the user so in one sentence.");
    }
    std::string title = app_title(text_arg(input, "title"), html, "");
    if (context.target_window) {
        const std::uint32_t n = *context.target_window;
        auto placed = place_app_window(context.state, context.task, conversation.windows, n,
                                       Window{std::move(title), html, false}, std::nullopt);
        if (!placed) return ToolAnswer::error(placed.error());
        conversation.layout_name.reset();
        return ToolAnswer::ok(
            fmt::format("The interface is now in window {}, the window the user chose, in place of what it "
                        "showed; window 0 "
                        "is unchanged. {}",
                        n, describe_windows(conversation.windows)));
    }
    std::string shown = conversation.current_app ? conversation.current_app->title : std::move(title);
    std::optional<std::string> page = register_task_page(context.state, context.task, html);
    if (!page) return not_available_yet("render_ui");
    OrderedJson render = OrderedJson::object();
    render["id"] = *page;
    render["title"] = shown;
    render["app"] =
        app_member(conversation.current_app ? std::optional(conversation.current_app->id) : std::nullopt);
    emit_task_event(context.state, context.task, "agent://render", std::move(render));
    context.pending_render = PendingRender{std::move(shown), html};
    return ToolAnswer::ok("The interface is now on screen.");
}

void save_pending_render(TurnContext& context) {
    if (!context.pending_render) return;
    PendingRender pending = std::move(*context.pending_render);
    context.pending_render.reset();
    count_render(context, pending.html);
    save_rendered_page(context, pending);
}

void save_rendered_page(TurnContext& context, const PendingRender& page) {
    if (!context.no_save) save_shown_page(context, page.title, page.html, true);
}

bool show_and_save_app(TurnContext& context, std::string html) {
    Conversation& conversation = context.conversation;
    if (!conversation.current_app && !may_create_apps(context.state)) return false;
    if (context.target_window) {
        std::string title = app_title("", html, "");
        auto placed =
            place_app_window(context.state, context.task, conversation.windows, *context.target_window,
                             Window{std::move(title), std::move(html), false}, std::nullopt);
        if (!placed) return false;
        conversation.layout_name.reset();
        ++context.record.row.renders;
        if (!context.no_save) save_windows(context.state, conversation);
        return true;
    }
    std::optional<std::string> page = register_task_page(context.state, context.task, html);
    if (!page) return false;
    OrderedJson render = OrderedJson::object();
    render["id"] = *page;
    render["title"] = "";
    render["app"] =
        app_member(conversation.current_app ? std::optional(conversation.current_app->id) : std::nullopt);
    emit_task_event(context.state, context.task, "agent://render", std::move(render));
    count_render(context, html);
    if (!context.no_save) save_shown_page(context, "", html, false);
    return true;
}

void save_turn_app(AppState& state, const llm::ModelConnection& model, Conversation& conversation,
                   std::string_view given_title, const std::string& html) {
    const std::string request = conversation.requests.empty() ? std::string() : conversation.requests.back();
    const std::string title = app_title(given_title, html, request);
    const bool may_create = may_create_apps(state);
    const std::string provider(model.provider.id());
    std::expected<CurrentApp, std::string> saved = std::unexpected(std::string());
    if (!conversation.current_app) {
        if (!may_create) return;
        saved = insert_turn_app(state, model, conversation, request, title, html);
    } else {
        const CurrentApp current = *conversation.current_app;
        auto updated = state.store->update_app(current.id, request, html, provider, model.model);
        if (updated && !may_create) {
            record_design_system(state, current.id);
            return;
        }
        if (updated) {
            saved = current;
        } else {
            // A refused version forks a new app; the refusal is written down so a fork is never silent.
            log_background("could not save app to the library: " + updated.error().text());
            if (!may_create) return;
            saved = insert_turn_app(state, model, conversation, request, title, html);
        }
    }
    if (!saved) {
        log_background("could not save app to the library: " + saved.error());
        return;
    }
    if (conversation.current_prompt)
        (void)state.store->link_prompt(*conversation.current_prompt, saved->id, false);
    record_design_system(state, saved->id);
    conversation.current_app = std::move(*saved);
}

std::expected<CurrentApp, std::string> insert_turn_app(AppState& state, const llm::ModelConnection& model,
                                                       Conversation& conversation, const std::string& request,
                                                       const std::string& title, const std::string& html) {
    std::string chain = request;
    if (conversation.current_app) {
        auto meta = state.store->meta(conversation.current_app->id);
        if (meta) {
            const std::string_view old_request = trim_white(meta->prompt);
            const std::string_view new_request = trim_white(request);
            chain = old_request.empty()
                        ? std::string(new_request)
                        : std::string(old_request) + std::string(kChainJoint) + std::string(new_request);
        }
    }
    auto id = state.store->insert_app(chain, title, html, std::string(model.provider.id()), model.model,
                                      conversation.language);
    if (!id) return std::unexpected(id.error().text());
    return CurrentApp{*id, title};
}

void record_design_system(AppState& state, std::int64_t app_id) {
    const std::shared_ptr<AgentServices>& agent = state.services.agent;
    // FIXME: themes and design systems give the chosen system; until they are part of the build, reading it
    // fails and nothing is stored.
    if (!agent || !agent->looks) return;
    auto chosen = agent->looks->chosen_design_system(state);
    if (!chosen) return;
    std::optional<std::string> name;
    if (*chosen) {
        const Json& system = **chosen;
        auto flag = [&](std::string_view key) {
            auto it = system.find(key);
            return it != system.end() && *it == true;
        };
        auto it = system.find("name");
        if ((flag("builtin") || flag("public")) && it != system.end() && it->is_string())
            name = it->get<std::string>();
    }
    (void)state.store->set_app_design_system(app_id, name);
}

void save_app_citations(TurnContext& context) {
    if (context.no_save || !context.pending_citations || !context.conversation.current_app) return;
    auto stored = context.state.store->set_app_citations(context.conversation.current_app->id,
                                                         *context.pending_citations);
    if (!stored) {
        log_background("could not save the citations: " + stored.error().text());
        return;
    }
    context.pending_citations.reset();
}

}  // namespace brelin
