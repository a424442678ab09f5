/*
 * Turns what a task shows into a titled HTML page and finds or adds the library app holding it.
 * current_screen_page first gathers the task's app and first request, then asks the Store about
 * that app, then builds or fetches the page by the kind of screen; ensure_app_for_html takes the
 * result from there. The page builders work on strings alone and escape what they are given for
 * the place it lands in, HTML or script.
 */
#include "app/pages/screen_page.hpp"

#include <nlohmann/json.hpp>

#include "app/library/app_creation.hpp"
#include "app/state/screen_services.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/html_escape.hpp"
#include "core/json.hpp"
#include "core/web/address.hpp"
#include "store/store.hpp"
#include "store/text.hpp"

namespace brelin {

const std::string_view kAppPageGone = "That app is no longer available. Ask for it again.";

namespace {

// What the task holds, read without waiting: nothing while a turn holds the task lock.
struct TaskFacts {
    std::optional<std::int64_t> app;
    std::string first_request;
};

TaskFacts task_facts(AppState& state, std::uint64_t task) {
    std::shared_ptr<TaskState> entry = task_state(state, task);
    // A failed try gives empty facts instead of waiting for the turn. The values are copied out,
    // so nothing refers to the conversation once the lock is released on return.
    std::optional<AsyncMutex::Lock> held = entry->task_lock.try_lock();
    if (!held) return {};
    const Conversation& conversation = entry->conversation(*held);
    TaskFacts facts;
    if (conversation.current_app) facts.app = conversation.current_app->id;
    if (!conversation.requests.empty()) facts.first_request = conversation.requests.front();
    return facts;
}

std::optional<std::string> registered_page(AppState& state, std::string_view id) {
    // The screen service, when there is one, answers alone: a miss there does not fall back to the
    // state's own widget pages.
    if (state.services.screen) return state.services.screen->find_widget_page(id);
    return state.widget_pages.find_widget_page(id);
}

// The address as a JavaScript string literal inside a script element: no "</" can close the element.
std::string script_string(std::string_view address) {
    const std::string json = to_json_text(Json(std::string(address)));
    std::string out;
    out.reserve(json.size() + 4);
    for (std::size_t i = 0; i < json.size(); ++i) {
        out.push_back(json[i]);
        // JSON text serves as the string literal, but an HTML parser ends the element at
        // "</script" even inside quotes. "</script>" comes out as "<\/script>", which JavaScript
        // reads back as the same text.
        if (json[i] == '<' && i + 1 < json.size() && json[i + 1] == '/') out.push_back('\\');
    }
    return out;
}

}  // namespace

std::string answer_page_html(std::string_view title, std::string_view text) {
    const std::string t = escape_html(title);
    return "<!doctype html>\n<html><head><title>" + t +
           "</title><style>body{display:block;max-width:720px;margin:0 auto;padding:48px "
           "24px;font-size:18px;line-height:1.65}h1{font-size:22px;font-weight:600}.text{white-space:pre-"
           "wrap;"
           "font:inherit;margin:0}</style></head><body><h1>" +
           t + "</h1><pre class=\"text\">" + escape_html(text) + "</pre></body></html>\n";
}

std::string address_page_html(std::string_view host, std::string_view address) {
    const std::string h = escape_html(host);
    // The script calls go() as soon as it runs; a failed browse is swallowed there, so the page
    // stays up with its button for another try.
    return "<!doctype html>\n<html><head><title>" + h +
           "</title><style>.card{text-align:center;display:flex;flex-direction:column;gap:12px;align-items:"
           "center}.host{font-size:24px;font-weight:600} "
           ".url{color:var(--vq-muted);font-size:14px;word-break:break-all}button{padding:10px "
           "20px;border:0;border-radius:var(--vq-radius);background:var(--vq-accent);color:var(--vq-accent-"
           "fg);"
           "cursor:pointer}</style></head><body><div class=\"card\"><div class=\"host\">" +
           h + "</div><div class=\"url\">" + escape_html(address) +
           "</div><button id=\"open\">Open page</button></div><script>const url = " + script_string(address) +
           ";const go = () => brelin.browse(url).catch(() => {});document.getElementById(\"open\").onclick = "
           "go; "
           "go();</script></body></html>\n";
}

std::expected<ScreenPage, std::string> current_screen_page(AppState& state, std::uint64_t task,
                                                           const Screen& screen) {
    // The task lock is only tried and given back at once; the Store is asked without it.
    const TaskFacts facts = task_facts(state, task);
    std::optional<AppMeta> app;
    if (facts.app) {
        auto meta = state.store->meta(*facts.app);
        if (meta) {
            app = std::move(*meta);
        } else if (!meta.error().is_no_rows()) {
            return std::unexpected(meta.error().text());
        }
    }
    ScreenPage out;
    out.request = app && !app->prompt.empty() ? app->prompt : facts.first_request;
    if (const auto* text = std::get_if<ScreenText>(&screen)) {
        out.title = app_title("", "", out.request.empty() ? std::string_view("Answer") : out.request);
        out.page = answer_page_html(out.title, text->text);
    } else if (const auto* url = std::get_if<ScreenUrl>(&screen)) {
        auto address = TRY(web::normalize_address(url->url));
        std::string_view host = address.host;
        if (host.starts_with("www.")) host.remove_prefix(4);
        out.title = address.host.empty() ? std::string("Web page") : std::string(host);
        out.page = address_page_html(out.title, address.href);
    } else {
        const auto& widget = std::get<ScreenWidget>(screen);
        auto page = registered_page(state, widget.id);
        if (!page) return std::unexpected(std::string(kAppPageGone));
        out.page = std::move(*page);
        // The widget's own title wins unless it is blank, then the app's. With neither, this stays
        // empty and app_title has the page and the request to go by.
        std::string_view given;
        if (!trim_white(widget.title).empty()) {
            given = widget.title;
        } else if (app) {
            given = app->title;
        }
        out.title = app_title(given, out.page, out.request);
    }
    return out;
}

std::expected<EnsuredApp, std::string> ensure_app_for_html(AppState& state, const ScreenPage& page) {
    auto found = state.store->find_by_html(page.page);
    if (!found) return std::unexpected(found.error().text());
    // The result has two layers: the outer one carries a Store error, the inner one is empty when
    // no app has this page.
    if (*found) return EnsuredApp{**found, false};
    auto id = TRY(insert_app_checked(state, page.request, page.title, page.page));
    return EnsuredApp{id, true};
}

}  // namespace brelin
