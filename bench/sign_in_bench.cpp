// Sign-in's hot paths: a warm `web_app_client` (target under 10 µs, no request) and `build_status` (under
// 200 µs), both on a local library with a signed-in web user; and `get_status`'s text when nothing changed.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "app/account/web_app_client.hpp"
#include "app/commands/status.hpp"
#include "app/state/state.hpp"
#include "core/http/client.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

struct LocalState {
    LocalState() {
        std::random_device rd;
        dir = std::filesystem::temp_directory_path() / ("brelin-bench-" + std::to_string(rd()));
        std::filesystem::create_directories(dir);
        Config config;
        config.provider = "anthropic";
        config.providers["anthropic"].model = "claude";
        state = std::make_unique<AppState>("token", std::move(config),
                                           *open_sqlite_store((dir / "library.sqlite").string()), nullptr);
        state->web_user.set(AuthUser{"u-1", "ada@example.com", "Ada", Role::User});
        state->services.web_app->sign_in.web_token_stored.store(true);
        // A kept client: the warm path never makes one (nor asks any server).
        auto agent = http::Client::open(http::shared_client_options(nullptr));
        api::Health health;
        health.auth = {"github", "google"};
        state->services.web_app->set(
            std::make_shared<api::ApiClient>("https://web.example", *agent, health, "web-session"));
    }
    ~LocalState() {
        state.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path dir;
    std::unique_ptr<AppState> state;
};

void BM_WarmWebAppClient(benchmark::State& bench) {
    LocalState local;
    for (auto _ : bench) {
        auto client = web_app_client(*local.state);
        if (!client) bench.SkipWithError(client.error().c_str());
        benchmark::DoNotOptimize(client);
    }
}
BENCHMARK(BM_WarmWebAppClient)->Unit(benchmark::kMicrosecond);

void BM_BuildStatus(benchmark::State& bench) {
    LocalState local;
    for (auto _ : bench) {
        OrderedJson record = build_status(*local.state);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_BuildStatus)->Unit(benchmark::kMicrosecond);

// What `get_status` answers with nothing changed since the last call: the inputs read, the last text reused.
void BM_StatusText(benchmark::State& bench) {
    LocalState local;
    for (auto _ : bench) {
        std::string text = status_text(*local.state);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_StatusText)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelin
