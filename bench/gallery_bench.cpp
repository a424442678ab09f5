// The gallery: 48 card pictures asked for at once from a server that answers each after 20 ms (target: all
// in under 1.5 s, while a small task on the runtime still starts within 50 ms at p99), and the export of a
// gallery of 250 apps of 100 KB into one ZIP (target under 3 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/account/web_app_client.hpp"
#include "app/commands/gallery.hpp"
#include "app/state/state.hpp"
#include "bench/loopback_server.hpp"
#include "core/api/public_calls.hpp"
#include "core/async/runtime.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

using Clock = std::chrono::steady_clock;

void BM_FortyEightThumbsAtOnce(benchmark::State& run) {
    bench::LoopbackServer server([](httplib::Server& s) {
        // More threads than the 48 requests, so none waits for a free one: with 8, the 20 ms
        // answers would come in six batches and take at least 120 ms. The server takes ownership
        // of the pool.
        s.new_task_queue = [] { return new httplib::ThreadPool(64); };
        s.Get(R"(/v1/public/apps/o/(\d+)/thumb)", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            res.set_content("data:image/png;base64," + std::string(20'000, 'A'), "text/plain");
        });
    });
    // With only two I/O threads, a download that blocked one instead of suspending would soon show
    // in the waits of the small tasks below.
    auto runtime = Runtime::start({.io_threads = 2, .blocking_threads = 2});
    auto client = api::connect_api_server(server.url(), "", &runtime->io()).value();
    std::vector<double> waits_ms;
    for (auto _ : run) {
        // Fresh for each round, since a promise can be fulfilled only once. The coroutines share
        // ownership of both.
        auto left = std::make_shared<std::atomic<int>>(48);
        auto all = std::make_shared<std::promise<void>>();
        for (int i = 0; i < 48; ++i) {
            // The lambda captures nothing and takes everything as parameters. Parameters are
            // copied into the coroutine's frame, while captures would die with the temporary
            // lambda at the end of this statement, before the coroutine finishes.
            runtime->spawn([](std::shared_ptr<api::ApiClient> c, int id, std::shared_ptr<std::atomic<int>> n,
                              std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
                auto thumb = co_await api::get_public_app_thumb(c, "o", id);
                benchmark::DoNotOptimize(thumb);
                // `fetch_sub` gives the count before the subtraction, so just the last of the 48
                // sees 1 and fulfils the promise.
                if (n->fetch_sub(1) == 1) done->set_value();
            }(client, i, left, all));
        }
        // Meanwhile: how long a small task of the runtime waits to start (what get_status waits on).
        auto finished = all->get_future();
        // The 2 ms timeout paces the probes, and the wait ends early once the last picture is in.
        while (finished.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
            std::promise<void> ran;
            const auto posted = Clock::now();
            asio::post(runtime->io(), [&ran] { ran.set_value(); });
            ran.get_future().wait();
            // Includes waking this thread again, so it slightly overstates the wait to start.
            waits_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
        }
    }
    std::ranges::sort(waits_ms);
    // The waits of all rounds are taken together. With 200 of them the index is 198, with one it
    // is 0, so it stays below the size. There are none if each round ended within its first 2 ms.
    if (!waits_ms.empty()) run.counters["task_wait_p99_ms"] = waits_ms[waits_ms.size() * 99 / 100];
}
// Real time, because the work happens on other threads while this one mostly waits.
BENCHMARK(BM_FortyEightThumbsAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportGalleryOf250Apps(benchmark::State& run) {
    // Declared before the server, whose handler holds it by reference, so it outlives the server.
    const std::string page_html = "<html><body>" + std::string(100 * 1024, 'x') + "</body></html>";
    bench::LoopbackServer server([&page_html](httplib::Server& s) {
        // The health answer names no paging: every listing request gets the whole list, cut here.
        s.Get("/v1/public/apps", [](const httplib::Request&, httplib::Response& res) {
            std::string apps;
            for (int i = 0; i < 250; ++i)
                apps += (apps.empty() ? "" : ",") + std::string(R"({"owner":"o","owner_name":"O","id":)") +
                        std::to_string(i) + R"(,"title":"App","prompt":"p","updated":1})";
            res.set_content("[" + apps + "]", "application/json");
        });
        s.Get(R"(/v1/public/apps/o/(\d+))",
              [&page_html](const httplib::Request& req, httplib::Response& res) {
                  // The route matches digits only, so `stoi` has a number to read. Encoding the
                  // page happens within the timed export and counts in its figure.
                  nlohmann::json app = {{"id", std::stoi(req.matches[1])},
                                        {"title", "App"},
                                        {"html", page_html},
                                        {"windows", {{"extra", nlohmann::json::array()}, {"columns", 4}}}};
                  res.set_content(app.dump(), "application/json");
              });
    });
    auto store = open_sqlite_store(":memory:").value();
    AppState state("bench-token", Config{}, store, nullptr);
    state.services.web_app->set(api::connect_api_server(server.url(), "").value());
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "brelin-gallery-bench.zip";
    for (auto _ : run) {
        auto entries = gallery_archive_entries(state);
        // A short list would make the export look fast, so anything but 250 entries ends the run
        // with an error.
        if (!entries || entries->size() != 250) {
            run.SkipWithError("the gallery could not be read");
            break;
        }
        if (!write_zip_file(path, *entries)) run.SkipWithError("the archive could not be written");
    }
    // Gives false, not an error, when a failed read left no archive to remove.
    std::filesystem::remove(path);
}
BENCHMARK(BM_ExportGalleryOf250Apps)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brelin
