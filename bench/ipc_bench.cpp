// The IPC entry's own cost: the role gate and the dispatch of a small in-place command, and get_status with
// the credential store switched off.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <future>

#include "app/commands/guards.hpp"
#include "app/commands/registrars.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/state/state.hpp"
#include "bench/app_home.hpp"
#include "core/async/runtime.hpp"

namespace brelin {
namespace {

constexpr std::string_view kToken = bench::kBenchToken;

class SignedIn : public ServerSession {
  public:
    bool is_signed_in() const override { return true; }
};

// A dispatcher over the program state; on a server library a signed-in user, so the gate looks the role up.
struct BenchApp : bench::AppHome {
    explicit BenchApp(bool server_library, CommandRegistry registry)
        : AppHome(server_library ? std::make_shared<SignedIn>() : nullptr) {
        if (server_library) state->user.set(AuthUser{"u", "u@example.com", "U", Role::User});
        dispatcher =
            Dispatcher::create(std::move(registry), [](std::function<void()> work) { work(); }).value();
    }
    ~BenchApp() { dispatcher.reset(); }

    std::unique_ptr<Dispatcher> dispatcher;
};

std::string token_body() {
    return R"({"token":")" + std::string(kToken) + R"("})";
}

// A command that only checks its token.
CommandResult token_checked(const CommandCall& call) {
    auto token = call.text("token");
    if (!token) return std::unexpected(token.error());
    if (auto refused = check_session_token(call.app(), *token)) return std::unexpected(*refused);
    return nullptr;
}

// A signed-in user on a server library, so the gate looks the role up; the command checks its token.
void BM_GateAndDispatchInPlace(benchmark::State& run) {
    CommandRegistry registry;
    registry.add("toggle_fullscreen", token_checked);
    BenchApp app(true, std::move(registry));
    std::string body = token_body();
    for (auto _ : run) {
        bool ok = false;
        ipc_entry(*app.dispatcher, app.state.get(),
                  IpcRequest{"toggle_fullscreen", body, {}, "main", "app://localhost"},
                  [&ok](IpcAnswer answer) { ok = answer.has_value(); });
        if (!ok) run.SkipWithError("the command failed");
    }
}
BENCHMARK(BM_GateAndDispatchInPlace);

// The program's path: the call posted to the runtime's ordered strand, run there, and its answer waited for,
// so the figure includes the two hand-overs between threads that every page call now makes.
void BM_CallThroughTheStrand(benchmark::State& run) {
    CommandRegistry registry;
    registry.add("toggle_fullscreen", token_checked);
    BenchApp app(true, std::move(registry));
    auto runtime = Runtime::start({.io_threads = 1, .blocking_threads = 2});
    IpcLane lane(runtime->ordered_strand(), *app.dispatcher);
    std::string body = token_body();
    for (auto _ : run) {
        std::promise<bool> answered;
        lane.deliver(app.state.get(), IpcRequest{"toggle_fullscreen", body, {}, "main", "app://localhost"},
                     [&answered](IpcAnswer answer) { answered.set_value(answer.has_value()); });
        if (!answered.get_future().get()) run.SkipWithError("the command failed");
    }
}
BENCHMARK(BM_CallThroughTheStrand)->Unit(benchmark::kMicrosecond);

// A refused call costs only the gate.
void BM_GateRefusal(benchmark::State& run) {
    BenchApp app(true, CommandRegistry{});
    for (auto _ : run) {
        bool refused = false;
        ipc_entry(*app.dispatcher, app.state.get(),
                  IpcRequest{"deleted_apps", "{}", {}, "main", "app://localhost"},
                  [&refused](IpcAnswer answer) { refused = !answer.has_value(); });
        benchmark::DoNotOptimize(refused);
    }
}
BENCHMARK(BM_GateRefusal);

void BM_GetStatus(benchmark::State& run) {
    CommandRegistry registry;
    // The handlers keep the services they were given: they live as long as the program.
    static AppServices services = process_services();
    register_all_commands(registry, services);
    BenchApp app(false, std::move(registry));
    app.state->config.with([](Config& config) {
        config.provider = "anthropic";
        config.providers["custom:lab"].model = "m";
    });
    std::string body = token_body();
    for (auto _ : run) {
        std::size_t size = 0;
        ipc_entry(*app.dispatcher, app.state.get(),
                  IpcRequest{"get_status", body, {}, "main", "app://localhost"},
                  [&size](IpcAnswer answer) { size = answer ? answer->size() : 0; });
        if (size == 0) run.SkipWithError("get_status failed");
    }
}
BENCHMARK(BM_GetStatus)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelin
