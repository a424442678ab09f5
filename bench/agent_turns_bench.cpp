// The app of a turn on screen: render_ui of a 1 MB page with its save after the round (register, event,
// new version in the library file), reopening an app with 8 extra windows of 30 KB each from render to done,
// and split_ui on a 99-window screen.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/agent/agent_windows.hpp"
#include "app/agent/grant_tool.hpp"
#include "app/agent/reopen_app.hpp"
#include "app/agent/show_app.hpp"
#include "app/agent/turn_record.hpp"
#include "app/desktop/desktop_shell.hpp"
#include "app/state/state.hpp"
#include "app/tests/fake_screen.hpp"
#include "base/ids.hpp"
#include "core/screen.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

// Takes the page's events and drops them, as a window that is not looking would.
class QuietDesktop : public DesktopShell {
  public:
    void emit(std::string, std::string, std::string payload_json) override { bytes += payload_json.size(); }
    void restore_main_window() override {}
    void quit() override {}
    void set_tray_labels(std::string, std::string) override {}
    // Running total of payload sizes over the life of the object.
    std::size_t bytes = 0;
};

// A whole app state over a real SQLite library in a temporary directory of its own, with a fake
// screen and a silent desktop in place of the real ones. The benchmarks borrow it through
// context(), so it must outlive each context it hands out.
struct BenchAgentApp {
    BenchAgentApp() : home(std::filesystem::temp_directory_path() / new_moxalt_id()) {
        ::setenv("MOXALT_HOME", home.c_str(), 1);
        // Opened after MOXALT_HOME is set, so set-up code that reads the variable finds the
        // temporary directory. value() throws if the library cannot be opened, which ends the run
        // before anything is timed.
        store = open_sqlite_store((home / "library.sqlite").string()).value();
        state = std::make_unique<AppState>("token", Config{}, store, nullptr);
        state->services.screen = pages;
        state->services.desktop = desktop;
        // Built from *state, so the state must exist first and go last.
        record = std::make_unique<TurnRecorder>(*state, 1, false);
        model.model = "bench";
    }
    ~BenchAgentApp() {
        // Released in the reverse of the order they were made: the recorder refers to the state,
        // and the state was given the store. All must go before the directory is deleted, which
        // member destruction after this body would be too late for.
        record.reset();
        state.reset();
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    // Cheap to make for each iteration; the conversation and recorder behind it stay the same, so
    // what one round changes is there for the next.
    TurnContext context() { return TurnContext{*state, 1, conversation, *record, model}; }

    std::filesystem::path home;
    std::shared_ptr<SqliteStore> store;
    std::unique_ptr<AppState> state;
    std::shared_ptr<testing::FakeScreen> pages = std::make_shared<testing::FakeScreen>();
    std::shared_ptr<QuietDesktop> desktop = std::make_shared<QuietDesktop>();
    std::unique_ptr<TurnRecorder> record;
    llm::ModelConnection model;
    Conversation conversation;
};

// Adds whole lines until the size is reached, so the page overshoots by up to one line plus the
// closing tags. The line must not be empty, or the loop would not end.
std::string page_of(std::size_t size, std::string_view line) {
    std::string page = "<!doctype html><html><head><title>Bench</title></head><body>\n";
    while (page.size() < size) page += line;
    return page + "</body></html>";
}

// Runs the tool's coroutine to its end on the calling thread, so a benchmark can time it like a
// plain call.
ToolAnswer run_tool(TurnContext& context, std::string name, Json input) {
    asio::io_context here;
    ToolAnswer answer;
    asio::co_spawn(here, run_grant_tool(context, std::move(name), std::move(input)),
                   [&](std::exception_ptr, ToolAnswer a) { answer = std::move(a); });
    // Returns once no work is left, so the handler has filled the answer while the locals it
    // refers to are still alive.
    here.run();
    return answer;
}

// Each round saves a new version of the same app, so the library grows by a page per iteration.
void BM_RenderUiOneMegabyte(benchmark::State& run) {
    BenchAgentApp app;
    app.conversation.requests = {"a big table"};
    Json input = Json::object();
    input["html"] = page_of(1 << 20, "<tr><td>a cell of the table</td><td>42</td></tr>\n");
    for (auto _ : run) {
        TurnContext context = app.context();
        // The input is passed by value, so copying the megabyte of JSON is part of the time
        // measured.
        if (run_tool(context, "render_ui", input).is_error) run.SkipWithError("render failed");
        // Timed as well: the save is a step of its own after the tool has answered.
        save_pending_render(context);
    }
    if (!app.conversation.current_app) run.SkipWithError("nothing saved");
}
// The fixed count bounds the library's growth: 40 rounds of a page of about 1 MB.
BENCHMARK(BM_RenderUiOneMegabyte)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_ReopenEightWindows(benchmark::State& run) {
    BenchAgentApp app;
    const std::string page = page_of(30 * 1024, "<div class=\"row\">a row of the window's page</div>\n");
    // Put together by hand rather than loaded from the library, so the time starts at showing the
    // app, not at reading it.
    CachedApp saved{1, "Dashboard", page, reset_windows()};
    for (std::uint32_t n = 1; n <= 8; ++n)
        (void)show_in_window(saved.windows, n, Window{"Part " + std::to_string(n), page, false}, std::nullopt,
                             4);
    for (auto _ : run) {
        show_reopened_app(*app.state, 1, app.conversation, saved, "a dashboard", "Opened from your library.");
        run.PauseTiming();
        // Each round must reopen into an empty conversation; the reset is kept out of the measured
        // time.
        app.conversation = Conversation{};
        run.ResumeTiming();
    }
}
BENCHMARK(BM_ReopenEightWindows)->Unit(benchmark::kMillisecond);

void BM_SplitUiFullScreen(benchmark::State& run) {
    BenchAgentApp app;
    for (std::uint32_t n = 1; n <= 99; ++n)
        (void)show_in_window(app.conversation.windows, n, Window{"Window", "<p>" + std::to_string(n), false},
                             std::nullopt, 4);
    // Two shares used in turn (30, 60, 30, ...), so each call has to move the split instead of
    // asking for the share already set.
    Json inputs[2] = {nlohmann::json::parse(R"({"window": 50, "share": 30})"),
                      nlohmann::json::parse(R"({"window": 50, "share": 60})")};
    std::size_t i = 0;
    for (auto _ : run) {
        TurnContext context = app.context();
        // Called directly, without run_tool, so no coroutine or io_context set-up is in the
        // figure.
        if (split_windows_tool(context, inputs[i++ % 2]).is_error) run.SkipWithError("split failed");
    }
}
BENCHMARK(BM_SplitUiFullScreen)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelin
