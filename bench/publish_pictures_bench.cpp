// Pictures of a published page: a cache hit (target under 50 µs, the bytes handed out without a copy), and a
// web picture of 40 MiB without a declared length refused at the cap, with the peak extra memory of the
// refusal (target under 35 MiB; the counter rss_growth_MiB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "app/publishing/publish_pictures.hpp"
#include "app/state/state.hpp"
#include "bench/loopback_server.hpp"
#include "bench/memory.hpp"
#include "core/http/client.hpp"
#include "core/tests/temp_env.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

using bench::reset_peak;
using bench::status_kib;

struct BenchApp {
    BenchApp() {
        store = open_sqlite_store((dir.path() / "library.sqlite").string()).value();
        state = std::make_unique<AppState>("token", Config{}, store, nullptr);
        state->http = http::Client::open({.user_agent = "Brelin-bench"}).value();
        options.cache = &cache;
        options.address_allowed = [](std::string_view) { return true; };
    }
    testing::TempDir dir;
    std::shared_ptr<SqliteStore> store;
    std::unique_ptr<AppState> state;
    PictureCache cache;
    PictureLoadOptions options;
};

publish::PictureSource web(std::string url) {
    publish::PictureSource source;
    source.kind = publish::PictureKind::Web;
    source.url = std::move(url);
    return source;
}

void BM_PictureCacheHit(benchmark::State& state) {
    BenchApp app;
    // A full cache of 3 MiB pictures; the one asked for is the oldest, the last one a look-up reaches.
    std::shared_ptr<const std::string> wanted;
    for (int i = 0; i < 12; ++i) {
        auto bytes = std::make_shared<const std::string>(3u << 20, static_cast<char>(i));
        if (i == 0) wanted = bytes;
        const publish::PictureSource source = web("https://pictures.example/" + std::to_string(i) + ".jpg");
        app.cache.insert(std::make_shared<const PictureCache::Entry>(
            PictureCache::Entry{"web:" + source.url, source, bytes, 0}));
    }
    const publish::PictureSource source = web("https://pictures.example/0.jpg");
    for (auto _ : state) {
        auto loaded = load_picture(*app.state, source, app.options);
        if (!loaded || loaded->bytes != wanted) {
            state.SkipWithError("the cached bytes were not handed out");
            break;
        }
        benchmark::DoNotOptimize(loaded->bytes.get());
    }
}
BENCHMARK(BM_PictureCacheHit)->Unit(benchmark::kMicrosecond);

void BM_WebPictureOfFortyMebibytesRefused(benchmark::State& state) {
    bench::LoopbackServer server([](httplib::Server& routes) {
        routes.Get("/huge.png", [](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("image/png",
                                                  [](std::size_t offset, httplib::DataSink& sink) {
                                                      if (offset >= (40u << 20)) {
                                                          sink.done();
                                                          return true;
                                                      }
                                                      static const std::string piece(256 << 10, 'x');
                                                      return sink.write(piece.data(), piece.size());
                                                  });
        });
    });
    BenchApp app;
    const publish::PictureSource source = web(server.url() + "/huge.png");
    long growth_kib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_peak();
        const long before = status_kib("VmRSS:");
        state.ResumeTiming();
        auto loaded = load_picture(*app.state, source, app.options);
        state.PauseTiming();
        growth_kib = std::max(growth_kib, status_kib("VmHWM:") - before);
        if (loaded || !loaded.error().ends_with("it is too large.")) {
            state.SkipWithError(loaded ? "the picture was taken" : loaded.error().c_str());
            return;
        }
        state.ResumeTiming();
    }
    state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}
BENCHMARK(BM_WebPictureOfFortyMebibytesRefused)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brelin
