#include "app/agent/frame_screen.hpp"

#include <nlohmann/json.hpp>

#include "app/agent/render_payload.hpp"
#include "app/desktop/events.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "core/screen.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

class FrameScreen final : public ScreenServices {
  public:
    explicit FrameScreen(AppState& state) : state_(state) {}

    std::string register_widget_page(std::uint64_t task, std::string html) override {
        return state_.widget_pages.register_widget_page(task, std::move(html));
    }

    // Shares one store with the app's own page; the window number passed along is what sets the
    // two registrations apart.
    std::string register_window_page(std::uint64_t task, std::uint32_t n, std::string html) override {
        return state_.widget_pages.register_widget_page(task, std::move(html), n);
    }

    std::optional<std::string> find_widget_page(std::string_view id) override {
        return state_.widget_pages.find_widget_page(id);
    }

    void emit_task_event(std::uint64_t task, std::string_view event, OrderedJson payload) override {
        // The namespace is spelled out because inside the class the plain name finds this method,
        // which takes no state argument.
        brelin::emit_task_event(state_, task, event, std::move(payload));
    }

    void emit_split(std::uint64_t task, const Windows& windows, std::uint32_t n) override {
        // Numbers outside 1 to the count of extra windows send nothing, which keeps the index
        // below in range: with two windows, 0 and 3 are ignored.
        if (n == 0 || n > windows.extra.size()) return;
        const Window& window = windows.extra[n - 1];
        OrderedJson payload = screen_layout_json(windows);
        payload["index"] = n;
        payload["id"] = register_window_page(task, n, window.html);
        payload["title"] = window.title;
        emit_task_event(task, "agent://split", std::move(payload));
    }

    void save_windows(AppState& state, const Conversation& conversation) override {
        if (!conversation.current_app || !state.store) return;
        // Works on a copy, so the shell windows dropped here stay on screen. Counting down means
        // that a close cannot shift a window that is still to be checked.
        Windows saved = conversation.windows;
        for (std::uint32_t n = static_cast<std::uint32_t>(saved.extra.size()); n >= 1; --n)
            if (saved.extra[n - 1].shell) (void)close_window_at(saved, n);
        auto stored = state.store->set_windows(conversation.current_app->id, saved);
        if (!stored) log_background("could not save the windows: " + stored.error().text());
    }

    void show_reopened_app(AppState& state, std::uint64_t task, Conversation& conversation, CachedApp app,
                           const std::string& request, const std::string& note) override {
        if (state.store) {
            (void)state.store->touch(app.id);
            if (conversation.current_prompt)
                (void)state.store->link_prompt(*conversation.current_prompt, app.id, true);
        }
        // A screen that shows extra windows keeps them; otherwise the app's own windows come with it.
        const bool keep = !conversation.windows.extra.empty();
        // A kept screen is taken out of the conversation here and put back after render_payload,
        // so that call sees a conversation without extra windows in either case. Only app.windows
        // is moved from; app.html and app.title are still read below.
        Windows shown = keep ? std::exchange(conversation.windows, reset_windows()) : std::move(app.windows);

        OrderedJson render = OrderedJson::object();
        render["id"] = register_widget_page(task, app.html);
        render["title"] = app.title;
        render["cached"] = true;
        render["keep"] = keep;
        render["app"] = app.id;
        emit_task_event(task, "agent://render", std::move(render));
        // Kept windows are on screen already, so just the app's own windows are announced. Each
        // event carries the layout of all of `shown`, not only of the windows sent so far.
        if (!keep)
            for (std::uint32_t n = 1; n <= shown.extra.size(); ++n) emit_split(task, shown, n);

        render_payload(conversation, ShowExchange{request, "library_" + std::to_string(app.id),
                                                  "reopened from the user's library of saved apps",
                                                  "Reopened a saved version.", app.title, app.html});
        conversation.windows = std::move(shown);
        conversation.current_app = CurrentApp{app.id, app.title};

        OrderedJson done = OrderedJson::object();
        done["text"] = note;
        done["rendered"] = true;
        done["cached"] = true;
        emit_task_event(task, "agent://done", std::move(done));
    }

    std::expected<void, std::string> open_app_in_window(AppState& state, std::uint64_t task,
                                                        Conversation& conversation, CachedApp app,
                                                        std::uint32_t n, const std::string& request,
                                                        bool quiet) override {
        if (state.store) (void)state.store->touch(app.id);
        conversation.window_note.reset();
        if (!quiet && conversation.current_prompt && state.store)
            (void)state.store->link_prompt(*conversation.current_prompt, app.id, true);
        TRY(place_app_window(state, task, conversation.windows, n, Window{app.title, app.html, quiet},
                             std::nullopt));
        const std::string number = std::to_string(n);
        if (!quiet) {
            save_windows(state, conversation);
            user_message_parts(conversation, request);
            nlohmann::json input = nlohmann::json::object();
            input["title"] = app.title;
            input["html"] = app.html;
            input["window"] = n;
            // The tool result has to answer the call by this id, so it is built once and used for
            // both.
            const std::string id = "toolu_library_window_" + std::to_string(app.id) + "_" + number;
            conversation.messages.push_back(llm::ChatMessage{
                llm::MessageRole::Assistant,
                {llm::AnswerBlock::tool_call(llm::ToolCall{id, "split_ui", std::move(input)})}});
            conversation.messages.push_back(llm::ChatMessage{
                llm::MessageRole::User,
                {llm::AnswerBlock::tool_result(llm::ToolResult{
                    id,
                    "Window " + number + " is on screen (a saved app, opened from the user's library). " +
                        describe_windows(conversation.windows),
                    false})}});
            conversation.messages.push_back(llm::ChatMessage{
                llm::MessageRole::Assistant,
                {llm::AnswerBlock::text("Opened \"" + app.title + "\" in window " + number + ".")}});
        }
        OrderedJson done = OrderedJson::object();
        done["text"] = "Opened “" + app.title + "” in window " + number + ".";
        done["rendered"] = true;
        emit_task_event(task, "agent://done", std::move(done));
        return {};
    }

  private:
    // Not owned: the state must outlive this object.
    AppState& state_;
};

}  // namespace

std::shared_ptr<ScreenServices> make_frame_screen(AppState& state) {
    return std::make_shared<FrameScreen>(state);
}

}  // namespace brelin
