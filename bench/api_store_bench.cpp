// The library on a server over loopback: storing a 3 MiB file, exporting a 100 MB library into a file,
// merging a 100 MB library file into the server's (with the memory it costs: it is streamed, never held), and
// one groups call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "base/file.hpp"
#include "bench/loopback_server.hpp"
#include "bench/memory.hpp"
#include "core/api/api_store.hpp"
#include "core/api/shared_calls.hpp"
#include "core/sharing/inbox.hpp"

namespace brelin {
namespace {

// A fixed answer, whatever was uploaded: "ok" holds a pair of the file's record and a boolean. The
// size 3145728 is 3 * 1024 * 1024, the length BM_VFileAdd3MiB sends.
constexpr std::string_view kVFileAnswer =
    R"({"ok":[{"id":5,"name":"a.bin","folder_id":null,"mime":"application/octet-stream","kind":"file",)"
    R"("size":3145728,"sha256":"abc","description":"","tags":[],"source":"upload","source_path":null,)"
    R"("original_modified_at":null,"created_at":1,"updated_at":2,"last_opened_at":null,"open_count":0},true]})";
// Decimal megabytes: 100,000,000 bytes. The export route, the merge's source file and the check of
// what the server received all depend on this one number.
constexpr std::size_t kExportBytes = 100u * 1000 * 1000;

// The routes of a library server the benchmarks use.
void library_routes(httplib::Server& server) {
    // A handler without a content reader runs after httplib has read the whole body, so the answer
    // goes out only once the upload is complete.
    server.Post("/v1/files", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(kVFileAnswer), "application/json");
    });
    server.Get("/v1/export", [](const httplib::Request&, httplib::Response& res) {
        // httplib calls the provider again with the length still to send until the total is
        // reached. With blocks of 262,144 bytes that takes 382 calls, the last one writing the
        // remaining 123,136.
        res.set_content_provider(kExportBytes, "application/octet-stream",
                                 [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                     // Static, so the block is filled on the first call only and
                                     // not again for each piece. The offset can be ignored because
                                     // all bytes are alike.
                                     static const std::string block(256 * 1024, 'L');
                                     return sink.write(block.data(), std::min(length, block.size()));
                                 });
    });
    server.Get("/v1/inbox", [](const httplib::Request&, httplib::Response& res) {
        // Built once, on the first request. The static lifetime also matters below: the provider
        // runs after this handler has returned, and it can name the string without capturing it.
        static const std::string inbox = [] {
            std::string out = "[";
            // The count must agree with the size BM_ListInbox500 expects.
            for (int i = 0; i < 500; ++i) {
                if (i > 0) out += ',';
                out +=
                    R"({"id":)" + std::to_string(i) +
                    R"(,"from_name":"Bo","from_email":"bo@example.org","title":"A clock for the kitchen",)"
                    R"("prompt":"a clock with big digits and a timer","note":"for you","sent_at":1700000000,)"
                    R"("thumb":null,"gun":null})";
            }
            return out + "]";
        }();
        // With its length given the body goes out as it is: a compressed one would time the test server.
        res.set_content_provider(inbox.size(), "application/json",
                                 [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // Here the content differs by position, so each piece starts
                                     // at the offset and is cut to what is left of the string.
                                     return sink.write(inbox.data() + offset,
                                                       std::min(length, inbox.size() - offset));
                                 });
    });
    server.Get("/v1/groups", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"([{"id":"g1","name":"Choir"}])", "application/json");
    });
}

void BM_VFileAdd3MiB(benchmark::State& state) {
    bench::LoopbackServer server(library_routes);
    auto client = api::connect_api_server(server.url(), "tok");
    if (!client) return state.SkipWithError("no client");
    api::ApiStore store(*client);
    NewVFile file;
    file.name = "a.bin";
    // Made once outside the loop; each iteration uploads the same bytes, and the route stores
    // nothing, so later iterations meet the same server state as the first.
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
    bench::LoopbackServer server(library_routes);
    auto client = api::connect_api_server(server.url(), "tok");
    if (!client) return state.SkipWithError("no client");
    api::ApiStore store(*client);
    // The process id in the name keeps two runs at the same time from writing to one file.
    const auto target = std::filesystem::temp_directory_path() /
                        ("brelin-export-bench-" + std::to_string(::getpid()) + ".sqlite");
    for (auto _ : state) {
        auto exported = store.export_to(target.string());
        if (!exported) state.SkipWithError("the export failed");
    }
    // Reached after a failed export too, since SkipWithError only marks the run and does not leave
    // the function.
    std::filesystem::remove(target);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kExportBytes));
}
// One fixed iteration, so the library does not repeat the 100 MB transfer to reach its minimum
// time.
BENCHMARK(BM_Export100MB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Merge100MB(benchmark::State& state) {
    // The server takes the body piece by piece, so the memory measured is the client's alone.
    std::atomic<std::size_t> received{0};
    // The handler runs on a server thread and writes to the counter by reference, hence the
    // atomic, which is declared before the server so that it outlives it.
    bench::LoopbackServer server([&received](httplib::Server& s) {
        s.Post("/v1/merge", [&received](const httplib::Request&, httplib::Response& res,
                                        const httplib::ContentReader& content) {
            std::size_t n = 0;
            // Returning true asks for the next piece; false would break off the reading. The
            // pieces are counted and dropped.
            content([&n](const char*, std::size_t length) {
                n += length;
                return true;
            });
            // Assigned, not added, so the counter holds the size of the latest request alone. It
            // is set before the answer, so the count is in place when the client gets its reply.
            received = n;
            res.set_content(R"({"ok":{"apps":1,"versions":1,"prompts":0,"turns":0,"files":0,"connectors":0,)"
                            R"("connectors_skipped":false,"connectors_need_secrets":[]}})",
                            "application/json");
        });
    });
    auto client = api::connect_api_server(server.url(), "tok");
    if (!client) return state.SkipWithError("no client");
    api::ApiStore store(*client);
    const auto source = std::filesystem::temp_directory_path() /
                        ("brelin-merge-bench-" + std::to_string(::getpid()) + ".sqlite");
    {
        // The inner block ends the life of the descriptor and the 1 MB buffer before memory is
        // measured. O_TRUNC empties a leftover file of the same name, which keeps the length
        // exact.
        UniqueFd file(::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const std::string block(1000 * 1000, 'M');
        // 100 blocks of 1,000,000 bytes give exactly kExportBytes. The division rounds down, so a
        // block size that does not divide the total would leave the file short and fail the check
        // in the loop.
        for (std::size_t i = 0; i < kExportBytes / block.size(); ++i) write_all_fd(file.get(), block);
    }
    long growth_kib = 0;
    for (auto _ : state) {
        // The order matters: the current resident size is taken first, then the peak is reset,
        // then the merge runs. VmHWM is a high-water mark, so without the reset it could still
        // show a peak from an earlier benchmark.
        const long before = bench::status_kib("VmRSS:");
        bench::reset_peak();
        auto merged = store.merge(source.string());
        // Both values are in KiB, and the largest growth of the iterations is kept. A peak 20,480
        // KiB above the starting size is reported below as 20 MiB.
        growth_kib = std::max(growth_kib, bench::status_kib("VmHWM:") - before);
        // Success alone is not enough: the byte count also shows that the whole file reached the
        // server.
        if (!merged || received != kExportBytes) state.SkipWithError("the merge failed");
    }
    std::filesystem::remove(source);
    state.counters["memory_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kExportBytes));
}
BENCHMARK(BM_Merge100MB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_GroupCall(benchmark::State& state) {
    bench::LoopbackServer server(library_routes);
    auto client = api::connect_api_server(server.url(), "tok");
    if (!client) return state.SkipWithError("no client");
    for (auto _ : state) {
        // The first star unwraps the connection result, the second the pointer inside it. The call
        // goes straight to the client, with no ApiStore in between.
        auto answer = api::groups_call(**client, "GET", "/v1/groups", std::nullopt);
        if (!answer) state.SkipWithError("the call failed");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_GroupCall)->Unit(benchmark::kMicrosecond);

// The inbox of 500 entries as the inbox card asks for it.
void BM_ListInbox500(benchmark::State& state) {
    bench::LoopbackServer server(library_routes);
    auto client = api::connect_api_server(server.url(), "tok");
    if (!client) return state.SkipWithError("no client");
    for (auto _ : state) {
        auto items = fetch_inbox(**client, true);
        // A successful answer with fewer or more entries also counts as a failure, so a reader
        // that drops entries cannot pass as a fast one.
        if (!items || items->size() != 500) state.SkipWithError("the inbox did not read");
        benchmark::DoNotOptimize(items);
    }
}
BENCHMARK(BM_ListInbox500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
