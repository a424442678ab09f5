// Running system operations: a command printing 1 GiB (time, and the peak memory it adds) and one capturing
// 600 KB, a 20 MiB web answer from a loopback server, folder_read of a small file with its checks, and
// cutting a 1 MB result for the model.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "app/agent/agent_tool.hpp"
#include "app/tools/exec/folders.hpp"
#include "app/tools/exec/http.hpp"
#include "app/tools/exec/run.hpp"
#include "app/tools/sysop/paths.hpp"
#include "core/async/runtime.hpp"
#include "core/http/client.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

// The process's resident memory and its peak, in KiB.
std::pair<long, long> memory_kib() {
    // Linux only. If the file cannot be opened, both numbers stay 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    long rss = 0, peak = 0;
    while (std::getline(in, line)) {
        // Both labels are six characters long. std::stol skips the blanks after the label and
        // stops at the unit, so "VmRSS:   5120 kB" gives 5120.
        if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
        if (line.starts_with("VmHWM:")) peak = std::stol(line.substr(6));
    }
    return {rss, peak};
}

// Lets the peak start again from what is resident now.
void reset_peak() {
    // Writing 5 to this Linux file sets the peak back to the present resident size. The temporary
    // stream is closed at the end of the statement, which is what sends the write out.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Runs a coroutine on the runtime and blocks the calling thread until it is done, so it must not
// be called from the runtime's own I/O thread, which would wait for itself.
template <typename T>
T run_now(Runtime& runtime, asio::awaitable<T> work) {
    std::optional<T> out;
    // The lambda captures nothing and takes its inputs as parameters, because a coroutine keeps
    // its parameters in its own frame while captures stay in the lambda object. The reference to
    // out holds because the wait below ends before out goes.
    auto wrapper = [](asio::awaitable<T> inner, std::optional<T>& into) -> asio::awaitable<void> {
        into = co_await std::move(inner);
    };
    runtime.spawn(wrapper(std::move(work), out)).wait();
    return std::move(*out);
}

void command_bench(benchmark::State& state, const std::string& command) {
    auto runtime = Runtime::start({.io_threads = 1, .blocking_threads = 1});
    long extra = 0;
    for (auto _ : state) {
        // The order matters: the peak is reset first, then the resident size is read, then the
        // command runs. With 20,000 KiB before and a peak of 23,000 KiB the command added 3,000.
        // The largest value over all iterations is reported.
        reset_peak();
        const long before = memory_kib().first;
        auto answer = run_now(*runtime, run_command(command, std::nullopt));
        if (!answer) state.SkipWithError(answer.error().c_str());
        extra = std::max(extra, memory_kib().second - before);
        benchmark::DoNotOptimize(answer);
    }
    state.counters["peak_extra_kib"] = static_cast<double>(extra);
}

// The memory counted is this process's own, not that of head, so it shows how much of the printed
// gigabyte is held here.
void BM_CommandPrinting1GiB(benchmark::State& state) {
    command_bench(state, "head -c 1073741824 /dev/zero");
}
BENCHMARK(BM_CommandPrinting1GiB)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CommandCapturing600KB(benchmark::State& state) {
    // tr turns the zero bytes into the letter a, so the captured output is 600,000 bytes of plain
    // text.
    command_bench(state, "head -c 600000 /dev/zero | tr '\\0' a");
}
BENCHMARK(BM_CommandCapturing600KB)->Unit(benchmark::kMillisecond);

void BM_WebAnswer20MiB(benchmark::State& state) {
    // The handler refers to this string instead of owning it, so it is declared before the server
    // and outlives it.
    const std::string body(20 * 1024 * 1024, 'w');
    httplib::Server server;
    server.Get("/big",
               [&](const httplib::Request&, httplib::Response& r) { r.set_content(body, "text/plain"); });
    server.set_tcp_nodelay(true);  // an answer is not held back for the client's delayed ACK
    const int port = server.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server is stopped, so it gets its own thread. The port is
    // already bound and known by then, and the loop below waits until the server accepts requests
    // before the first one is sent.
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        auto runtime = Runtime::start({.io_threads = 1, .blocking_threads = 1});
        auto client = *http::Client::open(http::shared_client_options(&runtime->io()));
        sysop::HttpRequest op;
        op.url = web::parse_url(fmt::format("http://127.0.0.1:{}/big", port)).value();
        op.method = "GET";
        long extra = 0;
        for (auto _ : state) {
            reset_peak();
            const long before = memory_kib().first;
            auto answer = run_now(*runtime, http_request(*client, op));
            if (!answer) state.SkipWithError(answer.error().c_str());
            extra = std::max(extra, memory_kib().second - before);
            benchmark::DoNotOptimize(answer);
        }
        state.counters["peak_extra_kib"] = static_cast<double>(extra);
        // The client was opened on the runtime's I/O context, so it goes before the runtime does;
        // both are gone before the server stops.
        client.reset();
    }
    // Stopping makes listen_after_bind return, and only then can the join finish. A thread
    // destroyed without being joined would end the process.
    server.stop();
    serving.join();
}
BENCHMARK(BM_WebAnswer20MiB)->Unit(benchmark::kMillisecond);

void BM_FolderReadSmallFile(benchmark::State& state) {
    std::random_device random;
    const fs::path root =
        fs::temp_directory_path() / fmt::format("brelin-bench-folder-{}{}", random(), random());
    fs::create_directories(root / "notes");
    std::ofstream(root / "notes" / "todo.txt") << std::string(2000, 't');
    const std::vector<Folder> folders{{"Docs", root.string()}};
    // The path is resolved once, before the loop, so only folder_read itself is measured.
    const sysop::FolderRead op{folder_relative_path(folders, "Docs", "notes/todo.txt").value(), false};
    for (auto _ : state) benchmark::DoNotOptimize(folder_read(op));
    std::error_code ignored;
    fs::remove_all(root, ignored);
}
BENCHMARK(BM_FolderReadSmallFile)->Unit(benchmark::kMicrosecond);

void BM_CutOneMegabyteResult(benchmark::State& state) {
    std::string text;
    // Each line has an é, two bytes in UTF-8, so a cut at a byte position can fall inside a
    // character and the cutting has to deal with that.
    for (int i = 0; text.size() < 1'000'000; ++i) text += fmt::format("line {} of the output, é\n", i);
    const Json result = Json{{"exit_code", 0}, {"stderr", ""}, {"stdout", text}};
    for (auto _ : state) benchmark::DoNotOptimize(cut_for_model(result));
}
BENCHMARK(BM_CutOneMegabyteResult)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
