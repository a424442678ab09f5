// The screen model on a full screen (relayout, the automatic placement of the 100th window, the screen
// record), a window command end to end through the IPC entry on a 99-window screen, and open_from_cache of an
// app with 8 saved windows of 30 KB each, up to its "agent://done".

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "app/commands/registrars.hpp"
#include "app/commands/windows.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/state/state.hpp"
#include "app/tests/fake_screen.hpp"
#include "base/ids.hpp"
#include "core/async/runtime.hpp"
#include "core/screen.hpp"
#include "core/screen_record.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kToken = "6f1c2b9e-3d4a-4e5f-8a7b-0c1d2e3f4a5b";

// A screen of `count` extra windows opened one after another with the automatic placement; each page has
// `page_size` bytes.
Windows full_screen(std::uint32_t count, std::size_t page_size = 16) {
    Windows w = reset_windows();
    for (std::uint32_t n = 1; n <= count; ++n) {
        std::string page = "<p>" + std::to_string(n);
        page.resize(std::max(page.size(), page_size), 'x');
        (void)show_in_window(w, n, Window{"Window", std::move(page), false}, std::nullopt, 4);
    }
    return w;
}

void BM_RelayoutFullScreen(benchmark::State& run) {
    const Windows screen = full_screen(99);
    for (auto _ : run) {
        Windows w = screen;
        relayout(w);
        benchmark::DoNotOptimize(w.tree.children.size());
    }
}
BENCHMARK(BM_RelayoutFullScreen)->Unit(benchmark::kMicrosecond);

void BM_PlaceTheHundredthWindow(benchmark::State& run) {
    const Windows screen = full_screen(98);
    for (auto _ : run) {
        Windows w = screen;
        auto opened = show_in_window(w, 99, Window{"Last", "<p>last", false}, std::nullopt, 4);
        if (!opened) run.SkipWithError("placement failed");
    }
}
BENCHMARK(BM_PlaceTheHundredthWindow)->Unit(benchmark::kMicrosecond);

// The layout record every "agent://split" carries, as text for the page.
void BM_ScreenLayoutOfAFullScreen(benchmark::State& run) {
    const Windows screen = full_screen(99);
    for (auto _ : run) benchmark::DoNotOptimize(screen_layout_json(screen).dump());
}
BENCHMARK(BM_ScreenLayoutOfAFullScreen)->Unit(benchmark::kMicrosecond);

// A full screen's tree as it arrives from the page or a file: parsed and read through the bounded reader.
void BM_ReadFullScreenTree(benchmark::State& run) {
    const std::string text = screen_layout_json(full_screen(99)).dump();
    for (auto _ : run) {
        auto read = node_from_json(nlohmann::json::parse(text)["tree"]);
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_ReadFullScreenTree)->Unit(benchmark::kMicrosecond);

void BM_ReadScreenArgument(benchmark::State& run) {
    const auto record =
        nlohmann::json::parse(R"({"kind":"widget","id":"0f9c3a5e-1b2d-4c6e-8f90-a1b2c3d4e5f6",)"
                              R"("title":"Weekly planner"})");
    for (auto _ : run) benchmark::DoNotOptimize(screen_from_json(record));
}
BENCHMARK(BM_ReadScreenArgument);

struct BenchScreenApp {
    BenchScreenApp() : home(std::filesystem::temp_directory_path() / new_moxalt_id()) {
        ::setenv("MOXALT_HOME", home.c_str(), 1);
        store = open_sqlite_store((home / "library.sqlite").string()).value();
        state = std::make_unique<AppState>(std::string(kToken), Config{}, store, nullptr);
        screen = std::make_shared<testing::FakeScreen>();
        state->services.screen = screen;
        state->services.runtime = runtime.get();
        CommandRegistry registry;
        register_all_commands(registry, state->services);
        dispatcher =
            Dispatcher::create(std::move(registry), [](std::function<void()> work) { work(); }).value();
    }
    ~BenchScreenApp() {
        dispatcher.reset();
        state.reset();
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }

    IpcAnswer call(std::string name, std::string body) {
        auto answer = std::make_shared<std::promise<IpcAnswer>>();
        auto future = answer->get_future();
        ipc_entry(*dispatcher, state.get(),
                  IpcRequest{std::move(name), std::move(body), {}, "main", "app://localhost"},
                  [answer](IpcAnswer a) { answer->set_value(std::move(a)); });
        return future.get();
    }

    std::filesystem::path home;
    std::unique_ptr<Runtime> runtime = Runtime::start({.io_threads = 2, .blocking_threads = 1});
    std::shared_ptr<SqliteStore> store;
    std::unique_ptr<AppState> state;
    std::shared_ptr<testing::FakeScreen> screen;
    std::unique_ptr<Dispatcher> dispatcher;
};

// Swapping two windows of a 99-window screen of 30 KB pages: the lock, the change, the event and the note.
void BM_SwapWindowsCommand(benchmark::State& run) {
    BenchScreenApp app;
    {
        auto entry = task_state(*app.state, 1);
        auto held = entry->task_lock.try_lock();
        Conversation& c = entry->conversation(*held);
        c.windows = full_screen(99, 30 * 1024);
        c.messages.push_back(llm::ChatMessage{llm::MessageRole::User, {llm::AnswerBlock::text("hi")}});
    }
    const std::string body = R"({"token":")" + std::string(kToken) + R"(","task":1,"a":3,"b":70})";
    std::size_t calls = 0;
    for (auto _ : run) {
        if (!app.call("swap_windows", body)) run.SkipWithError("swap failed");
        if (++calls % 1000 == 0) {
            run.PauseTiming();
            app.screen->clear_events();
            auto entry = task_state(*app.state, 1);
            auto held = entry->task_lock.try_lock();
            entry->conversation(*held).messages.resize(1);
            run.ResumeTiming();
        }
    }
}
BENCHMARK(BM_SwapWindowsCommand)->Unit(benchmark::kMicrosecond);

// open_from_cache of an app with 8 saved windows of 30 KB each, answered after "agent://done".
void BM_OpenFromCacheEightWindows(benchmark::State& run) {
    BenchScreenApp app;
    std::string page;
    while (page.size() < 30 * 1024) page += "<div class=\"row\">a row of the window's page</div>\n";
    auto id =
        app.store->insert_app("a dashboard \u2192 with charts", "Dashboard", page, "anthropic", "m", "");
    std::vector<Window> extra;
    for (int n = 1; n <= 8; ++n)
        extra.push_back(Window{"Part " + std::to_string(n), page + std::to_string(n), false});
    (void)app.store->set_windows(
        *id, windows_from_saved(std::move(extra), 4, std::nullopt, std::nullopt, std::nullopt));
    const std::string body =
        R"({"token":")" + std::string(kToken) + R"(","task":1,"id":)" + std::to_string(*id) + "}";
    for (auto _ : run) {
        if (!app.call("open_from_cache", body)) run.SkipWithError("open failed");
        run.PauseTiming();
        app.screen->clear_events();
        run.ResumeTiming();
    }
}
BENCHMARK(BM_OpenFromCacheEightWindows)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
