// Updates and the person's data at real sizes: a 100 MB update package streamed over loopback (chunked, as a
// feed behind a proxy serves it) into its private file with the signature checked (target under 3 s, memory
// growth under 32 MB), and "Download my data" of a 200 MB library (memory growth under 32 MB): one of 200
// apps with 1 MB pages, and one of 5,000 apps with pages of 10 to 30 KB, each page kept twice (the app and
// its first version), as people's libraries are. The quick run of CI writes libraries of a tenth of the size
// unless BRELIN_BENCH_LARGE is set; the "library_MB" counter tells which ran.

#include <benchmark/benchmark.h>

#include <fstream>
#include <random>

#include "app/commands/my_data.hpp"
#include "base/file.hpp"
#include "base/private_files.hpp"
#include "bench/bench_files.hpp"
#include "bench/library_fixture.hpp"
#include "bench/loopback_server.hpp"
#include "core/http/client.hpp"
#include "core/updates/tests/test_signer.hpp"
#include "core/updates/update_download.hpp"
#include "core/zip_archive.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
    return 0;
}
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_UpdatePackageToVerifiedFile_100MB(benchmark::State& state) {
    const std::string package = bench::random_bytes(100 * 1000 * 1000, 7);
    updates::testing::TestSigner signer;
    const auto key = *updates::read_minisign_key(signer.public_key_setting());
    const auto signature = *updates::read_minisign_signature(signer.manifest_signature(package));
    bench::LoopbackServer server([&package](httplib::Server& s) {
        s.Get("/pkg", [&package](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream",
                [&package, at = std::size_t(0)](std::size_t, httplib::DataSink& sink) mutable {
                    const std::size_t n = std::min<std::size_t>(64 * 1024, package.size() - at);
                    if (n == 0) {
                        sink.done();
                        return true;
                    }
                    sink.write(package.data() + at, n);
                    at += n;
                    return true;
                });
        });
    });
    auto client = *http::Client::open({.user_agent = "MoxAlt/0.9.3"});
    bench::TempFolder dir("brelin-update-bench");
    long growth_kib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = PrivateFolder::make(dir.path, "update-");
        auto file = create_private_file(folder->path() / "update.AppImage");
        reset_peak();
        const long before = status_kib("VmRSS:");
        state.ResumeTiming();
        auto done = bench::run_awaitable(
            updates::download_verified(*client, server.url() + "/pkg", file->get(), key, signature, nullptr));
        state.PauseTiming();
        growth_kib = std::max(growth_kib, status_kib("VmHWM:") - before);
        if (!done) {
            state.SkipWithError(done.error().c_str());
            return;
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package.size()));
    state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}
BENCHMARK(BM_UpdatePackageToVerifiedFile_100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A library file of about `megabytes` MB: apps with 1 MB pages that do not compress to nothing.
fs::path library_of(const bench::TempFolder& dir, int megabytes) {
    const fs::path file = dir.path / "library.sqlite";
    auto store = open_sqlite_store(file.string()).value();
    std::mt19937 rng(11);
    for (int i = 0; i < megabytes; ++i) {
        std::string page = "<!doctype html><p>";
        while (page.size() < 1000 * 1000) page += std::to_string(rng()) + " ";
        (void)store->insert_app("request " + std::to_string(i), "App " + std::to_string(i), page, "bench",
                                "model", "en");
    }
    return file;
}

void BM_DownloadMyData_LocalLibrary(benchmark::State& state) {
    const int megabytes = std::getenv("BRELIN_BENCH_LARGE") != nullptr ? 200 : 20;
    bench::TempFolder dir("brelin-my-data-bench");
    auto store = open_sqlite_store(library_of(dir, megabytes).string()).value();
    long growth_kib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_peak();
        const long before = status_kib("VmRSS:");
        state.ResumeTiming();
        auto written = write_my_data(dir.path / "my-data.zip", nullptr, *store);
        state.PauseTiming();
        growth_kib = std::max(growth_kib, status_kib("VmHWM:") - before);
        if (!written) {
            state.SkipWithError(written.error().c_str());
            return;
        }
        state.ResumeTiming();
    }
    state.counters["library_MB"] = megabytes;
    state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}
BENCHMARK(BM_DownloadMyData_LocalLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The library people have: thousands of apps with pages of 10 to 30 KB (about 200 MB with their versions).
void BM_DownloadMyData_ThousandsOfApps(benchmark::State& state) {
    const int apps = bench::large_wanted() ? 5000 : 500;
    bench::Library library = bench::build("brelin-my-data-apps-", apps, 10 * 1024, 17, 30 * 1024);
    const fs::path target = library.dir / "my-data.zip";
    long growth_kib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_peak();
        const long before = status_kib("VmRSS:");
        state.ResumeTiming();
        auto written = write_my_data(target, nullptr, *library.store);
        state.PauseTiming();
        growth_kib = std::max(growth_kib, status_kib("VmHWM:") - before);
        if (!written) {
            state.SkipWithError(written.error().c_str());
            return;
        }
        state.ResumeTiming();
    }
    state.counters["apps"] = apps;
    state.counters["library_MB"] = static_cast<double>(fs::file_size(library.path)) / 1e6;
    state.counters["archive_MB"] = static_cast<double>(fs::file_size(target)) / 1e6;
    state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}
BENCHMARK(BM_DownloadMyData_ThousandsOfApps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The archive step alone: the library copy streamed from its file into the archive. The whole command's
// figure above also holds the library's own memory map and page cache, which the Store keeps (file pages).
void BM_DownloadMyData_ArchiveStep(benchmark::State& state) {
    const int megabytes = std::getenv("BRELIN_BENCH_LARGE") != nullptr ? 200 : 20;
    bench::TempFolder dir("brelin-my-data-zip-bench");
    const fs::path library = dir.path / "copy.sqlite";
    {
        std::ofstream out(library, std::ios::binary);
        std::mt19937 rng(13);
        std::string piece;
        for (int i = 0; i < megabytes; ++i) {
            piece.clear();
            while (piece.size() < 1000 * 1000) piece += std::to_string(rng()) + " ";
            out << piece;
        }
    }
    long growth_kib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_peak();
        const long before = status_kib("VmRSS:");
        state.ResumeTiming();
        auto written = write_zip_file(dir.path / "my-data.zip",
                                      {{"account.json", "{}", {}}, {"library.sqlite", {}, library}}, 0600);
        state.PauseTiming();
        growth_kib = std::max(growth_kib, status_kib("VmHWM:") - before);
        if (!written) {
            state.SkipWithError(written.error().c_str());
            return;
        }
        state.ResumeTiming();
    }
    state.counters["library_MB"] = megabytes;
    state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}
BENCHMARK(BM_DownloadMyData_ArchiveStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace brelin
