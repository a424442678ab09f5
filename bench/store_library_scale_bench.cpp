// The library at the sizes people reach, 10,000 and 100,000 apps with pages of 20 to 30 KB and request chains
// of 40 refinements: listing, counting, searches (two common words, one pair in a few percent of the apps,
// one in nearly all; a number in a few titles; a single letter), making the index of words at open, change
// stamps, the suggestion data, ranking cold (the first ranking after the
// library opens), warmed up and warm; at 10,000 also merging 2,000 such apps in and migrating a version-1
// file. Every benchmark checks the answer it times. Libraries of that size take minutes to build: they are
// made only when BRELIN_BENCH_LARGE is set (and kept for later runs, see library_fixture.hpp); otherwise (the
// quick run of CI) the same benchmarks run on a tenth of the 10,000 apps and the 100,000-app ones are
// skipped. The "apps" counter tells which size ran.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "app/commands/registrars.hpp"
#include "bench/library_fixture.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "store/sqlite/tests/old_schemas.hpp"

namespace brelin {
namespace {

using namespace bench;
namespace fs = std::filesystem;

void BM_Library_ListPageOf60(benchmark::State& state) {
    auto& store = *ten_thousand().store;
    state.counters["apps"] = kApps;
    AppsQuery q;
    q.limit = 60;
    (void)store.apps_page(q);  // timed warm, as the library page is after its first listing
    for (auto _ : state) {
        auto page = store.apps_page(q);
        if (!page || page->apps.size() != 60 || page->all != kApps) return fail(state, "wrong listing");
    }
}
BENCHMARK(BM_Library_ListPageOf60)->Unit(benchmark::kMillisecond);

// The libraries by size: 10,000 apps (a tenth in the quick run) and 100,000 (only with BRELIN_BENCH_LARGE).
Library* library_of(benchmark::State& state, bool large) {
    if (!large) return &ten_thousand();
    if (!large_wanted()) {
        state.SkipWithError("set BRELIN_BENCH_LARGE to build 100,000 apps");
        return nullptr;
    }
    return &hundred_thousand();
}

int apps_in(bool large) {
    return large ? kLargeApps : kApps;
}

// Two words of the common vocabulary: "garden" and "timer" are each in about one app in six, both in a few
// percent; "button" and "colours" are in nearly every request chain; a number of four digits is in the
// titles of one app in 10,000 and a few dozen in 100,000 (`rare`, whose few apps are found by id); a
// single letter, as the filter box asks after the first key, is in hundreds of different words.
void BM_Library_TwoWordSearch(benchmark::State& state, bool large, const char* words, std::int64_t at_least) {
    Library* lib = library_of(state, large);
    if (!lib) return;
    state.counters["apps"] = apps_in(large);
    AppsQuery q;
    q.q = words;
    q.limit = 60;
    auto first = lib->store->apps_page(q);  // timed warm, as the library page is after its first listing
    if (first) state.counters["matches"] = static_cast<double>(first->total);
    for (auto _ : state) {
        auto page = lib->store->apps_page(q);
        if (!page || page->apps.size() != static_cast<std::size_t>(std::min<std::int64_t>(page->total, 60)) ||
            page->total < at_least)
            return fail(state, "wrong search");
    }
}
BENCHMARK_CAPTURE(BM_Library_TwoWordSearch, common, false, "Garden  TIMER", 60)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Library_TwoWordSearch, everywhere, false, "button colours", 60)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Library_TwoWordSearch, rare, false, "1234 make", 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Library_TwoWordSearch, one_letter, false, "a", 60)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Library_TwoWordSearch, common_100k, true, "Garden  TIMER", 60)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Library_TwoWordSearch, everywhere_100k, true, "button colours", 60)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Library_TwoWordSearch, rare_100k, true, "1234 make", 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Library_TwoWordSearch, one_letter_100k, true, "a", 60)->Unit(benchmark::kMillisecond);

void BM_Library_AppRevs(benchmark::State& state) {
    auto& store = *ten_thousand().store;
    state.counters["apps"] = kApps;
    (void)store.app_revs();
    for (auto _ : state) {
        auto revs = store.app_revs();
        if (!revs || revs->size() != kApps) return fail(state, "wrong stamps");
    }
}
BENCHMARK(BM_Library_AppRevs)->Unit(benchmark::kMillisecond);

constexpr const char* kRankedRequest = "make a pomodoro timer that keeps habit and journal";

void BM_Library_RankWarm(benchmark::State& state, bool large) {
    Library* lib = library_of(state, large);
    if (!lib) return;
    state.counters["apps"] = apps_in(large);
    (void)lib->store->rank("warm up", 0.3f, 12);
    for (auto _ : state) {
        auto ranked = lib->store->rank(kRankedRequest, 0.3f, 12);
        if (!ranked || ranked->empty()) return fail(state, "nothing ranked");
    }
}
BENCHMARK_CAPTURE(BM_Library_RankWarm, 10k, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Library_RankWarm, 100k, true)->Unit(benchmark::kMillisecond);

// The first ranking after the library opens: without the warm-up (`cold`), the warm-up itself (which the
// program runs off the main thread at start), and the first ranking after it (`after_warm_up`). Each round
// opens the library anew; the file's pages are in the system's cache, as they are soon after a start.
enum class FirstRank { cold, warm_up, after_warm_up };

void BM_Library_FirstRank(benchmark::State& state, bool large, FirstRank what) {
    Library* lib = library_of(state, large);
    if (!lib) return;
    state.counters["apps"] = apps_in(large);
    for (auto _ : state) {
        state.PauseTiming();
        auto opened = open_sqlite_store(lib->path, KnownFolders{});
        if (!opened) return fail(state, "the library did not open");
        if (what == FirstRank::after_warm_up) (*opened)->warm_up_ranking();
        state.ResumeTiming();
        if (what == FirstRank::warm_up) {
            (*opened)->warm_up_ranking();
            continue;
        }
        auto ranked = (*opened)->rank(kRankedRequest, 0.3f, 12);
        if (!ranked || ranked->empty()) return fail(state, "nothing ranked");
    }
}
// Registered for both sizes and the three moments; each runs five rounds (every round opens the library).
const bool kFirstRankRegistered = [] {
    const std::pair<const char*, FirstRank> moments[] = {{"cold", FirstRank::cold},
                                                         {"warm_up", FirstRank::warm_up},
                                                         {"after_warm_up", FirstRank::after_warm_up}};
    for (bool large : {false, true}) {
        for (const auto& [name, what] : moments) {
            benchmark::RegisterBenchmark(
                fmt::format("BM_Library_FirstRank/{}{}", name, large ? "_100k" : "").c_str(),
                [large, what = what](benchmark::State& state) { BM_Library_FirstRank(state, large, what); })
                ->Unit(benchmark::kMillisecond)
                ->Iterations(5);
        }
    }
    return true;
}();

// What get_suggest_data asks of the store: 500 requests and the most recently used apps up to its cap.
void BM_Library_SuggestData(benchmark::State& state, bool large) {
    Library* lib = library_of(state, large);
    if (!lib) return;
    state.counters["apps"] = apps_in(large);
    const auto expected = static_cast<std::size_t>(std::min<std::int64_t>(apps_in(large), kSuggestedApps));
    (void)lib->store->app_briefs(kSuggestedApps);
    for (auto _ : state) {
        auto prompts = lib->store->recent_prompts(500);
        auto apps = lib->store->app_briefs(kSuggestedApps);
        if (!prompts || prompts->size() != 500 || !apps || apps->size() != expected)
            return fail(state, "wrong suggestion data");
    }
}
BENCHMARK_CAPTURE(BM_Library_SuggestData, 10k, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Library_SuggestData, 100k, true)->Unit(benchmark::kMillisecond);

// The 2,000 apps both merge benchmarks merge in, made once.
const Library& merge_source() {
    static Library source = build("brelin-bench-merge-", kMergedApps, kPageBytes, 3, kPageBytesMax);
    return source;
}

// A fresh copy of `lib` in `dir`, opened: a merge changes the file it runs on.
StoreResult<std::shared_ptr<SqliteStore>> fresh_copy(const Library& lib, const fs::path& dir) {
    const fs::path target = dir / "library.sqlite";
    std::error_code ec;
    fs::remove(target, ec);
    fs::copy_file(lib.path, target, ec);
    if (ec) return std::unexpected(StoreError::msg(ec.message()));
    return open_sqlite_store(target.string(), KnownFolders{});
}

// Each round merges the same 2,000 apps (a fifth) into a fresh copy of the 10,000-app library.
void BM_Library_MergeAFifth(benchmark::State& state) {
    auto& lib = ten_thousand();
    const Library& source = merge_source();
    const fs::path dir = temp_dir("brelin-bench-merge-into-");
    state.counters["apps"] = kApps;
    state.counters["merged"] = kMergedApps;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = fresh_copy(lib, dir);
        if (!store) return fail(state, "no copy of the library");
        state.ResumeTiming();
        auto merged = (*store)->merge(source.path);
        if (!merged || merged->apps != kMergedApps || merged->versions != kMergedApps)
            return fail(state, merged ? "wrong merge" : merged.error().text());
    }
}
BENCHMARK(BM_Library_MergeAFifth)->Unit(benchmark::kMillisecond)->Iterations(1);

bool on_disk(const fs::path& file);

// The first search after such a merge (which read the 2,000 new apps' words into the index before it
// answered).
void BM_Library_FirstSearchAfterMerge(benchmark::State& state) {
    auto& lib = ten_thousand();
    const Library& source = merge_source();
    const fs::path dir = temp_dir("brelin-bench-merge-into-");
    state.counters["apps"] = kApps;
    state.counters["merged"] = kMergedApps;
    AppsQuery q;
    q.q = "Garden  TIMER";
    q.limit = 60;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = fresh_copy(lib, dir);
        if (!store) return fail(state, "no copy of the library");
        auto merged = (*store)->merge(source.path);
        if (!merged || merged->apps != kMergedApps) return fail(state, "wrong merge");
        state.ResumeTiming();
        auto page = (*store)->apps_page(q);
        if (!page || page->total < 1) return fail(state, "wrong search");
    }
}
BENCHMARK(BM_Library_FirstSearchAfterMerge)->Unit(benchmark::kMillisecond)->Iterations(3);

// Opening a library whose index of words is to be made from every app (once, after an update from a
// version without it): the open, which the window waits for, is timed; the index is read behind the window
// afterwards ("behind_ms", not timed).
void BM_Library_OpenMakingTheIndexOfWords(benchmark::State& state, bool large) {
    Library* lib = library_of(state, large);
    if (!lib) return;
    state.counters["apps"] = apps_in(large);
    const fs::path dir = temp_dir("brelin-bench-index-");
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path target = dir / "library.sqlite";
        std::error_code ec;
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(target.string() + suffix, ec);
        fs::copy_file(lib->path, target, ec);
        {
            auto db = Db::open(target.string());
            if (ec || !db || !(*db)->exec_sql("DROP TRIGGER IF EXISTS app_words_ai"))
                return fail(state, "no copy");
        }
        if (!on_disk(target)) return fail(state, "the copy could not be written out");
        state.ResumeTiming();
        auto store = open_sqlite_store(target.string(), KnownFolders{});
        if (!store) return fail(state, "the library did not open");
        state.PauseTiming();
        const auto behind = std::chrono::steady_clock::now();
        (*store)->build_search_index();
        state.counters["behind_ms"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - behind).count();
        store->reset();
        state.ResumeTiming();
    }
}
BENCHMARK_CAPTURE(BM_Library_OpenMakingTheIndexOfWords, 10k, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Library_OpenMakingTheIndexOfWords, 100k, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void write_version_one_file(const std::string& path);

// A version-1 file of 10,000 apps with 30 KB pages, each with its first request and a refinement in a turn.
std::string version_one_file() {
    const fs::path dir = temp_dir("brelin-bench-v1-");
    const std::string path = (dir / "old.sqlite").string();
    in_child([&] { write_version_one_file(path); });
    return path;
}

void write_version_one_file(const std::string& path) {
    auto db = Db::open(path);
    if (!db || !(*db)->exec_sql(std::string(testing::kVersion1Tables) + "PRAGMA user_version = 1; BEGIN;"))
        std::abort();
    std::mt19937 rng(4);
    for (int i = 0; i < kApps; ++i) {
        const std::string html = page(rng, kPageBytes + rng() % (kPageBytesMax - kPageBytes + 1));
        const std::int64_t at = 1500000000 + i * 60;
        const std::string first = "make a " + word(rng) + " " + word(rng);
        (void)(*db)->execute(
            "INSERT INTO apps(prompt, prompt_norm, title, html, provider, model, created_at, updated_at, "
            "last_used_at, use_count) VALUES (?1, ?1, '', ?2, 'anthropic', 'm', ?3, ?3, ?3, 1)",
            {first, html, at});
        const std::int64_t app = (*db)->last_insert_rowid();
        (void)(*db)->execute("INSERT INTO prompts(text, app_id, created_at) VALUES (?1, ?2, ?3)",
                             {first, app, at});
        const std::int64_t asked = (*db)->last_insert_rowid();
        (void)(*db)->execute("INSERT INTO prompts(text, app_id, created_at) VALUES (?1, ?2, ?3)",
                             {"make the " + word(rng) + " bigger", app, at + 30});
        (void)(*db)->execute(
            "INSERT INTO turns(prompt_id, app_id, source, fresh, outcome, started_at, duration_ms, wait_ms, "
            "lookup_ms, steps, tool_calls, renders, html_bytes, input_tokens, output_tokens, cache_read, "
            "cache_write) VALUES (?1, ?2, 'model', 1, 'ok', ?3, 1000, 0, 0, 1, 1, 1, 30000, 1, 1, 0, 0)",
            {asked, app, at});
    }
    if (!(*db)->exec_sql("COMMIT;")) std::abort();
}

bool on_disk(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

void BM_Library_MigrateVersion1(benchmark::State& state) {
    static const std::string original = version_one_file();
    const fs::path dir = temp_dir("brelin-bench-v1-open-");
    state.counters["apps"] = kApps;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path target = dir / "library.sqlite";
        std::error_code ec;
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(target.string() + suffix, ec);
        fs::copy_file(original, target, ec);
        if (ec) return fail(state, ec.message());
        // A person's library was written to disk long before the program starts; the copy just made is
        // still in the page cache, and the migration's first sync would time writing it out.
        if (!on_disk(target)) return fail(state, "the copy could not be written out");
        state.ResumeTiming();
        auto store = open_sqlite_store(target.string(), KnownFolders{});
        if (!store || *(*store)->count_apps() != kApps) return fail(state, "migration failed");
        state.PauseTiming();
        store->reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Library_MigrateVersion1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Library100k_ListPageOf60(benchmark::State& state) {
    if (!large_wanted()) return state.SkipWithError("set BRELIN_BENCH_LARGE to build 100,000 apps");
    auto& store = *hundred_thousand().store;
    AppsQuery q;
    q.limit = 60;
    (void)store.apps_page(q);  // timed warm, as the library page is after its first listing
    for (auto _ : state) {
        auto page = store.apps_page(q);
        if (!page || page->apps.size() != 60 || page->all != kLargeApps) return fail(state, "wrong listing");
    }
}
BENCHMARK(BM_Library100k_ListPageOf60)->Unit(benchmark::kMillisecond);

void BM_Library100k_Count(benchmark::State& state) {
    if (!large_wanted()) return state.SkipWithError("set BRELIN_BENCH_LARGE to build 100,000 apps");
    auto& store = *hundred_thousand().store;
    (void)store.count_apps();
    for (auto _ : state) {
        auto n = store.count_apps();
        if (!n || *n != kLargeApps) return fail(state, "wrong count");
    }
}
BENCHMARK(BM_Library100k_Count)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
