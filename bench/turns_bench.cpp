// The costs of starting a turn: checking the attached pictures in place, send_message through the IPC entry
// to the turn's start, and a cancel until the turn's row is written.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <thread>

#include "app/agent/model_calls.hpp"
#include "app/approval/cancel.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/send_message.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/state/state.hpp"
#include "base/ids.hpp"
#include "core/async/runtime.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kToken = "6f1c2b9e-3d4a-4e5f-8a7b-0c1d2e3f4a5b";

void BM_CheckEightLargePictures(benchmark::State& state) {
    const std::string data(6'000'000, 'A');
    std::vector<PictureView> pictures(8, PictureView{"image/png", data});
    for (auto _ : state) benchmark::DoNotOptimize(check_pictures(pictures));
}
BENCHMARK(BM_CheckEightLargePictures);

// A model that answers only when cancelled.
class WaitingModel : public ModelCalls {
  public:
    asio::awaitable<std::expected<llm::ModelAnswer, std::string>> stream(const llm::ModelConnection&,
                                                                         const llm::ModelRequest&,
                                                                         const llm::StreamSink&) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
        co_return std::unexpected(std::string("unreachable"));
    }
};

struct TurnBenchApp {
    TurnBenchApp() : home(std::filesystem::temp_directory_path() / new_moxalt_id()) {
        ::setenv("MOXALT_HOME", home.c_str(), 1);
        ::setenv("MOXALT_NO_KEYCHAIN", "1", 1);
        store = open_sqlite_store((home / "library.sqlite").string()).value();
        Config config;
        config.provider = "local";
        config.providers["local"].model = "llama3";
        state = std::make_unique<AppState>(std::string(kToken), std::move(config), store, nullptr);
        runtime = Runtime::start({2, 2});
        state->services.runtime = runtime.get();
        state->services.model_calls = std::make_shared<WaitingModel>();
        CommandRegistry registry;
        register_all_commands(registry, state->services);
        dispatcher =
            Dispatcher::create(std::move(registry), [](std::function<void()> work) { work(); }).value();
    }
    ~TurnBenchApp() {
        // The suspended turns go with the runtime, writing their rows while the library is still open.
        runtime->stop();
        state->services.runtime = nullptr;
        runtime.reset();
        dispatcher.reset();
        state.reset();
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
        ::unsetenv("MOXALT_NO_KEYCHAIN");
    }

    bool send(std::uint64_t task) {
        bool ok = false;
        IpcReply reply = [&ok](IpcAnswer answer) { ok = answer.has_value(); };
        ipc_entry(*dispatcher, state.get(),
                  IpcRequest{"send_message",
                             R"({"token":")" + std::string(kToken) + R"(","task":)" + std::to_string(task) +
                                 R"(,"text":"a clock","widgetErrors":[]})",
                             {},
                             "main",
                             "app://localhost"},
                  std::move(reply));
        return ok;
    }

    std::filesystem::path home;
    std::shared_ptr<SqliteStore> store;
    std::unique_ptr<AppState> state;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<Dispatcher> dispatcher;
};

void BM_SendMessageToTurnStart(benchmark::State& state) {
    TurnBenchApp app;
    std::uint64_t task = 0;
    for (auto _ : state) {
        if (!app.send(++task)) state.SkipWithError("send_message failed");
        state.PauseTiming();
        cancel_task(*app.state, task);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SendMessageToTurnStart)->Unit(benchmark::kMicrosecond);

void BM_CancelToRowWritten(benchmark::State& state) {
    TurnBenchApp app;
    std::uint64_t task = 0;
    for (auto _ : state) {
        state.PauseTiming();
        app.send(++task);
        std::optional<TaskHandle> turn = task_state(*app.state, task)->turn.get();
        // The turn is running once the task lock is held by it.
        while (!task_state(*app.state, task)->task_lock.is_locked()) std::this_thread::yield();
        state.ResumeTiming();
        cancel_task(*app.state, task);
        if (turn) turn->wait();
    }
}
BENCHMARK(BM_CancelToRowWritten)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
