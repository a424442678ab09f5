// MCP servers over standard input and output, against the test server of the connector tests: a round trip
// with 100 requests in flight (target p50 under 200 µs per request, p99 under 2 ms), and spawn to tools
// listed (target 10 ms beside the server's own start).

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/connectors/mcp/client.hpp"
#include "core/async/when_all.hpp"

namespace brelin {
namespace {

#ifdef BRELIN_MCP_TEST_SERVER
// Runs an io_context on a thread of its own so that the benchmark thread can start coroutines and
// block for their results. The thread is declared last because it uses `io` at once, and members
// are built in order of declaration.
struct Loop {
    asio::io_context io;
    // Without this guard io.run() would return as soon as nothing is pending, and later tasks
    // would never run.
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
        work.reset();
        // Drops what is still waiting instead of finishing it; the join then makes sure the thread
        // has left `io` before it is destroyed.
        io.stop();
        thread.join();
    }
    template <typename T>
    T run(asio::awaitable<T> task) {
        // get() blocks until the task ends and rethrows its exception. Called from the loop's own
        // thread it would wait for itself forever.
        return asio::co_spawn(io, std::move(task), asio::use_future).get();
    }
};

asio::awaitable<void> one_call(std::shared_ptr<McpClient> client) {
    Json params = Json::object();
    params["arguments"] = Json::object();
    params["name"] = "read.file";
    co_await client->request("tools/call", std::move(params), std::chrono::seconds(10));
}

asio::awaitable<bool> hundred_calls(std::shared_ptr<McpClient> client) {
    std::vector<asio::awaitable<void>> calls;
    // An asio awaitable does not start until it is awaited, so this only collects the calls;
    // when_all below sets them going together.
    for (int i = 0; i < 100; ++i) calls.push_back(one_call(client));
    co_await when_all(std::move(calls));
    co_return true;
}

LaunchSpec test_server(const std::filesystem::path& log) {
    return LaunchSpec{BRELIN_MCP_TEST_SERVER, {"--log", log.string()}, {}, {}};
}

void BM_McpHundredRequestsInFlight(benchmark::State& state) {
    Loop loop;
    // The server is started once, outside the timing, and serves every iteration.
    auto started = loop.run(start_mcp_server(test_server("/dev/null"), std::chrono::seconds(10)));
    if (!started) {
        state.SkipWithError(started.error().c_str());
        return;
    }
    std::shared_ptr<McpClient> client = started->client;
    for (auto _ : state) {
        loop.run(hundred_calls(client));
    }
    // Counts single requests, so the item rate is per request while the time shown is per hundred.
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_McpHundredRequestsInFlight)->Unit(benchmark::kMillisecond);

void BM_McpSpawnToToolsListed(benchmark::State& state) {
    Loop loop;
    for (auto _ : state) {
        // `started` goes out of scope inside the loop, so releasing it is part of the measured
        // time, as is the launch.
        auto started = loop.run(start_mcp_server(test_server("/dev/null"), std::chrono::seconds(10)));
        if (!started) {
            state.SkipWithError(started.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(started->tools.size());
    }
}
BENCHMARK(BM_McpSpawnToToolsListed)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace brelin
