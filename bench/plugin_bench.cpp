// Script plugins: compiling a large manifest, filling a url and checking its host, and one tool call on
// loopback beside a bare HTTP request to the same route.
#include <benchmark/benchmark.h>

#include <asio.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench/loopback_server.hpp"
#include "core/connectors/plugin/connector.hpp"
#include "core/connectors/plugin/request.hpp"

namespace brelin {
namespace {

// About 128 KB: 40 tools, each with parameters, query, headers and a JSON body.
std::string big_manifest(std::string_view host) {
    // The tool templates use fields f0 to f3 and arguments p0 to p7. The other 28 fields, the last
    // four parameters of each tool and the runs of one letter only add bulk for the compiler to
    // read.
    std::string text = "id = \"big\"\nname = \"Big\"\ndescription = \"A large plugin\"\nguide = \"" +
                       std::string(1500, 'g') + "\"\nallowed_hosts = [\"" + std::string(host) +
                       "\", \"*.example.com\"]\n";
    for (int f = 0; f < 32; ++f)
        text += "[[fields]]\nkey = \"f" + std::to_string(f) + "\"\nlabel = \"Field\"\nhelp = \"" +
                std::string(200, 'h') + "\"\n";
    for (int t = 0; t < 40; ++t) {
        text += "[[tools]]\nname = \"tool" + std::to_string(t) +
                "\"\ntitle = \"Tool\"\naccess = \"send\"\ndescription = \"" + std::string(900, 'd') + "\"\n";
        for (int p = 0; p < 12; ++p)
            text += "[[tools.params]]\nname = \"p" + std::to_string(p) +
                    "\"\nrequired = true\ndescription = \"" + std::string(60, 'p') + "\"\n";
        // Placeholders stand in the url, the query, the headers and at two depths of the JSON
        // body, both alone and inside longer text such as "x{{f1}}". {{f0}} is the whole start of
        // the url, so the host is known only once the field has a value.
        text +=
            "[tools.http]\nmethod = \"POST\"\nurl = \"{{f0}}/items/{{args.p0}}/{{args.p1}}\"\n"
            "query = { a = \"{{args.p2}}\", b = \"{{args.p3}}\", c = \"x{{f1}}\" }\n"
            "headers = { \"X-Key\" = \"{{f2}}\", \"X-Other\" = \"{{args.p4}}\" }\n"
            "body = { one = \"{{args.p5}}\", two = [\"{{args.p6}}\", { three = \"{{args.p7}} and {{f3}}\" }] "
            "}\n";
    }
    return text;
}

void BM_CompileLargeManifest(benchmark::State& state) {
    const std::string text = big_manifest("api.example.org");
    // Reports the manifest's size beside the time, since the time only means something for a known
    // size.
    state.counters["bytes"] = static_cast<double>(text.size());
    for (auto _ : state) {
        auto plugin = compile_plugin(text, "hash", PluginInfo::Source::User, "/p");
        if (!plugin) state.SkipWithError(plugin.error().c_str());
        benchmark::DoNotOptimize(plugin);
    }
}
BENCHMARK(BM_CompileLargeManifest)->Unit(benchmark::kMillisecond);

void BM_FillUrlAndCheckHost(benchmark::State& state) {
    auto plugin = *compile_plugin(big_manifest("api.example.org"), "hash", PluginInfo::Source::User, "/p");
    // This host is not the manifest's own api.example.org, so it is allowed only through the
    // "*.example.com" entry.
    const ConnectorValues values{{"f0", "https://api.example.com/v2"}};
    // Only the two arguments that the url's path names are given: one with a slash and a space
    // inside a single path segment, and one that is a number instead of a string.
    const Json arguments = {{"p0", "a/b c"}, {"p1", 42}};
    // All 40 tools share one request template, so the index makes no difference.
    const RequestTemplate& request = plugin->spec().tools[7].request;
    for (auto _ : state) {
        auto url = plugin_request_url(plugin->spec(), request, values, arguments);
        if (!url) state.SkipWithError(url.error().c_str());
        benchmark::DoNotOptimize(url);
    }
}
BENCHMARK(BM_FillUrlAndCheckHost)->Unit(benchmark::kMicrosecond);

// With id 7 the url becomes the server's own url plus "/item/7", the route serve_item answers.
constexpr std::string_view kLoopbackPlugin = R"(id = "loop"
name = "Loop"
description = "Loopback"
guide = "Use it."
allowed_hosts = ["127.0.0.1"]
[[fields]]
key = "base"
label = "Base"
[[tools]]
name = "get"
title = "Get"
description = "D"
params = [{ name = "id", required = true }]
[tools.http]
url = "{{base}}/item/{{args.id}}"
)";

// One runtime thread, as the program has; each iteration awaits one request on it.
class Runtime {
  public:
    // The work guard keeps io_.run() from returning while no request is pending. Without it the
    // thread could end before the first request, and run() would then wait forever.
    Runtime() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    // The guard has to go before the join: run() returns only once the guard is gone and no work
    // is left.
    ~Runtime() {
        work_.reset();
        thread_.join();
    }
    template <typename T>
    T run(asio::awaitable<T> task) {
        // Blocks the caller until the task has finished on the runtime thread, so it must not be
        // called from that thread.
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

  private:
    // The order of the members matters: the thread starts last, when the context and the guard
    // already exist.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Both loopback benchmarks use this route and body, so the difference between their times is what
// the plugin layer adds.
void serve_item(httplib::Server& server) {
    server.Get("/item/7", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"id":7,"name":"seven"})", "application/json");
    });
}

void BM_PluginCallOnLoopback(benchmark::State& state) {
    bench::LoopbackServer server(serve_item);
    auto plugin = *compile_plugin(kLoopbackPlugin, "hash", PluginInfo::Source::User, "/p");
    Runtime runtime;
    const ConnectorValues values{{"base", server.url()}};
    for (auto _ : state) {
        auto answer = runtime.run(plugin->call("get", values, Json{{"id", "7"}}));
        if (!answer) state.SkipWithError(answer.error().c_str());
    }
}
// Wall-clock time is needed because the request runs on other threads while this one only waits.
BENCHMARK(BM_PluginCallOnLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareHttpRequestOnLoopback(benchmark::State& state) {
    bench::LoopbackServer server(serve_item);
    auto client = *plugin_http_client();
    // Declared after the client, so the runtime's thread is joined before the client is destroyed.
    Runtime runtime;
    const std::string url = server.url() + "/item/7";
    for (auto _ : state) {
        // The coroutine uses the lambda's captures by reference. That holds because the temporary
        // lambda lives until the full expression ends, and run() returns only after the coroutine
        // has finished.
        auto body = runtime.run([&]() -> asio::awaitable<std::expected<std::string, std::string>> {
            http::Request request;
            request.url = url;
            auto response = co_await client->send(std::move(request));
            if (!response) co_return std::unexpected(response.error());
            co_return co_await response->read_all(kMaxAnswerBytes);
        }());
        if (!body) state.SkipWithError(body.error().c_str());
    }
}
BENCHMARK(BM_BareHttpRequestOnLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace brelin
