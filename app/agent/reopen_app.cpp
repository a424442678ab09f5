/*
 * Puts a saved app back on screen and into the conversation without a model call.
 * show_reopened_app updates the store, chooses which windows to show and hands over to
 * show_saved_app. That function registers the page, emits the render, split and done events in
 * this order, and records the exchange before the done event. The chosen windows travel by value
 * and end up in the conversation.
 */
#include "app/agent/reopen_app.hpp"

#include "app/agent/agent_windows.hpp"
#include "app/agent/render_payload.hpp"
#include "app/desktop/events.hpp"
#include "app/state/state.hpp"
#include "core/screen.hpp"
#include "store/store.hpp"

namespace brelin {

const std::string_view kReopenedFromLibrary =
    "Opened from your library. Type `/rebuild` to generate a fresh one.";

void show_reopened_app(AppState& state, std::uint64_t task, Conversation& conversation, CachedApp app,
                       const std::string& request, const std::string& note) {
    (void)state.store->touch(app.id);
    if (conversation.current_prompt)
        (void)state.store->link_prompt(*conversation.current_prompt, app.id, true);
    // Read before the windows are moved out below; afterwards the answer would be lost.
    const bool keep = !conversation.windows.extra.empty();
    Windows shown;
    if (keep) {
        shown = std::move(conversation.windows);
        // A moved-from value has unspecified content, so the conversation gets a defined state
        // until show_saved_app stores the windows back.
        conversation.windows = reset_windows();
    } else {
        shown = std::move(app.windows);
    }
    // For app id 7 the stem is "library_7", so the recorded render call gets the id
    // "toolu_library_7".
    SavedAppStory story{request, "library_" + std::to_string(app.id),
                        "reopened from the user's library of saved apps", "Reopened a saved version.",
                        app.id};
    show_saved_app(state, task, conversation, app.title, app.html, std::move(shown), keep, story, note);
    // The title is moved only now, since show_saved_app reads it by reference.
    conversation.current_app = CurrentApp{app.id, std::move(app.title)};
}

void show_saved_app(AppState& state, std::uint64_t task, Conversation& conversation, const std::string& title,
                    const std::string& html, Windows windows, bool keep, const SavedAppStory& story,
                    const std::string& note) {
    std::optional<std::string> page = register_task_page(state, task, html);
    OrderedJson render = OrderedJson::object();
    // When no page was registered the id is null, and the event is sent all the same.
    render["id"] = page ? OrderedJson(*page) : OrderedJson(nullptr);
    render["title"] = title;
    render["cached"] = true;
    render["keep"] = keep;
    render["app"] = app_member(story.app);
    emit_task_event(state, task, "agent://render", std::move(render));
    // Kept windows need no split events, but the exchange below still records them, so the model
    // is told of them either way.
    if (!keep) {
        for (std::uint32_t n = 1; n <= windows.extra.size(); ++n) emit_split(state, task, windows, n);
    }
    // This copies windows.extra, so it has to run before the windows are moved into the
    // conversation.
    render_payload(conversation, ShowExchange{story.request, story.stem, story.origin, "", title, html,
                                              windows.extra, story.closing});
    conversation.windows = std::move(windows);
    conversation.layout_name.reset();
    OrderedJson done = OrderedJson::object();
    done["text"] = note;
    done["rendered"] = true;
    done["cached"] = true;
    emit_task_event(state, task, "agent://done", std::move(done));
}

}  // namespace brelin
