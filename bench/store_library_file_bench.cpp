// Opening and migrating the library file, and the line diff behind the version list.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "store/diff.hpp"
#include "store/sqlite/db.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

std::filesystem::path temp_folder() {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / ("brelin-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

void BM_OpenFreshLibrary(benchmark::State& state) {
    auto dir = temp_folder();
    int n = 0;
    for (auto _ : state) {
        auto store =
            open_sqlite_store((dir / ("library" + std::to_string(n++) + ".sqlite")).string(), KnownFolders{});
        if (!store) state.SkipWithError(store.error().text().c_str());
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenFreshLibrary)->Unit(benchmark::kMillisecond);

// A version-1 file: apps and requests without owners, chains or later columns.
void write_version1_fixture(const std::string& path, int apps, int requests) {
    auto db = Db::open(path);
    (void)(*db)->exec_sql(R"sql(
CREATE TABLE apps (id INTEGER PRIMARY KEY, prompt TEXT NOT NULL, prompt_norm TEXT NOT NULL, title TEXT NOT NULL,
  html TEXT NOT NULL, provider TEXT, model TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL, use_count INTEGER NOT NULL DEFAULT 0);
CREATE TABLE prompts (id INTEGER PRIMARY KEY, text TEXT NOT NULL, app_id INTEGER, from_cache INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
PRAGMA user_version = 1;
BEGIN;)sql");
    std::string page = "<!doctype html><html><head><title>App</title></head><body>" + std::string(2000, 'x') +
                       "</body></html>";
    for (int i = 1; i <= apps; ++i) {
        (void)(*db)->execute(
            "INSERT INTO apps(id, prompt, prompt_norm, title, html, created_at, updated_at, last_used_at) "
            "VALUES (?1, ?2, ?2, '', ?3, ?1, ?1, ?1)",
            {i, "make app number " + std::to_string(i), page});
    }
    for (int i = 1; i <= requests; ++i) {
        (void)(*db)->execute("INSERT INTO prompts(text, app_id, created_at) VALUES (?1, ?2, ?3)",
                             {"request " + std::to_string(i), 1 + i % apps, i});
    }
    (void)(*db)->exec_sql("COMMIT;");
}

void BM_MigrateVersion1Library(benchmark::State& state) {
    auto dir = temp_folder();
    const std::string fixture = (dir / "fixture.sqlite").string();
    write_version1_fixture(fixture, 5000, 20000);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string path = (dir / ("library" + std::to_string(n++) + ".sqlite")).string();
        std::filesystem::copy_file(fixture, path);
        state.ResumeTiming();
        auto store = open_sqlite_store(path, KnownFolders{});
        if (!store) state.SkipWithError(store.error().text().c_str());
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MigrateVersion1Library)->Unit(benchmark::kMillisecond)->Iterations(1);

std::string lines(int count, const std::string& prefix) {
    std::string out;
    for (int i = 0; i < count; ++i) out += prefix + std::to_string(i) + " <div class=\"row\">content</div>\n";
    return out;
}

void BM_LineDiffWorstCase(benchmark::State& state) {
    const std::string a = lines(3000, "old ");
    const std::string b = lines(3000, "new ");
    for (auto _ : state) benchmark::DoNotOptimize(line_diff(a, b));
}
BENCHMARK(BM_LineDiffWorstCase)->Unit(benchmark::kMillisecond);

void BM_LineDiffOneLineEdit(benchmark::State& state) {
    const std::string a = lines(10000, "line ");
    std::string b = a;
    b.replace(b.find("line 5000 "), 9, "edit 5000");
    for (auto _ : state) benchmark::DoNotOptimize(line_diff(a, b));
}
BENCHMARK(BM_LineDiffOneLineEdit)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
