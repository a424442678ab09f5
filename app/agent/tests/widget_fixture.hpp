#pragma once
// A running application for the calls of app frames: the turn tests' application with the program's own
// screen (pages go into the page registry the calls are checked against), a shared folder "Pictures" in the
// temporary folder, approval cards answered through resolve_approval as the test scripts them, a runner of
// system operations in place of the families not yet in the build, and the App library answering apps_open
// with the app it was asked for.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/agent/frame_screen.hpp"
#include "app/agent/tests/turn_fixture.hpp"
#include "app/agent/widget.hpp"
#include "app/tests/fake_sysops.hpp"
#include "app/tests/swapping_privacy.hpp"
#include "app/tools/tests/fake_connectors.hpp"
#include "store/files.hpp"
#include "store/store.hpp"

namespace brelin::testing {

// Answers each approval card with the next scripted decision ("once" when none is left), through the
// resolve_approval command, on another thread: the gate emits its card while it holds its lock.
class ScriptedCards : public RecordingDesktop {
  public:
    using Answer = std::function<void(std::string id, std::string decision)>;

    void emit(std::string window_label, std::string event, std::string payload_json) override {
        const bool card = event == "approval://request";
        const std::string id = card ? parse_json(payload_json).value()["id"].get<std::string>() : "";
        RecordingDesktop::emit(std::move(window_label), std::move(event), std::move(payload_json));
        if (!card) return;
        std::string decision = "once";
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            if (!decisions_.empty()) {
                decision = decisions_.front();
                decisions_.pop_front();
            }
            answer = answer_;
        }
        if (answer) answer(id, decision);
    }
    void next(std::string decision) {
        std::lock_guard lock(mutex_);
        decisions_.push_back(std::move(decision));
    }
    void answer_with(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    // The cards raised so far.
    std::vector<OrderedJson> cards() {
        std::vector<OrderedJson> out;
        for (PageEvent& event : named("approval://request")) out.push_back(std::move(event.payload));
        return out;
    }

  private:
    std::mutex mutex_;
    std::deque<std::string> decisions_;
    Answer answer_;
};

class WidgetApp {
  public:
    explicit WidgetApp(Config config = local_model_config()) : turns(std::move(config)) {
        AppState& state = *turns.app.state;
        turns.desktop = cards;
        state.services.desktop = cards;
        state.services.screen = make_frame_screen(state);
        state.services.sysops = sysops;
        state.connector_tools = connectors;
        cards->answer_with([this](std::string id, std::string decision) {
            turns.runtime->post_blocking([this, id = std::move(id), decision = std::move(decision)] {
                turns.call("resolve_approval", {{"id", id}, {"decision", decision}});
            });
        });
        pictures = turns.app.dir.path() / "Pictures";
        std::filesystem::create_directories(pictures);
        EXPECT_TRUE(store().add_folder("Pictures", pictures.string()));
        // The App library answers apps_open with the app it was asked for.
        connectors->answer = [](const ConnectorToolCall& call) {
            return Json{{"id", call.arguments.value("id", Json())}, {"title", "from the library"}};
        };
    }
    ~WidgetApp() {
        if (turns.runtime) turns.runtime->stop();
    }

    AppState& state() { return *turns.app.state; }
    Store& store() { return *turns.app.store; }

    // A library app open in the task, its page registered as the task's window 0; the app's id.
    std::int64_t open_app(std::uint64_t task, const std::string& html = "<p>gallery</p>") {
        const std::int64_t id = *store().insert_app("a gallery", "Gallery", html, "", "", "");
        set_current_app(task, id);
        app_pages[task] = page(task, 0, html);
        return id;
    }
    void set_current_app(std::uint64_t task, std::optional<std::int64_t> app) {
        auto entry = task_state(state(), task);
        auto held = entry->task_lock.try_lock();
        ASSERT_TRUE(held);
        Conversation& conversation = entry->conversation(*held);
        conversation.current_app = app ? std::optional(CurrentApp{*app, "Gallery"}) : std::nullopt;
    }
    // Registers a page of the task for window n.
    std::string page(std::uint64_t task, std::uint32_t n = 0, std::string html = "<p>page</p>") {
        return state().widget_pages.register_widget_page(task, std::move(html), n);
    }
    // The page of the task's app, as open_app registered it.
    std::string app_page(std::uint64_t task) { return app_pages.at(task); }

    std::string write_picture(const std::string& name, const std::string& bytes = "\x89PNG") {
        const std::filesystem::path file = pictures / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
        return name;
    }

    // widget_call from `page` of `task`, waiting for its answer.
    IpcAnswer call(std::uint64_t task, const std::string& page, std::string method,
                   OrderedJson args = OrderedJson::object()) {
        return turns.call_and_wait(
            "widget_call",
            {{"task", task}, {"page", page}, {"method", std::move(method)}, {"args", std::move(args)}});
    }
    // The answer's value or "error: " and its text, for tables.
    std::string outcome(std::uint64_t task, const std::string& page, std::string method,
                        OrderedJson args = OrderedJson::object()) {
        IpcAnswer answer = call(task, page, std::move(method), std::move(args));
        return answer ? *answer : "error: " + answer.error();
    }

    // The stored record of what the app showed, or none.
    std::optional<std::string> shown(std::int64_t app) { return store().meta_get(publish::shown_key(app)); }
    // Its entries as compact JSON, "" when none is stored.
    std::string shown_entries(std::int64_t app) {
        std::optional<std::string> text = shown(app);
        if (!text) return "";
        return to_json_text(parse_json_ordered(*text).value()["shown"]);
    }

    std::shared_ptr<ScriptedCards> cards = std::make_shared<ScriptedCards>();
    std::shared_ptr<FakeSysOps> sysops = std::make_shared<FakeSysOps>();
    std::shared_ptr<FakeConnectorTools> connectors =
        std::make_shared<FakeConnectorTools>(std::vector<FakeConnector>{
            {"apps", "App library", {{"apps_open", "Open an app"}}, true, ""},
            {"mail", "Mail", {{"mail_send", "Send mail", ToolAccess::Send}}, false, ""}});
    TurnApp turns;
    std::filesystem::path pictures;
    std::map<std::uint64_t, std::string> app_pages;
};

}  // namespace brelin::testing
