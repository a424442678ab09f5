// The library on a server over loopback: storing a 3 MiB file, exporting a 100 MB library into a file, and
// one groups call.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "core/api/api_store.hpp"
#include "core/api/shared_calls.hpp"

namespace brelin {
namespace {

constexpr std::string_view kVFileAnswer =
    R"({"ok":[{"id":5,"name":"a.bin","folder_id":null,"mime":"application/octet-stream","kind":"file",)"
    R"("size":3145728,"sha256":"abc","description":"","tags":[],"source":"upload","source_path":null,)"
    R"("original_modified_at":null,"created_at":1,"updated_at":2,"last_opened_at":null,"open_count":0},true]})";
constexpr std::size_t kExportBytes = 100u * 1000 * 1000;

class LibraryServer {
  public:
    LibraryServer() {
        server_.Get("/v1/health", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"name":"moxalt-server","version":"1","protocol":2})", "application/json");
        });
        server_.Post("/v1/files", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(kVFileAnswer), "application/json");
        });
        server_.Get("/v1/export", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(kExportBytes, "application/octet-stream",
                                     [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         static const std::string block(256 * 1024, 'L');
                                         const std::size_t n = std::min(length, block.size());
                                         (void)offset;
                                         return sink.write(block.data(), n);
                                     });
        });
        server_.Get("/v1/groups", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"([{"id":"g1","name":"Choir"}])", "application/json");
        });
        server_.set_tcp_nodelay(true);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LibraryServer() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

void BM_VFileAdd3MiB(benchmark::State& state) {
    LibraryServer server;
    auto client = api::connect_api_server(server.url(), "tok");
    if (!client) return state.SkipWithError("no client");
    api::ApiStore store(*client);
    NewVFile file;
    file.name = "a.bin";
    const std::string bytes(3u * 1024 * 1024, 'b');
    for (auto _ : state) {
        auto added = store.vfile_add(file, bytes);
        if (!added) state.SkipWithError("the upload failed");
        benchmark::DoNotOptimize(added);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_VFileAdd3MiB)->Unit(benchmark::kMillisecond);

void BM_Export100MB(benchmark::State& state) {
    LibraryServer server;
    auto client = api::connect_api_server(server.url(), "tok");
    if (!client) return state.SkipWithError("no client");
    api::ApiStore store(*client);
    const auto target = std::filesystem::temp_directory_path() /
                        ("brelin-export-bench-" + std::to_string(::getpid()) + ".sqlite");
    for (auto _ : state) {
        auto exported = store.export_to(target.string());
        if (!exported) state.SkipWithError("the export failed");
    }
    std::filesystem::remove(target);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kExportBytes));
}
BENCHMARK(BM_Export100MB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_GroupCall(benchmark::State& state) {
    LibraryServer server;
    auto client = api::connect_api_server(server.url(), "tok");
    if (!client) return state.SkipWithError("no client");
    for (auto _ : state) {
        auto answer = api::groups_call(**client, "GET", "/v1/groups", std::nullopt);
        if (!answer) state.SkipWithError("the call failed");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_GroupCall)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelin
