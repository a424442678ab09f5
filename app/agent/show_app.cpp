#include "app/agent/show_app.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/agent/agent_windows.hpp"
#include "app/agent/turn_record.hpp"
#include "app/desktop/events.hpp"
#include "app/library/app_creation.hpp"
#include "app/state/agent_services.hpp"
#include "app/state/blocking.hpp"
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

// What saving a shown page reads of the turn, copied: the blocking job owns it, so a turn cancelled while
// the job runs leaves it nothing dangling.
struct PageSave {
    std::string request;
    std::string title;
    std::string html;
    std::string provider;
    std::string model;
    std::string language;
    bool may_create = false;
    std::optional<CurrentApp> current;
    std::optional<std::int64_t> current_prompt;
    // The task's windows, when they are saved with the app.
    std::optional<Windows> windows;
    std::optional<std::string> citations;
};

// What the job leaves for the turn: the task's app afterwards, and whether the citations were stored.
struct PageSaved {
    std::optional<CurrentApp> app;
    bool citations_stored = false;
};

PageSave page_save(TurnContext& context, std::string_view given_title, const std::string& html) {
    Conversation& conversation = context.conversation;
    PageSave save;
    save.request = conversation.requests.empty() ? std::string() : conversation.requests.back();
    save.title = app_title(given_title, html, save.request);
    save.html = html;
    save.provider = std::string(context.model.provider.id());
    save.model = context.model.model;
    save.language = conversation.language;
    save.may_create = may_create_apps(context.state);
    save.current = conversation.current_app;
    save.current_prompt = conversation.current_prompt;
    save.citations = context.pending_citations;
    return save;
}

// The new-app step: a new app whose request continues the current app's ("old → new").
std::expected<CurrentApp, std::string> insert_turn_app(Store& store, const PageSave& save) {
    std::string chain = save.request;
    if (save.current) {
        auto meta = store.meta(save.current->id);
        if (meta) {
            const std::string_view old_request = trim_white(meta->prompt);
            const std::string_view new_request = trim_white(save.request);
            chain = old_request.empty()
                        ? std::string(new_request)
                        : std::string(old_request) + std::string(kChainJoint) + std::string(new_request);
        }
    }
    auto id = store.insert_app(chain, save.title, save.html, save.provider, save.model, save.language);
    if (!id) return std::unexpected(id.error().text());
    return CurrentApp{*id, save.title};
}

// Records the design system chosen for new apps on the app (only a built-in or public one by name).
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

// The page as the task's app: a new version of its current app, or a new app (then the current one). A
// refused version forks a new app; the refusal is written down so a fork is never silent.
std::optional<CurrentApp> store_page(AppState& state, const PageSave& save) {
    Store& store = *state.store;
    std::expected<CurrentApp, std::string> saved = std::unexpected(std::string());
    if (!save.current) {
        if (!save.may_create) return std::nullopt;
        saved = insert_turn_app(store, save);
    } else {
        auto updated = store.update_app(save.current->id, save.request, save.html, save.provider, save.model);
        if (updated && !save.may_create) {
            record_design_system(state, save.current->id);
            return save.current;
        }
        if (updated) {
            saved = *save.current;
        } else {
            log_background("could not save app to the library: " + updated.error().text());
            if (!save.may_create) return save.current;
            saved = insert_turn_app(store, save);
        }
    }
    if (!saved) {
        log_background("could not save app to the library: " + saved.error());
        return save.current;
    }
    if (save.current_prompt) (void)store.link_prompt(*save.current_prompt, saved->id, false);
    record_design_system(state, saved->id);
    return std::move(*saved);
}

bool store_citations(Store& store, std::int64_t app_id, const std::string& citations) {
    auto stored = store.set_app_citations(app_id, citations);
    if (!stored) log_background("could not save the citations: " + stored.error().text());
    return stored.has_value();
}

// Blocking: the page, then the windows and the citations on the app it became.
PageSaved store_shown_page(AppState& state, const PageSave& save) {
    PageSaved saved;
    saved.app = store_page(state, save);
    if (!saved.app) return saved;
    if (save.windows) save_app_windows(state, saved.app->id, *save.windows);
    if (save.citations)
        saved.citations_stored = store_citations(*state.store, saved.app->id, *save.citations);
    return saved;
}

// Saves the page as the task's app, then its windows (when asked) and the pending citations, on the
// blocking pool: on a server library each is a request over the network.
asio::awaitable<void> save_shown_page(TurnContext& context, std::string_view title, const std::string& html,
                                      bool with_windows) {
    PageSave save = page_save(context, title, html);
    if (with_windows) save.windows = context.conversation.windows;
    AppState& state = context.state;
    // The state by pointer: g++ 12 miscompiles lambdas that capture by reference inside coroutines.
    auto job = [state = &state, save = std::move(save)] { return store_shown_page(*state, save); };
    PageSaved saved = co_await run_blocking_work(state.services, std::move(job));
    context.conversation.current_app = saved.app;
    context.record.row.app_id = saved.app ? std::optional<std::int64_t>(saved.app->id) : std::nullopt;
    if (saved.citations_stored) context.pending_citations.reset();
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

asio::awaitable<void> save_pending_render(TurnContext& context) {
    if (!context.pending_render) co_return;
    PendingRender pending = std::move(*context.pending_render);
    context.pending_render.reset();
    count_render(context, pending.html);
    co_await save_rendered_page(context, pending);
}

asio::awaitable<void> save_rendered_page(TurnContext& context, const PendingRender& page) {
    if (!context.no_save) co_await save_shown_page(context, page.title, page.html, true);
}

asio::awaitable<bool> show_and_save_app(TurnContext& context, std::string html) {
    Conversation& conversation = context.conversation;
    if (!conversation.current_app && !may_create_apps(context.state)) co_return false;
    if (context.target_window) {
        std::string title = app_title("", html, "");
        auto placed =
            place_app_window(context.state, context.task, conversation.windows, *context.target_window,
                             Window{std::move(title), std::move(html), false}, std::nullopt);
        if (!placed) co_return false;
        conversation.layout_name.reset();
        ++context.record.row.renders;
        if (!context.no_save) co_await save_task_windows(context.state, conversation);
        co_return true;
    }
    std::optional<std::string> page = register_task_page(context.state, context.task, html);
    if (!page) co_return false;
    OrderedJson render = OrderedJson::object();
    render["id"] = *page;
    render["title"] = "";
    render["app"] =
        app_member(conversation.current_app ? std::optional(conversation.current_app->id) : std::nullopt);
    emit_task_event(context.state, context.task, "agent://render", std::move(render));
    count_render(context, html);
    if (!context.no_save) co_await save_shown_page(context, "", html, false);
    co_return true;
}

asio::awaitable<void> save_app_citations(TurnContext& context) {
    if (context.no_save || !context.pending_citations || !context.conversation.current_app) co_return;
    auto job = [store = context.state.store, id = context.conversation.current_app->id,
                citations = *context.pending_citations] { return store_citations(*store, id, citations); };
    if (co_await run_blocking_work(context.state.services, std::move(job))) context.pending_citations.reset();
}

}  // namespace brelin
