// The model lists: `list_models` end to end (the IPC entry, the task, the request to a loopback provider with
// 500 models, the reading and the answer's JSON; target under 20 ms) and `openai_models_from` on a body of
// 5,000 models (under 10 ms).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/commands/registrars.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/state/state.hpp"
#include "base/ids.hpp"
#include "core/async/runtime.hpp"
#include "core/http/client.hpp"
#include "core/llm/models.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

// Given to the AppState and repeated in the body of each command; the two must stay equal.
constexpr std::string_view kToken = "6f1c2b9e-3d4a-4e5f-8a7b-0c1d2e3f4a5b";

// An OpenAI-style model list as providers send it, every tenth model unable to chat.
std::string model_list(int count) {
    nlohmann::json data = nlohmann::json::array();
    // Ids count down while creation times count up: with 500 models the first is
    // "vendor/model-500" and the last "vendor/model-1", so the list does not arrive in id order.
    for (int i = 0; i < count; ++i) {
        nlohmann::json model = {{"id", "vendor/model-" + std::to_string(count - i)},
                                {"object", "model"},
                                {"created", 1700000000 + i},
                                {"owned_by", "vendor"},
                                {"name", "Model " + std::to_string(i)}};
        // Index 0 is included, so 500 models hold 50 of these and 5,000 hold 500. The others carry
        // no capabilities field at all.
        if (i % 10 == 0) model["capabilities"] = {{"completion_chat", false}, {"function_calling", false}};
        data.push_back(std::move(model));
    }
    return nlohmann::json{{"object", "list"}, {"data", std::move(data)}}.dump();
}

void BM_OpenAiModelsFrom5000(benchmark::State& run) {
    // Parsed before the loop, so the time covers turning the JSON tree into models and not reading
    // the text.
    const nlohmann::json body = nlohmann::json::parse(model_list(5000));
    for (auto _ : run) {
        auto models = llm::openai_models_from(body);
        benchmark::DoNotOptimize(models);
    }
}
BENCHMARK(BM_OpenAiModelsFrom5000)->Unit(benchmark::kMillisecond);

// A whole app around a loopback provider. The provider comes up first because its port goes into
// the config; then the state, the runtime, the HTTP client and the dispatcher are built, each
// needing the one before. The destructor takes them down in an order of its own.
struct ListingApp {
    ListingApp() : home(std::filesystem::temp_directory_path() / new_moxalt_id()) {
        ::setenv("MOXALT_HOME", home.c_str(), 1);
        ::setenv("MOXALT_NO_KEYCHAIN", "1", 1);
        const std::string body = model_list(500);
        // The handler keeps its own copy of the body, as the local one ends with the constructor
        // while requests come later.
        server.Get("/v1/models", [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/json");
        });
        server.set_tcp_nodelay(true);  // an answer is not held back for the client's delayed ACK
        // The system picks a free port. Binding here, before the thread listens, makes the number
        // known for base_url.
        port = server.bind_to_any_port("127.0.0.1");
        listener = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        Config config;
        config.provider = "local";
        config.providers["local"].base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
        state = std::make_unique<AppState>(std::string(kToken), std::move(config),
                                           open_sqlite_store((home / "library.sqlite").string()).value(),
                                           nullptr);
        runtime = Runtime::start({.io_threads = 2, .blocking_threads = 2});
        // A plain pointer, set before the commands are registered with these services; the runtime
        // object has to outlive the state.
        state->services.runtime = runtime.get();
        // The client works on the runtime's loop, so it cannot be opened before the runtime has
        // started.
        state->http = http::Client::open(http::shared_client_options(&runtime->io())).value();
        CommandRegistry registry;
        register_all_commands(registry, state->services);
        // Command work goes to the blocking threads. The callback holds `this`, so the struct must
        // stay where it was built.
        dispatcher = Dispatcher::create(std::move(registry), [this](std::function<void()> work) {
                         runtime->post_blocking(std::move(work));
                     }).value();
    }
    ~ListingApp() {
        // The runtime stops first so that no posted work reaches a dispatcher or state already
        // gone. Its object is kept until the members are destroyed, because the state and its
        // client still refer to it.
        runtime->stop();
        dispatcher.reset();
        state.reset();
        server.stop();
        // Destroying a thread that is still joinable would end the process, so the listener is
        // joined once stop() lets it return.
        listener.join();
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
        ::unsetenv("MOXALT_NO_KEYCHAIN");
    }

    std::filesystem::path home;
    httplib::Server server;
    int port = 0;
    std::thread listener;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;
};

void BM_ListModelsEndToEnd500(benchmark::State& run) {
    ListingApp app;
    const std::string body = R"({"token":")" + std::string(kToken) + R"("})";
    for (auto _ : run) {
        // Shared because std::promise cannot be copied, while the callback may be, and because the
        // callback may run on another thread.
        auto promise = std::make_shared<std::promise<IpcAnswer>>();
        auto answer = promise->get_future();
        ipc_entry(*app.dispatcher, app.state.get(),
                  IpcRequest{"list_models", body, {}, "main", "app://localhost"},
                  [promise](IpcAnswer value) { promise->set_value(std::move(value)); });
        // Blocks until the callback has delivered, so one request is under way at a time and the
        // figure is latency, not throughput.
        IpcAnswer listed = answer.get();
        if (!listed) {
            run.SkipWithError(listed.error().c_str());
            // SkipWithError marks the run as failed but does not leave a loop already running; the
            // break does.
            break;
        }
        benchmark::DoNotOptimize(listed);
    }
}
// The work happens on other threads while this one waits, so its CPU time would leave most of it
// out.
BENCHMARK(BM_ListModelsEndToEnd500)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same request without the command around it: what the transfer and the reading cost alone.
void BM_ListProviderModels500(benchmark::State& run) {
    ListingApp app;
    // Declared after `app` and so destroyed before it, which gives up the client while the runtime
    // it was opened on still exists.
    llm::ModelConnection connection;
    connection.provider = llm::ProviderKind::Local;
    connection.base_url = "http://127.0.0.1:" + std::to_string(app.port) + "/v1";
    connection.client = app.state->http;
    for (auto _ : run) {
        auto promise = std::make_shared<std::promise<bool>>();
        auto done = promise->get_future();
        // The lambda captures nothing and takes its values as parameters, which are copied into
        // the coroutine's frame. Captures would live in the temporary lambda and be gone when the
        // coroutine resumes.
        app.runtime->spawn([](llm::ModelConnection c, std::shared_ptr<std::promise<bool>> p) -> asio::awaitable<void> {
            auto models = co_await llm::list_provider_models(c);
            p->set_value(models.has_value());
        }(connection, promise));
        if (!done.get()) {
            run.SkipWithError("the list failed");
            break;
        }
    }
}
BENCHMARK(BM_ListProviderModels500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brelin
