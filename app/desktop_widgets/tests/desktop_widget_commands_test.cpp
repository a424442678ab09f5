// The commands of desktop widgets and app windows against a real dispatcher and library, with the windows
// of a fake window layer on one 1920 × 1080 monitor whose work area starts below a 40-pixel panel.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "app/approval/approvals.hpp"
#include "app/desktop/desktop_shell.hpp"
#include "app/desktop_widgets/desktop_widgets.hpp"
#include "app/ipc/page_sessions.hpp"
#include "app/tests/test_app.hpp"
#include "base/file.hpp"
#include "store/store.hpp"

namespace brelin::testing {
namespace {

using namespace std::chrono_literals;

// What happened, in order: "open deskwidget-1", "show …", "focus …", "pin … 1", "destroy …", "restore",
// "emit main approval://request", ...
class Journal {
  public:
    // Commands and the shell may add lines from other threads while the test reads, so each access
    // takes the lock.
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // Gives a copy, so the caller can walk through it while further lines arrive.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    int count(std::string_view line) {
        // Works on the copy from `lines()`; holding the lock here as well would take the same
        // mutex twice.
        auto all = lines();
        return static_cast<int>(std::count(all.begin(), all.end(), std::string(line)));
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A window layer without a display: it writes its window calls to the journal and reports success.
// Placement is not faked, because `open` runs the caller's `place` against a fixed screen and
// answers with its result.
class FakeWindows : public WidgetWindows {
  public:
    explicit FakeWindows(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
    std::expected<std::optional<Rect>, std::string> open(
        const WidgetWindowSpec& spec,
        std::function<std::optional<Rect>(const ScreenLayout&)> place) override {
        journal_->add("open " + spec.label);
        {
            // The inner block releases the lock before `place` runs the caller's code.
            std::lock_guard lock(mutex_);
            specs.push_back(spec);
        }
        ScreenLayout screen;
        screen.monitors = {{0, 0, 1920, 1080}};
        // At scale 1 logical and physical pixels are the same, so the tests can reckon rectangles
        // straight from the 420 × 600 size and the margin of 24.
        screen.primary = ScreenLayout::Primary{1, {0, 40, 1920, 1040}};
        return place(screen);
    }
    std::expected<void, std::string> show(const std::string& label) override {
        journal_->add("show " + label);
        return {};
    }
    std::expected<void, std::string> focus(const std::string& label) override {
        journal_->add("focus " + label);
        return {};
    }
    std::expected<void, std::string> set_pinned(const std::string& label, bool pinned) override {
        journal_->add("pin " + label + (pinned ? " 1" : " 0"));
        return {};
    }
    void destroy(const std::string& label) override { journal_->add("destroy " + label); }
    std::optional<bool> main_window_visible() override { return main_visible; }

    std::mutex mutex_;
    std::vector<WidgetWindowSpec> specs;
    // By default the main window counts as off screen. The test that closes the last app window
    // relies on this when it expects the run to quit.
    std::optional<bool> main_visible = false;

  private:
    std::shared_ptr<Journal> journal_;
};

// A shell that records emitted events instead of delivering them, and plays the person who denies
// each approval request. Journal lines give the order of events across windows and shell;
// `payloads` keeps their contents.
class FakeShell : public DesktopShell {
  public:
    FakeShell(std::shared_ptr<Journal> journal, AppState* state)
        : journal_(std::move(journal)), state_(state) {}
    ~FakeShell() override {
        // The denials use `state_` through a plain pointer, so they must be finished before the
        // shell goes away.
        for (auto& answer : answers_) answer.wait();
    }
    void emit(std::string label, std::string event, std::string payload) override {
        journal_->add("emit " + label + " " + event);
        {
            // This lock ends with its block, because the approval branch below takes the same
            // mutex again.
            std::lock_guard lock(mutex_);
            payloads.emplace_back(event, payload);
        }
        // The person refuses every card, from another thread: the gate emits while it holds its lock.
        if (event == "approval://request") {
            std::string id = parse_json(payload).value()["id"].get<std::string>();
            std::lock_guard lock(mutex_);
            // The future has to be kept. One from `std::async` waits in its destructor, so
            // dropping it here would block `emit` until the denial is through, while the denial
            // needs the lock the gate is still holding.
            answers_.push_back(std::async(
                std::launch::async, [state = state_, id] { resolve_approval(*state, id, Decision::Deny); }));
        }
    }
    void restore_main_window() override { journal_->add("restore"); }
    void quit() override { journal_->add("quit"); }
    void set_tray_labels(std::string, std::string) override {}

    // The payloads of one event in the order they were emitted, copied under the lock.
    std::vector<std::string> payloads_of(std::string_view event) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [name, payload] : payloads)
            if (name == event) out.push_back(payload);
        return out;
    }

    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> payloads;

  private:
    std::shared_ptr<Journal> journal_;
    AppState* state_;
    std::vector<std::future<void>> answers_;
};

// The task of "deskwidget-1"; the second window of a run has the next number.
constexpr std::uint64_t kFirstTask = (1ull << 50) + 1;

// One app with a store and dispatcher, a fresh registry, and the fake windows and shell sharing a
// journal. The tests act as the main window through `app.call_with_token` and as a widget's page
// through `from`, then compare the registry, the journal and the state files.
class DesktopWidgetCommands : public ::testing::Test {
  protected:
    std::shared_ptr<DesktopWidgets> registry = std::make_shared<DesktopWidgets>();
    DesktopWidgetCommands() {
        journal = std::make_shared<Journal>();
        windows = std::make_shared<FakeWindows>(journal);
        shell = std::make_shared<FakeShell>(journal, app.state.get());
        app.state->services.desktop = shell;
        // The save delay is 100 ms instead of the usual 800, so a test can sit out a delayed write
        // with a sleep of 400 ms.
        DesktopWidgetFiles files{app.dir.path() / "home" / "desktop-widgets.json",
                                 app.dir.path() / "home" / "app-windows.json", 100ms};
        app.state->services.desktop_widgets = registry;
        // Has to come before the first window: it sets the files and the window layer, and empties
        // the registry.
        registry->configure(files, windows);
        clock_app = insert("Clock", "<p>tick</p>");
    }
    // Makes the registry let go of the fake windows and of the paths in the temporary folder
    // before the members are destroyed.
    ~DesktopWidgetCommands() override { registry->configure({}, nullptr); }
    DesktopWidgets& desktop_widgets() { return *registry; }

    std::int64_t insert(const std::string& title, const std::string& html) {
        return app.store->insert_app("a " + title, title, html, "test", "model", "en").value();
    }
    // Makes the app the current one of a task, which is what "desktop_widget_add" looks for. The
    // conversation is reached only through the held task lock; `try_lock` suffices because nothing
    // else is running in the task.
    void open_in_task(std::uint64_t number, std::int64_t app_id) {
        auto entry = task_state(*app.state, number);
        auto held = entry->task_lock.try_lock();
        ASSERT_TRUE(held);
        entry->conversation(*held).current_app = CurrentApp{app_id, "App"};
    }
    // A call from a window (the window page's commands carry no token).
    Answer from(std::string label, std::string command, OrderedJson args = OrderedJson::object()) {
        Answer result;
        std::promise<IpcAnswer> promise;
        auto answer = promise.get_future();
        // The reply refers to the local promise, which is sound only because `answer.get()` below
        // waits for it before this function returns.
        IpcReply reply = [&promise](IpcAnswer value) { promise.set_value(std::move(value)); };
        result.taken = ipc_entry(
            *app.dispatcher, app.state.get(),
            IpcRequest{std::move(command), to_json_text(args), {}, std::move(label), "app://localhost"},
            std::move(reply));
        // Blocks until the command has replied, on whatever thread that happens; a command that
        // never replied would hang the test here.
        result.answer = answer.get();
        // Set rather than counted: a second reply would make `set_value` throw.
        result.replies = 1;
        return result;
    }
    // Adds the current app of the task and gives the label of the registry's last entry. When that
    // app already has a widget nothing is appended, so the label is the new window's only if one
    // was opened.
    std::string add_widget(std::uint64_t task = 1) {
        Answer added = app.call_with_token("desktop_widget_add", {{"task", task}});
        EXPECT_TRUE(added.ok()) << added.error();
        return desktop_widgets().entries().back().label;
    }
    // Uses up the page's one greeting, so it works once per window until the key is renewed.
    std::string key_of(const std::string& label) {
        Answer hello = from(label, "desktop_widget_hello");
        EXPECT_TRUE(hello.ok()) << hello.error();
        return hello.json()["key"].get<std::string>();
    }
    std::string widgets_file() {
        auto text = read_regular_file(app.dir.path() / "home" / "desktop-widgets.json", 1 << 20);
        // A missing file reads as "(none)", which a failed comparison then shows, and which
        // differs from the "[]" of an empty list.
        return text ? *text : "(none)";
    }

    TestApp app;
    std::shared_ptr<Journal> journal;
    std::shared_ptr<FakeWindows> windows;
    std::shared_ptr<FakeShell> shell;
    std::int64_t clock_app = 0;
};

TEST_F(DesktopWidgetCommands, AddOpensOneWidgetAtTheTopRightAndListsItOnce) {
    open_in_task(1, clock_app);
    const std::string label = add_widget();
    EXPECT_EQ(label, "deskwidget-1");
    auto entry = desktop_widgets().entry(label).value();
    EXPECT_EQ(entry.task, kFirstTask);
    // 444 is the width 420 plus the margin 24, which gives x = 1476. The y is the panel's 40 plus
    // the same margin, 64.
    EXPECT_EQ(entry.rect, (Rect{1920 - 444, 40 + 24, 420, 600}));
    ASSERT_EQ(windows->specs.size(), 1u);
    EXPECT_FALSE(windows->specs[0].app_window);
    // A widget has this fixed title, while an app window carries the title of its app.
    EXPECT_EQ(windows->specs[0].title, "Brelin widget");

    // Adding the same app again opens nothing and focuses the widget that is there. The count of
    // two below is one focus from the opening and one from this call.
    add_widget();
    EXPECT_EQ(desktop_widgets().size(), 1u);
    EXPECT_EQ(journal->count("focus deskwidget-1"), 2);
    // Read without a wait, so adding has to write the file at once. The doubled braces are fmt's
    // escape for single ones, and an unpinned widget has no "pinned" entry.
    EXPECT_EQ(widgets_file(), fmt::format("[\n  {{\n    \"app_id\": {},\n    \"x\": 1476,\n    \"y\": 64,\n"
                                          "    \"w\": 420,\n    \"h\": 600\n  }}\n]",
                                          clock_app));

    // Another app opens one margin further left and down.
    open_in_task(2, insert("Notes", "<p>notes</p>"));
    const std::string second = add_widget(2);
    EXPECT_EQ(second, "deskwidget-2");
    // With one window already open, x is 1476 - 24 = 1452 and y is 64 + 24 = 88.
    EXPECT_EQ(desktop_widgets().entry(second)->rect, (Rect{1920 - 444 - 24, 40 + 48, 420, 600}));
    EXPECT_EQ(desktop_widgets().entry(second)->task, kFirstTask + 1);
}

TEST_F(DesktopWidgetCommands, AddNeedsAnAppInTheTask) {
    EXPECT_EQ(app.call_with_token("desktop_widget_add", {{"task", 5}}).error(),
              "Open or build an app first.");
    // Task 5 has no app either, yet the answer is "unauthorized": the token is checked before the
    // task is looked at.
    EXPECT_EQ(app.call("desktop_widget_add", R"({"token":"wrong","task":5})").error(), "unauthorized");
    EXPECT_TRUE(desktop_widgets().empty());
}

// A run whose services hold no registry (no display) opens nothing and answers so, for the main window's
// commands and the windows' alike.
TEST_F(DesktopWidgetCommands, WithoutARegistryNothingOpens) {
    // The task does have an app, so the missing registry is the only reason left for the refusal.
    open_in_task(1, clock_app);
    app.state->services.desktop_widgets = nullptr;
    EXPECT_EQ(app.call_with_token("desktop_widget_add", {{"task", 1}}).error(), kNoWidgetWindows);
    EXPECT_EQ(from("deskwidget-1", "desktop_widget_hello").error(), kNoWidgetWindows);
    // Removing answers "unauthorized" instead of the text about windows, since without a registry
    // the label cannot name an open widget.
    EXPECT_EQ(from("deskwidget-1", "desktop_widget_remove").error(), "unauthorized");
    EXPECT_TRUE(windows->specs.empty());
}

TEST_F(DesktopWidgetCommands, TheKeyIsHandedOutOnceAndOnlyToItsWindow) {
    open_in_task(1, clock_app);
    const std::string label = add_widget();
    const std::string key = key_of(label);
    EXPECT_EQ(key.size(), 36u);
    // A reloaded page asks again and is refused; so is a window that is not a widget.
    EXPECT_EQ(from(label, "desktop_widget_hello").error(), "unauthorized");
    EXPECT_EQ(from("deskwidget-9", "desktop_widget_hello").error(), "unauthorized");
    // The key works only from its own window; an empty key never does.
    EXPECT_TRUE(from(label, "desktop_widget_load", {{"key", key}}).ok());
    // The key is the right one but comes from another label; both must belong to the same entry.
    EXPECT_EQ(from("deskwidget-2", "desktop_widget_load", {{"key", key}}).error(), "unauthorized");
    EXPECT_EQ(from(label, "desktop_widget_load", {{"key", ""}}).error(), "unauthorized");
    // Showing the main window needs no key, but the caller must be an open widget. "(answered
    // null)" is how `error()` reports a success without a value.
    EXPECT_EQ(from(label, "desktop_widget_show_main").error(), "(answered null)");
    EXPECT_EQ(from("main", "desktop_widget_show_main").error(), "unauthorized");
}

// A page loaded again after its web process ended greets again and gets a fresh key; the old key is dead.
TEST_F(DesktopWidgetCommands, AReloadedPageGetsAFreshKey) {
    open_in_task(1, clock_app);
    const std::string label = add_widget();
    const std::string old_key = key_of(label);
    // Stands for the page being loaded again: the window and its label stay, only the key changes
    // and the greeting is allowed once more.
    renew_session_for_reloaded_page(*app.state, label);
    const std::string fresh = key_of(label);
    EXPECT_NE(fresh, old_key);
    EXPECT_EQ(from(label, "desktop_widget_hello").error(), "unauthorized");
    EXPECT_TRUE(from(label, "desktop_widget_load", {{"key", fresh}}).ok());
    EXPECT_EQ(from(label, "desktop_widget_load", {{"key", old_key}}).error(), "unauthorized");
    // Another window's reload leaves this one's key alone.
    renew_session_for_reloaded_page(*app.state, "deskwidget-9");
    // Neither label names a widget, so the registry is left as it was.
    renew_session_for_reloaded_page(*app.state, "main");
    EXPECT_TRUE(from(label, "desktop_widget_load", {{"key", fresh}}).ok());
}

// A page ended because it stopped answering comes back stopped: its greeting says so, and the page waits for
// the person before loading the app again. A crash or a reload from outside does not stop it.
TEST_F(DesktopWidgetCommands, APageEndedForNotAnsweringGreetsStopped) {
    open_in_task(1, clock_app);
    const std::string label = add_widget();
    EXPECT_EQ(from(label, "desktop_widget_hello").json()["stopped"], false);
    // The order hung, crashed, hung shows that the mark follows the latest end of the page: a
    // crash clears it and the next hang sets it again.
    for (const auto& [why, stopped] : {std::pair{PageEnd::hung, true}, std::pair{PageEnd::crashed, false},
                                       std::pair{PageEnd::hung, true}}) {
        renew_session_for_reloaded_page(*app.state, label, why);
        Answer hello = from(label, "desktop_widget_hello");
        ASSERT_TRUE(hello.ok()) << hello.error();
        EXPECT_EQ(hello.json()["stopped"], stopped);
        // Loading is not refused to a stopped page. The mark only informs the page, which does the
        // waiting itself.
        EXPECT_TRUE(from(label, "desktop_widget_load", {{"key", hello.json()["key"]}}).ok());
    }
}

// The × is the window's own control: it needs no key, only to come from a widget window that is open.
TEST_F(DesktopWidgetCommands, RemovingNeedsNoKey) {
    open_in_task(1, clock_app);
    const std::string label = add_widget();
    EXPECT_EQ(from("main", "desktop_widget_remove").error(), "unauthorized");
    EXPECT_EQ(from("deskwidget-9", "desktop_widget_remove").error(), "unauthorized");
    // The two refused calls must leave the open widget in place.
    EXPECT_EQ(desktop_widgets().size(), 1u);
    EXPECT_TRUE(from(label, "desktop_widget_remove").ok());
    EXPECT_TRUE(desktop_widgets().empty());
    EXPECT_EQ(journal->count("destroy deskwidget-1"), 1);
    // The entry went with the first removal, so a second press finds no window to close.
    EXPECT_EQ(from(label, "desktop_widget_remove").error(), "unauthorized");
}

TEST_F(DesktopWidgetCommands, LoadRegistersTheAppsPageAndHandsOutTheTheme) {
    open_in_task(1, clock_app);
    const std::string label = add_widget();
    const std::string key = key_of(label);
    Answer first = from(label, "desktop_widget_load", {{"key", key}});
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.json()["title"], "Clock");
    // No theme has been pushed in this run yet, so the load hands out null.
    EXPECT_TRUE(first.json()["theme"].is_null());
    const std::string page = first.json()["id"].get<std::string>();
    // The page belongs to the window's own task, not to task 1, where the app was open when the
    // widget was added.
    EXPECT_EQ(app.state->widget_pages.page_owner(page)->owner, kFirstTask);

    const Json theme = {{"tokens", {{"--vq-bg", "#000"}}}, {"dark", true}, {"labels", {{"failed", "No."}}}};
    EXPECT_TRUE(app.call_with_token("desktop_widget_theme", {{"theme", theme}}).ok());
    auto pushed = shell->payloads_of("deskwidget://theme");
    // One event for the one open window; the theme is also kept, which the second load below
    // shows.
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(parse_json(pushed[0]).value(), theme);
    Answer second = from(label, "desktop_widget_load", {{"key", key}});
    // The answer is ordered JSON and `theme` is not, so it is parsed again into the same type
    // before the two are compared.
    EXPECT_EQ(Json::parse(second.json()["theme"].dump()), theme);
    // The theme needs the session token only.
    EXPECT_EQ(app.call("desktop_widget_theme", R"({"token":"x","theme":null})").error(), "unauthorized");
    // Every load leaves the window one page.
    EXPECT_FALSE(app.state->widget_pages.page_owner(page).has_value());

    // The window stays open while its app leaves the library. The next load looks the app up again
    // and has to notice.
    ASSERT_TRUE(app.store->delete_app(clock_app).value());
    EXPECT_EQ(from(label, "desktop_widget_load", {{"key", key}}).error(),
              "This app is no longer in your library.");
}

TEST_F(DesktopWidgetCommands, PinningWritesAtOnceAndRemovingForgets) {
    open_in_task(1, clock_app);
    const std::string label = add_widget();
    const std::string key = key_of(label);
    ASSERT_TRUE(from(label, "desktop_widget_load", {{"key", key}}).ok());
    EXPECT_TRUE(from(label, "desktop_widget_pin", {{"key", key}, {"pinned", true}}).ok());
    EXPECT_EQ(journal->count("pin deskwidget-1 1"), 1);
    // Read straight after the call, since pinning does not wait for the save delay.
    EXPECT_NE(widgets_file().find("\"pinned\": true"), std::string::npos) << widgets_file();

    EXPECT_TRUE(from(label, "desktop_widget_remove").ok());
    EXPECT_TRUE(desktop_widgets().empty());
    // An empty list is written rather than the old one left behind, so the next start reopens
    // nothing.
    EXPECT_EQ(widgets_file(), "[]");
    EXPECT_EQ(journal->count("destroy deskwidget-1"), 1);
    // The page registered by the load above must go with the window.
    EXPECT_TRUE(app.state->widget_pages.ids().empty());
    EXPECT_EQ(shell->payloads_of("approval://clear").size(), 1u);
    // Its buttons fail afterwards.
    EXPECT_EQ(from(label, "desktop_widget_pin", {{"key", key}, {"pinned", false}}).error(), "unauthorized");
}

TEST_F(DesktopWidgetCommands, ABurstOfMovesWritesOnceWithTheLastPlace) {
    open_in_task(1, clock_app);
    const std::string label = add_widget();
    const auto file = app.dir.path() / "home" / "desktop-widgets.json";
    // Adding the widget has already written the file. It is removed here so that its return can
    // only come from the moves.
    std::filesystem::remove(file);
    // Each call changes the registry and at most schedules a write; the 200 calls take far less
    // than the delay of 100 ms.
    for (int i = 0; i < 200; ++i) record_widget_rect(*registry, label, Rect{i, i, 400, 500});
    // Minimized or unreadable windows record nothing.
    record_widget_rect(*registry, label, std::nullopt);
    // The burst has just ended and its write is still waiting.
    EXPECT_FALSE(std::filesystem::exists(file));
    std::this_thread::sleep_for(400ms);
    // The write takes what the registry holds when it runs, so the file has the last move, 199,
    // and not the first, 0.
    EXPECT_NE(widgets_file().find("\"x\": 199,"), std::string::npos) << widgets_file();
    // With the file gone again, a second write left over from the burst would bring it back during
    // the next 300 ms.
    std::filesystem::remove(file);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(DesktopWidgetCommands, AppWindowsRememberTheirPlaceApartAndTheLastOneEndsTheRun) {
    const auto rects = app.dir.path() / "home" / "app-windows.json";
    // The remembered place is given here as a plain list of x, y, w and h. The reader accepts this
    // form, although the file is written back with named fields, as seen further down.
    ASSERT_TRUE(write_file_atomic(rects, fmt::format(R"({{"{}":[10,20,800,600]}})", clock_app)).has_value());
    ASSERT_TRUE(open_desktop_widget_for_app(*app.state, clock_app).has_value());
    const std::string label = desktop_widgets().entries().back().label;
    EXPECT_EQ(desktop_widgets().entry(label)->rect, (Rect{10, 20, 800, 600}));
    ASSERT_EQ(windows->specs.size(), 1u);
    EXPECT_TRUE(windows->specs[0].app_window);
    EXPECT_EQ(windows->specs[0].title, "Clock");
    // A second launch focuses the same window.
    ASSERT_TRUE(open_desktop_widget_for_app(*app.state, clock_app).has_value());
    EXPECT_EQ(desktop_widgets().size(), 1u);
    // Opening the window focused it once, and the second launch once more.
    EXPECT_EQ(journal->count("focus " + label), 2);

    // The same call serves both kinds of window. For an app window it goes to the file of
    // remembered places, under the app's id, after the save delay.
    record_widget_rect(*registry, label, Rect{30, 40, 500, 400});
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(
        read_regular_file(rects, 1 << 20).value(),
        fmt::format(
            "{{\n  \"{}\": {{\n    \"x\": 30,\n    \"y\": 40,\n    \"w\": 500,\n    \"h\": 400\n  }}\n}}",
            clock_app));
    // App windows are left out of the widget list, so nothing has created that file.
    EXPECT_FALSE(std::filesystem::exists(app.dir.path() / "home" / "desktop-widgets.json"));

    // This was the last window and the main one is reported as off screen, so closing it has to
    // end the run.
    forget_desktop_widget(*app.state, label);
    EXPECT_EQ(journal->count("quit"), 1);
}

TEST_F(DesktopWidgetCommands, CallsAreCheckedAndRouted) {
    open_in_task(1, clock_app);
    const std::string label = add_widget();
    const std::string key = key_of(label);
    ASSERT_TRUE(from(label, "desktop_widget_load", {{"key", key}}).ok());
    const std::string refused = "Not available in a desktop widget: open the app in Brelin for this.";
    struct Case {
        std::string label;
        std::string key;
        std::string method;
        OrderedJson args;
        std::string error;
    };
    // The first three are methods or tools that widgets may not use, the fourth is a tool nobody
    // knows and gets its own text, and the last two fail on label or key before the method
    // matters.
    const Case cases[] = {
        {label, key, "storage_get", {{"key", "a"}}, refused},
        {label, key, "Ask", {{"prompt", "hi"}}, refused},
        {label, key, "connector", {{"tool", "apps_open"}, {"args", {{"id", 1}}}}, refused},
        {label, key, "connector", {{"tool", "no_such_tool"}}, "Unknown tool `no_such_tool`."},
        {"deskwidget-2", key, "list_folders", OrderedJson::object(), "unauthorized"},
        {label, "", "list_folders", OrderedJson::object(), "unauthorized"},
    };
    for (const auto& c : cases) {
        Answer answer = from(c.label, "desktop_widget_call",
                             {{"key", c.key}, {"method", c.method}, {"args", c.args}, {"language", "en"}});
        EXPECT_EQ(answer.error(), c.error) << c.method;
    }
    // The speech status is the one the main window reads.
    Answer speech = from(
        label, "desktop_widget_call",
        {{"key", key}, {"method", "speech_status"}, {"args", OrderedJson::object()}, {"language", "en"}});
    ASSERT_TRUE(speech.ok()) << speech.error();
    EXPECT_EQ(speech.json()["ready"], false);
    EXPECT_EQ(from(label, "desktop_widget_call",
                   {{"key", key},
                    {"method", "midi_release"},
                    {"args", OrderedJson::object()},
                    {"language", nullptr}})
                  .error(),
              "(answered null)");
    // Neither the refused calls nor the two that went through may bring up the main window.
    EXPECT_EQ(journal->count("restore"), 0);

    // An operation that asks for consent shows the main window before its card.
    Answer read = from(
        label, "desktop_widget_call",
        {{"key", key}, {"method", "read_file"}, {"args", {{"path", "/etc/hostname"}}}, {"language", "en"}});
    // The denial comes from `FakeShell`, which refuses the card as soon as it is emitted, so this
    // text also shows that the card was sent.
    EXPECT_EQ(read.error(), "The user denied this action.");
    auto lines = journal->lines();
    auto restore = std::find(lines.begin(), lines.end(), "restore");
    auto card = std::find(lines.begin(), lines.end(), "emit main approval://request");
    ASSERT_NE(card, lines.end());
    // If nothing had been restored, `restore` would be the end of the list, which is not before
    // `card`, so this one check covers that case too.
    EXPECT_LT(restore, card);
}

TEST_F(DesktopWidgetCommands, SharedRequestsWaitForTheMainWindowOnce) {
    open_in_task(1, clock_app);
    const std::string label = add_widget();
    const std::string key = key_of(label);
    asio::io_context io;
    // Each slot starts as the error "none", so a request that never finished would show up in the
    // comparisons below.
    std::vector<std::expected<Json, std::string>> answers(3, std::unexpected(std::string("none")));
    for (std::size_t i = 0; i < 3; ++i)
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                Json args = Json::object();
                args["n"] = i;
                // The third request may wait only 50 ms and is left to run out; the other two have
                // ample time.
                const std::chrono::milliseconds limit = i == 2 ? 50ms : 5000ms;
                answers[i] = co_await shared_via_main(*app.state, label, key, "shared_list", args, limit);
            },
            asio::detached);
    // The coroutines advance only while the context runs on this thread. 20 ms let all three send
    // their request and end before the third one's limit.
    io.run_for(20ms);
    auto events = shell->payloads_of("deskwidget://shared");
    ASSERT_EQ(events.size(), 3u);
    std::vector<std::uint64_t> ids;
    for (const auto& text : events) {
        Json event = parse_json(text).value();
        EXPECT_EQ(event["app"], clock_app);
        // The requests start in the order they were spawned, so `ids[i]` belongs to `answers[i]`.
        ids.push_back(event["id"].get<std::uint64_t>());
    }
    EXPECT_NE(ids[0], ids[1]);
    // Answers in any order find their own request; the third is never answered.
    EXPECT_TRUE(
        app.call_with_token("desktop_widget_shared_done", {{"id", ids[1]}, {"error", "no such list"}}).ok());
    EXPECT_TRUE(app.call_with_token("desktop_widget_shared_done", {{"id", ids[0]}, {"value", {1, 2}}}).ok());
    // Wakes the two answered requests and gives the third time to pass its limit; the `run` after
    // it finishes whatever is left.
    io.run_for(200ms);
    io.run();
    EXPECT_EQ(answers[0], Json({1, 2}));
    EXPECT_EQ(answers[1], std::unexpected(std::string("no such list")));
    EXPECT_EQ(answers[2], std::unexpected(std::string("Brelin did not answer: open Brelin and try again.")));
    // A late answer changes nothing.
    EXPECT_TRUE(app.call_with_token("desktop_widget_shared_done", {{"id", ids[2]}, {"value", 5}}).ok());
    // Nothing may stay behind, whether a request was answered, failed or timed out.
    EXPECT_EQ(desktop_widgets().pending_count(), 0u);
}

}  // namespace
}  // namespace brelin::testing
