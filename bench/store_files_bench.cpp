// Stored files and library transfer: adding a large file, a search page over many files, and exporting and
// replacing a large library.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "bench/bench_files.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

struct TempFolder : bench::TempFolder {
    TempFolder() : bench::TempFolder("brelin-bench-files") {}
};
using bench::random_bytes;

std::shared_ptr<SqliteStore> open_or_skip(benchmark::State& state, const std::string& path) {
    auto store = open_sqlite_store(path, KnownFolders{});
    if (!store) {
        state.SkipWithError(store.error().text().c_str());
        return nullptr;
    }
    return *store;
}

void BM_VFileAdd25MB(benchmark::State& state) {
    TempFolder dir;
    auto store = open_or_skip(state, dir.file("library.sqlite"));
    if (!store) return;
    const std::string bytes = random_bytes(25 * 1024 * 1024, 1);
    int n = 0;
    for (auto _ : state) {
        auto added = store->vfile_add(
            NewVFile{.name = fmt::format("big-{}.bin", n++), .mime = "application/zip"}, bytes);
        if (!added) state.SkipWithError(added.error().text().c_str());
    }
}
BENCHMARK(BM_VFileAdd25MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_VFilePageSearch20000(benchmark::State& state) {
    TempFolder dir;
    auto store = open_or_skip(state, dir.file("library.sqlite"));
    if (!store) return;
    {
        auto conn = store->lock_store_for_owner();
        auto tx = RollbackUnlessDone::begin(*conn);
        for (int i = 0; i < 20000; ++i) {
            (void)conn->execute(
                "INSERT INTO vfiles(owner, name, mime, size, sha256, description, tags, source, created_at, "
                "updated_at) VALUES ('', ?1, 'application/pdf', 1000, 'x', ?2, 'work,tax', 'upload', ?3, ?3)",
                {fmt::format("Report {} {}.pdf", 2000 + i % 30, i),
                 fmt::format("quarterly report number {}", i), i});
        }
        (void)tx->commit();
    }
    for (auto _ : state) {
        auto page = store->vfile_page(VFileQuery{.q = "report 2024", .limit = 100});
        if (!page) state.SkipWithError(page.error().text().c_str());
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_VFilePageSearch20000)->Unit(benchmark::kMillisecond);

// A browse page of the file explorer among 100,000 files (target under 100 ms): a folder sorted by name far
// from its start (0, and descending 2), and a search of every folder (1).
void BM_VFileBrowsePage100000(benchmark::State& state) {
    TempFolder dir;
    auto store = open_or_skip(state, dir.file("library.sqlite"));
    if (!store) return;
    const std::int64_t folder = store->vfolder_create(std::nullopt, "Photos").value().record.id;
    {
        auto conn = store->lock_store_for_owner();
        auto tx = RollbackUnlessDone::begin(*conn);
        for (int i = 0; i < 100000; ++i) {
            (void)conn->execute(
                "INSERT INTO vfiles(owner, folder_id, name, mime, size, sha256, description, tags, source, "
                "created_at, updated_at) VALUES ('', ?1, ?2, 'image/jpeg', 1000, 'x', '', '', 'upload', ?3, ?3)",
                {i % 2 ? std::optional<std::int64_t>(folder) : std::nullopt, fmt::format("IMG_{}.jpg", i), i});
        }
        (void)tx->commit();
    }
    const bool search = state.range(0) == 1;
    for (auto _ : state) {
        VFileQuery query{.folder = folder, .sort = "name", .desc = state.range(0) == 2, .limit = 200, .offset = 25000};
        if (search) query = VFileQuery{.q = "img_4", .sort = "size", .desc = true, .limit = 200};
        auto folders = store->vfolders();
        auto page = store->vfile_page(query);
        if (!page) state.SkipWithError(page.error().text().c_str());
        benchmark::DoNotOptimize(folders);
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_VFileBrowsePage100000)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// A library of about 200 MB: 200 stored files of 1 MB each and some apps.
std::shared_ptr<SqliteStore> large_library(benchmark::State& state, const std::string& path) {
    auto store = open_or_skip(state, path);
    if (!store) return nullptr;
    for (int i = 0; i < 200; ++i) {
        auto added = store->vfile_add(NewVFile{.name = fmt::format("f{}.bin", i), .mime = "application/zip"},
                                      random_bytes(1024 * 1024, static_cast<unsigned>(i)));
        if (!added) {
            state.SkipWithError(added.error().text().c_str());
            return nullptr;
        }
    }
    for (int i = 0; i < 200; ++i)
        (void)store->insert_app(fmt::format("make app {}", i), "App", std::string(20000, 'x'), "p", "m", "");
    return store;
}

void BM_Export200MBLibrary(benchmark::State& state) {
    TempFolder dir;
    auto store = large_library(state, dir.file("library.sqlite"));
    if (!store) return;
    for (auto _ : state) {
        if (auto ok = store->export_to(dir.file("export.sqlite")); !ok)
            state.SkipWithError(ok.error().text().c_str());
    }
}
BENCHMARK(BM_Export200MBLibrary)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Replace200MBLibrary(benchmark::State& state) {
    TempFolder dir;
    {
        auto source = large_library(state, dir.file("source.sqlite"));
        if (!source) return;
    }
    auto store = open_or_skip(state, dir.file("library.sqlite"));
    if (!store) return;
    for (auto _ : state) {
        if (auto ok = store->replace(dir.file("source.sqlite")); !ok)
            state.SkipWithError(ok.error().text().c_str());
    }
}
BENCHMARK(BM_Replace200MBLibrary)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace brelin
