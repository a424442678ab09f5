// Calls from app frames: 1,000 picture reads from one app's page (the page read from the library at most once
// per 5 s; target under 0.2 ms per call on the cached path), for one picture read again and again and for
// 1,000 different ones (each a record write); and widget_call end to end through the IPC entry for a
// connector tool that needs no approval (target under 1 ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <asio.hpp>
#include <filesystem>

#include "app/agent/widget.hpp"
#include "app/commands/registrars.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/state/state.hpp"
#include "app/tests/counting_store.hpp"
#include "app/tests/fake_sysops.hpp"
#include "app/tools/tests/fake_connectors.hpp"
#include "base/ids.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kToken = "6f1c2b9e-3d4a-4e5f-8a7b-0c1d2e3f4a5b";

// A library file in a temporary folder (every Store call counted), task 1 showing an app of 30 KB whose page
// is registered, stored pictures answered by the test runner, and the App library's apps_list needing no
// approval.
struct FrameApp {
    FrameApp() : home(std::filesystem::temp_directory_path() / new_moxalt_id()) {
        ::setenv("MOXALT_HOME", home.c_str(), 1);
        ::setenv("MOXALT_NO_KEYCHAIN", "1", 1);
        store = std::make_shared<testing::CountingStore>(
            open_sqlite_store((home / "library.sqlite").string()).value());
        state = std::make_unique<AppState>(std::string(kToken), Config{}, store, nullptr);
        auto sysops = std::make_shared<testing::FakeSysOps>();
        sysops->script("vfile_read", [](const SysOp& op) -> SysOpResult {
            return Json{{"file", {{"id", std::get<sysop::VfileRead>(op).id}, {"mime", "image/jpeg"}}},
                        {"content", "/9j/4AAQ"}};
        });
        state->services.sysops = std::move(sysops);
        state->connector_tools =
            std::make_shared<testing::FakeConnectorTools>(std::vector<testing::FakeConnector>{
                {"apps", "App library", {{"apps_list", "Read the app library"}}, true, ""}});
        app = store->insert_app("a gallery", "Gallery", std::string(30 * 1024, 'x'), "", "", "").value();
        auto task = task_state(*state, 1);
        auto held = task->task_lock.try_lock();
        task->conversation(*held).current_app = CurrentApp{app, "Gallery"};
        page = state->widget_pages.register_widget_page(1, "<p>gallery</p>");
        CommandRegistry registry;
        register_all_commands(registry, state->services);
        dispatcher =
            Dispatcher::create(std::move(registry), [](std::function<void()> work) { work(); }).value();
    }
    ~FrameApp() {
        dispatcher.reset();
        state.reset();
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
        ::unsetenv("MOXALT_NO_KEYCHAIN");
    }

    // One call of the app's page, run to its end here.
    bool call(std::string method, Json args) {
        bool ok = false;
        asio::io_context io;
        auto run = [&]() -> asio::awaitable<void> {
            auto answer = co_await widget_agent_call(*state, 1, page, std::move(method), std::move(args));
            ok = answer.has_value();
        };
        asio::co_spawn(io, run(), asio::detached);
        io.run();
        return ok;
    }
    std::size_t page_reads() {
        std::size_t reads = 0;
        for (const std::string& name : store->calls()) reads += name == "get";
        return reads;
    }

    std::filesystem::path home;
    std::shared_ptr<testing::CountingStore> store;
    std::unique_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;
    std::int64_t app = 0;
    std::string page;
};

// The same picture each time after the first: the cached path (no page read, no write).
void BM_WidgetPictureReadsOnePicture(benchmark::State& run) {
    FrameApp frame;
    std::int64_t calls = 0;
    for (auto _ : run) {
        for (int i = 0; i < 1000; ++i) {
            if (!frame.call("vfile_read", Json{{"id", 7}})) run.SkipWithError("the read failed");
        }
        calls += 1000;
    }
    run.counters["per_call"] = benchmark::Counter(static_cast<double>(calls),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    run.counters["page_reads"] = static_cast<double>(frame.page_reads());
}
BENCHMARK(BM_WidgetPictureReadsOnePicture)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 different pictures: the first 500 each add an entry and write the record; the rest find it full.
void BM_WidgetPictureReadsManyPictures(benchmark::State& run) {
    std::int64_t calls = 0;
    std::size_t reads = 0;
    for (auto _ : run) {
        run.PauseTiming();
        auto frame = std::make_unique<FrameApp>();
        run.ResumeTiming();
        for (int i = 1; i <= 1000; ++i) {
            if (!frame->call("vfile_read", Json{{"id", i}})) run.SkipWithError("the read failed");
        }
        calls += 1000;
        run.PauseTiming();
        reads = frame->page_reads();
        frame.reset();
        run.ResumeTiming();
    }
    run.counters["per_call"] = benchmark::Counter(static_cast<double>(calls),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    run.counters["page_reads"] = static_cast<double>(reads);
}
BENCHMARK(BM_WidgetPictureReadsManyPictures)->Unit(benchmark::kMillisecond)->UseRealTime();

// widget_call through the IPC entry: arguments, token, page check, parse, the approval's fast path and the
// connector's call.
void BM_WidgetCallEndToEnd(benchmark::State& run) {
    FrameApp frame;
    const std::string body = R"({"token":")" + std::string(kToken) + R"(","task":1,"page":")" + frame.page +
                             R"(","method":"apps_list","args":{"query":"clock"}})";
    for (auto _ : run) {
        bool ok = false;
        ipc_entry(*frame.dispatcher, frame.state.get(),
                  IpcRequest{"widget_call", body, {}, "main", "app://localhost"},
                  [&ok](IpcAnswer answer) { ok = answer.has_value(); });
        if (!ok) run.SkipWithError("widget_call failed");
    }
}
BENCHMARK(BM_WidgetCallEndToEnd);

}  // namespace
}  // namespace brelin
