// The shared calls of apps and the inbox: a published app's shared_call after warm-up through the IPC entry,
// on a library file (target p99 under 1 ms over 1,000 calls, no request to the maker's server) and on a
// library on a server over loopback (the library requests each call costs are reported: with the slug kept,
// two reads); accepting an inbox
// entry that carries a 5 MB page into a library file (target under 100 ms).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/account/site.hpp"
#include "app/account/web_app_client.hpp"
#include "app/commands/registrars.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/state/state.hpp"
#include "base/ids.hpp"
#include "bench/loopback_server.hpp"
#include "core/api/api_store.hpp"
#include "core/sharing/inbox.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kToken = "6f1c2b9e-3d4a-4e5f-8a7b-0c1d2e3f4a5b";
constexpr int kCalls = 1000;
const std::string kSlug = "quiz-of-capitals";
const std::string kOwner = "me-pub";
const std::string kUid = "quiz-uid";
const std::string kSpace = kOwner + "/" + kUid;

// A data folder of its own for the run, removed at the end.
struct BenchHome {
    BenchHome() : path(std::filesystem::temp_directory_path() / new_moxalt_id()) {
        std::filesystem::create_directories(path);
        ::setenv("MOXALT_HOME", path.c_str(), 1);
        ::setenv("MOXALT_NO_KEYCHAIN", "1", 1);
    }
    ~BenchHome() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        ::unsetenv("MOXALT_NO_KEYCHAIN");
    }
    std::filesystem::path path;
};

// Counts the requests a server was sent, the health checks aside.
struct RequestCount {
    std::atomic<long> n{0};
    // Counts what `server` is sent before its routes answer it.
    void watch(httplib::Server& server) {
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            if (req.path != "/v1/health") ++n;
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }
};

std::unique_ptr<Dispatcher> dispatcher_for(AppState& state) {
    CommandRegistry registry;
    register_all_commands(registry, state.services);
    return Dispatcher::create(std::move(registry), [](std::function<void()> work) { work(); }).value();
}

void show(AppState& state, std::int64_t app_id) {
    auto entry = task_state(state, 1);
    auto held = entry->task_lock.try_lock();
    entry->conversation(*held).current_app = CurrentApp{app_id, "Quiz"};
}

// Times `kCalls` shared calls of `app_id`, open in a task, after one warm-up call; reports the p99 and the
// median in milliseconds and the requests `server` was sent per timed call.
void time_shared_calls(benchmark::State& run, AppState& state, std::int64_t app_id,
                       const RequestCount& server) {
    auto dispatcher = dispatcher_for(state);
    show(state, app_id);
    const std::string body = R"({"token":")" + std::string(kToken) +
                             R"(","task":1,"method":"shared_list","args":{"collection":"answers"}})";
    // The space comes back as {"gun":{"owner":…,"uid":…}}, the stored "<owner>/<uid>" split at its "/".
    const std::string space = nlohmann::json{{"gun", {{"owner", kOwner}, {"uid", kUid}}}}.dump();
    std::string last_answer;
    auto one_call = [&] {
        bool ok = false;
        ipc_entry(*dispatcher, &state, IpcRequest{"shared_call", body, {}, "main", "app://localhost"},
                  [&](IpcAnswer answer) {
                      last_answer = answer ? *answer : "error: " + answer.error();
                      ok = answer && nlohmann::json::parse(*answer, nullptr, false).dump() == space;
                  });
        return ok;
    };
    if (!one_call()) return run.SkipWithError(("the warm-up call failed: " + last_answer).c_str());
    const long before = server.n.load();
    std::vector<double> ms;
    ms.reserve(kCalls);
    for (auto _ : run) {
        for (int i = 0; i < kCalls; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (!one_call()) return run.SkipWithError(("a shared call failed: " + last_answer).c_str());
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
    std::ranges::sort(ms);
    run.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    run.counters["median_ms"] = ms[ms.size() / 2];
    run.counters["requests_per_call"] =
        static_cast<double>(server.n.load() - before) / static_cast<double>(ms.size());
}

void BM_SharedCallOfAPublishedAppOnALibraryFile(benchmark::State& run) {
    BenchHome home;
    RequestCount maker;
    bench::LoopbackServer server([&maker](httplib::Server& s) { maker.watch(s); });
    auto store = open_sqlite_store((home.path / "library.sqlite").string()).value();
    const std::int64_t app =
        store->insert_app("a quiz", "Quiz", std::string(30 * 1024, 'q'), "p", "m", "").value();
    store->meta_set(published_app_key(app), kSlug);
    store->meta_set(published_meta_key(kSlug), std::to_string(app));
    store->meta_set(published_gun_key(kSlug), kSpace);
    AppState state(std::string(kToken), Config{}, store, nullptr);
    state.services.web_app->set(api::connect_api_server(server.url(), "tok").value());
    time_shared_calls(run, state, app, maker);
}
BENCHMARK(BM_SharedCallOfAPublishedAppOnALibraryFile)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SharedCallOfAPublishedAppOnALibraryServer(benchmark::State& run) {
    BenchHome home;
    RequestCount library;
    const std::int64_t app = 42;
    bench::LoopbackServer server([&](httplib::Server& s) {
        library.watch(s);
        s.Post("/v1/rpc/meta_get", [app](const httplib::Request& req, httplib::Response& res) {
            const std::string key = nlohmann::json::parse(req.body).at(0).get<std::string>();
            nlohmann::json value = nullptr;
            if (key == published_app_key(app)) value = kSlug;
            if (key == published_meta_key(kSlug)) value = std::to_string(app);
            if (key == published_gun_key(kSlug)) value = kSpace;
            res.set_content(nlohmann::json{{"ok", value}}.dump(), "application/json");
        });
    });
    auto client = api::connect_api_server(server.url(), "tok").value();
    AppState state(std::string(kToken), Config{}, std::make_shared<api::ApiStore>(client), client);
    time_shared_calls(run, state, app, library);
}
BENCHMARK(BM_SharedCallOfAPublishedAppOnALibraryServer)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_AcceptInboxEntryOfFiveMegabytes(benchmark::State& run) {
    BenchHome home;
    const std::string page = "<!doctype html><p>" + std::string(5u * 1000 * 1000, 'p') + "</p>";
    std::atomic<int> number{0};
    bench::LoopbackServer server([&](httplib::Server& s) {
        // Each entry a page of its own, so every acceptance adds an app.
        s.Get(R"(/v1/inbox/(\d+))", [&page](const httplib::Request& req, httplib::Response& res) {
            nlohmann::json entry = {{"id", std::stoll(req.matches[1])},
                                    {"from_name", "Bo"},
                                    {"from_email", "bo@example.org"},
                                    {"title", "Quiz"},
                                    {"prompt", "a quiz"},
                                    {"sent_at", 1700000000},
                                    {"thumb", "data:image/png;base64,iVBORw0KGgo="},
                                    {"gun", "bo-pub/bo-uid"},
                                    {"html", page + std::string(req.matches[1])},
                                    {"windows", {{"extra", nlohmann::json::array()}, {"columns", 4}}}};
            res.set_content(entry.dump(), "application/json");
        });
        s.Delete(R"(/v1/inbox/(\d+))",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    });
    auto client = api::connect_api_server(server.url(), "tok").value();
    auto store = open_sqlite_store((home.path / "library.sqlite").string()).value();
    for (auto _ : run) {
        auto accepted = accept_inbox_app(*client, *store, ++number);
        if (!accepted) return run.SkipWithError("accepting failed");
        benchmark::DoNotOptimize(accepted);
    }
    run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations() * page.size()));
}
BENCHMARK(BM_AcceptInboxEntryOfFiveMegabytes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
