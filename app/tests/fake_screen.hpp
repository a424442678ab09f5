/*
 * Records what would be shown: pages get an id and are kept for lookup, and the task events
 * emitted here end up in one list in the order they were sent. Reopening an app emits its render
 * event first, then one split event for each extra window it brings, and finally the done event,
 * so tests can compare whole sequences. One mutex guards the pages, events and counters; it is not
 * recursive, so the methods that build on others leave the locking to them.
 */
#pragma once
// A recording fake of what the window commands and the reopening of apps use of the agent turns and the app
// frames: pages by id, events in order, and plain versions of placing, showing and saving. Shared by the
// command tests and the benchmarks.

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/state/screen_services.hpp"
#include "app/state/state.hpp"
#include "core/screen.hpp"

namespace brelin::testing {

struct Event {
    std::uint64_t task = 0;
    std::string name;
    OrderedJson payload;
};

class FakeScreen : public ScreenServices {
  public:
    std::string register_widget_page(std::uint64_t, std::string html) override {
        std::lock_guard lock(mutex_);
        // Ids count up across all tasks, page-1 and then page-2, so no two pages share one.
        std::string id = "page-" + std::to_string(++next_page_);
        pages_[id] = std::move(html);
        return id;
    }
    std::optional<std::string> find_widget_page(std::string_view id) override {
        std::lock_guard lock(mutex_);
        auto it = pages_.find(std::string(id));
        if (it == pages_.end()) return std::nullopt;
        return it->second;
    }
    void emit_task_event(std::uint64_t task, std::string_view event, OrderedJson payload) override {
        // Sets the task last, so it wins over any task key already in the payload.
        payload["task"] = task;
        std::lock_guard lock(mutex_);
        events_.push_back(Event{task, std::string(event), std::move(payload)});
    }
    // n counts from 1, so window 1 is extra[0], and it must lie between 1 and the number of extra
    // windows. The page is registered first because the event carries its id.
    void emit_split(std::uint64_t task, const Windows& windows, std::uint32_t n) override {
        OrderedJson payload = screen_layout_json(windows);
        payload["index"] = n;
        payload["id"] = register_widget_page(task, windows.extra[n - 1].html);
        payload["title"] = windows.extra[n - 1].title;
        emit_task_event(task, "agent://split", std::move(payload));
    }
    void save_windows(AppState&, const Conversation& conversation) override {
        std::lock_guard lock(mutex_);
        // Nothing is stored; only saves made while an app is open are counted.
        if (conversation.current_app) ++saves_;
    }
    void show_reopened_app(AppState&, std::uint64_t task, Conversation& conversation, CachedApp app,
                           const std::string& request, const std::string& note) override {
        conversation.current_app = CurrentApp{app.id, app.title};
        // Has to be read before the windows are replaced below. If the conversation already has
        // extra windows, they stay and those of the reopened app are not used.
        const bool keep = !conversation.windows.extra.empty();
        OrderedJson render = OrderedJson::object();
        render["id"] = register_widget_page(task, app.html);
        render["title"] = app.title;
        render["cached"] = true;
        if (keep) render["keep"] = true;
        emit_task_event(task, "agent://render", std::move(render));
        if (!keep) {
            // The move comes before the loop because emit_split reads the conversation's windows.
            conversation.windows = std::move(app.windows);
            for (std::uint32_t n = 1; n <= conversation.windows.extra.size(); ++n)
                emit_split(task, conversation.windows, n);
        }
        conversation.messages.push_back(
            llm::ChatMessage{llm::MessageRole::User, {llm::AnswerBlock::text(request)}});
        emit_done(task, note);
    }
    std::expected<void, std::string> open_app_in_window(AppState& state, std::uint64_t task,
                                                        Conversation& conversation, CachedApp app,
                                                        std::uint32_t n, const std::string&,
                                                        bool shell) override {
        auto placed = place_app_window(state, task, conversation.windows, n,
                                       Window{app.title, app.html, shell}, std::nullopt);
        // A failed placement passes its error on and emits no done event.
        if (!placed) return std::unexpected(placed.error());
        emit_done(task, "");
        return {};
    }

    // Returns a copy taken under the lock, so a test can go through it while further events
    // arrive.
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const Event& e : events()) names.push_back(e.name);
        return names;
    }
    // Clears the events only: pages, their numbering and the save count carry on.
    void clear_events() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    int saves() {
        std::lock_guard lock(mutex_);
        return saves_;
    }

  private:
    void emit_done(std::uint64_t task, const std::string& note) {
        OrderedJson done = OrderedJson::object();
        done["text"] = note;
        done["rendered"] = true;
        done["cached"] = true;
        emit_task_event(task, "agent://done", std::move(done));
    }

    std::mutex mutex_;
    std::map<std::string, std::string> pages_;
    std::vector<Event> events_;
    int next_page_ = 0;
    int saves_ = 0;
};

}  // namespace brelin::testing
