// The library at the sizes people reach: 10,000 apps with 30 KB pages and request chains of 40 refinements
// (listing, search, change stamps, ranking, the suggestion data, merging 2,000 such apps in, migrating a
// version-1 file of 10,000), and 100,000 apps with 2 KB pages (listing, counting, searching). Every benchmark
// checks the answer it times. Libraries of that size take minutes to build: they are made only when
// BRELIN_BENCH_LARGE is set; otherwise (the quick run of CI) the same benchmarks run on a tenth of the apps
// and the 100,000-app ones are skipped. The "apps" counter tells which size ran.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "store/sqlite/sqlite_store.hpp"
#include "store/sqlite/tests/old_schemas.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

bool large_wanted() {
    return std::getenv("BRELIN_BENCH_LARGE") != nullptr;
}

const int kApps = large_wanted() ? 10000 : 1000;
const int kMergedApps = large_wanted() ? 2000 : 200;
constexpr int kLargeApps = 100000;
constexpr int kRefinements = 40;
constexpr std::size_t kPageBytes = 30 * 1024;
constexpr std::size_t kSmallPageBytes = 2 * 1024;

const char* const kWords[] = {
    "timer",   "clock",    "notes",    "budget",   "recipe",  "weather", "chess",    "music",   "drawing",
    "quiz",    "planner",  "tracker",  "calendar", "map",     "story",   "game",     "habit",   "workout",
    "kanban",  "invoice",  "pomodoro", "journal",  "poetry",  "synth",   "piano",    "dice",    "garden",
    "button",  "header",   "colours",  "font",     "chart",   "list",    "table",    "sidebar", "shadow",
    "border",  "sound",    "volume",   "score",    "level",   "player",  "enemy",    "coin",    "shop",
    "invoice", "customer", "total",    "tax",      "export",  "import",  "search",   "filter",  "sort",
    "dark",    "light",    "theme",    "bigger",   "smaller", "faster",  "slower",   "rounder", "softer",
    "green",   "blue",     "red",      "orange",   "purple",  "grey",    "animated", "simpler", "cleaner"};
constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// Words of requests and pages: one in eight is a common word above, the others come from a vocabulary of
// 4,096 made-up words, so that a word is in a few percent of the apps, as in a real library.
std::string word(std::mt19937& rng) {
    static const char* const kSyllables[] = {
        "ka",  "lo",  "mi",  "ne",  "pu",  "ra",  "si",  "to",  "vu",  "ze",   "bal",  "cor", "dun",
        "fel", "gim", "hap", "jor", "kes", "lun", "mor", "nip", "pol", "quin", "rost", "sel", "tam",
        "ul",  "ven", "wor", "xen", "yel", "zor", "ant", "bre", "cla", "dro",  "eft",  "fri", "glo",
        "hum", "ist", "jun", "kri", "lem", "mus", "nor", "oct", "pri", "qua",  "ren",  "sto", "tri",
        "urb", "vel", "wes", "yon", "zan", "arc", "bop", "cid", "dex", "eno",  "fyr",  "gus"};
    if (rng() % 8 == 0) return kWords[rng() % kWordCount];
    const std::uint32_t n = rng() % 4096;
    return std::string(kSyllables[n % 64]) + kSyllables[n / 64];
}

std::string request_chain(std::mt19937& rng) {
    std::string chain =
        "make a " + word(rng) + " " + word(rng) + " app that keeps " + word(rng) + " and " + word(rng);
    for (int i = 0; i < kRefinements; ++i) {
        switch (rng() % 4) {
            case 0:
                chain += std::string(" \u2192 make the ") + word(rng) + " " + word(rng);
                break;
            case 1:
                chain += std::string(" \u2192 add a ") + word(rng) + " button to the " + word(rng);
                break;
            case 2:
                chain += std::string(" \u2192 use ") + word(rng) + " colours for the " + word(rng);
                break;
            default:
                chain +=
                    std::string(" \u2192 show the ") + word(rng) + " in a " + word(rng) + " " + word(rng);
        }
    }
    return chain;
}

std::string page(std::mt19937& rng, std::size_t bytes) {
    std::string out = "<!doctype html><html><head><title>App</title></head><body>\n";
    while (out.size() < bytes) {
        out += "<div class=\"" + word(rng) + "\"><span>" + word(rng) + " " + word(rng) + " " +
               std::to_string(rng() % 100000) + "</span><button onclick=\"go('" + word(rng) + "')\">" +
               word(rng) + "</button></div>\n";
    }
    return out + "</body></html>";
}

fs::path temp_dir(const char* name) {
    static std::vector<fs::path> dirs;
    if (dirs.empty()) {
        std::atexit([] {
            for (const auto& d : dirs) {
                std::error_code ec;
                fs::remove_all(d, ec);
            }
        });
    }
    std::random_device rd;
    auto dir = fs::temp_directory_path() / (std::string(name) + std::to_string(rd()));
    fs::create_directories(dir);
    dirs.push_back(dir);
    return dir;
}

// Fills an open library with `count` apps (each with its first version) and a request per refinement,
// straight through SQL so that building the fixture takes seconds.
void fill(SqliteStore& store, int count, std::size_t page_bytes, std::uint32_t seed) {
    std::mt19937 rng(seed);
    auto conn = store.lock_store_for_owner();
    (void)conn->exec_sql("BEGIN");
    for (int i = 0; i < count; ++i) {
        const std::string chain = request_chain(rng);
        const std::string html = page(rng, page_bytes);
        const std::string title = word(rng) + " " + word(rng) + " " + std::to_string(i);
        const std::int64_t at = 1600000000 + static_cast<std::int64_t>(seed) * 1000000 + i;
        auto ok = conn->execute(
            "INSERT INTO apps(owner, prompt, prompt_norm, title, html, provider, model, created_at, "
            "updated_at, last_used_at, use_count, category) VALUES ('', ?1, ?1, ?2, ?3, ?4, 'm', ?5, ?5, ?5, "
            "?6, ?7)",
            {chain, title, html, i % 10 == 0 ? "shared" : "anthropic", at, i % 7,
             i % 3 == 0 ? SqlValue("tools") : SqlValue()});
        if (!ok) std::abort();
        const std::int64_t id = conn->last_insert_rowid();
        (void)conn->execute(
            "INSERT INTO app_versions(app_id, version, kind, request, prompt, title, html, html_bytes, "
            "sha256, "
            "lines_added, lines_removed, provider, model, created_at) VALUES (?1, 1, 'created', ?2, ?2, ?3, "
            "?4, "
            "?5, 'x', 1, 0, 'anthropic', 'm', ?6)",
            {id, chain, title, html, static_cast<std::int64_t>(html.size()), at});
        (void)conn->execute("INSERT INTO prompts(owner, text, app_id, created_at) VALUES ('', ?1, ?2, ?3)",
                            {chain.substr(0, chain.find(" \u2192 ")), id, at});
    }
    if (!conn->exec_sql("COMMIT")) std::abort();
}

struct Library {
    fs::path dir;
    std::string path;
    std::shared_ptr<SqliteStore> store;
};

// Runs `make` in a child process: building a fixture leaves the heap full of freed texts, which would make
// every allocation of the timed calls slower than in the program.
template <typename F>
void in_child(F&& make) {
    const pid_t child = ::fork();
    if (child < 0) std::abort();
    if (child == 0) {
        make();
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

Library build(const char* name, int count, std::size_t page_bytes, std::uint32_t seed) {
    Library lib;
    lib.dir = temp_dir(name);
    lib.path = (lib.dir / "library.sqlite").string();
    in_child([&] {
        auto made = open_sqlite_store(lib.path, KnownFolders{});
        if (!made) std::abort();
        fill(**made, count, page_bytes, seed);
        (void)(*made)->lock_store_for_owner()->exec_sql("PRAGMA wal_checkpoint(TRUNCATE)");
    });
    auto opened = open_sqlite_store(lib.path, KnownFolders{});
    if (!opened) std::abort();
    lib.store = *opened;
    return lib;
}

Library& ten_thousand() {
    static Library lib = build("brelin-bench-10k-", kApps, kPageBytes, 1);
    return lib;
}

Library& hundred_thousand() {
    static Library lib = build("brelin-bench-100k-", kLargeApps, kSmallPageBytes, 2);
    return lib;
}

void fail(benchmark::State& state, const std::string& why) {
    state.SkipWithError(why.c_str());
}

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

void BM_Library_TwoWordSearch(benchmark::State& state) {
    auto& store = *ten_thousand().store;
    state.counters["apps"] = kApps;
    AppsQuery q;
    q.q = "Pomodoro  RABAL";
    q.limit = 60;
    (void)store.apps_page(q);  // timed warm, as the library page is after its first listing
    for (auto _ : state) {
        auto page = store.apps_page(q);
        if (!page || page->apps.empty() ||
            page->apps.size() != static_cast<std::size_t>(std::min<std::int64_t>(page->total, 60)))
            return fail(state, "wrong search");
    }
}
BENCHMARK(BM_Library_TwoWordSearch)->Unit(benchmark::kMillisecond);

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

void BM_Library_Rank(benchmark::State& state) {
    auto& store = *ten_thousand().store;
    state.counters["apps"] = kApps;
    (void)store.rank("warm up", 0.3f, 12);
    for (auto _ : state) {
        auto ranked = store.rank("make a pomodoro timer that keeps habit and journal", 0.3f, 12);
        if (!ranked || ranked->empty()) return fail(state, "nothing ranked");
    }
}
BENCHMARK(BM_Library_Rank)->Unit(benchmark::kMillisecond);

// What get_suggest_data asks of the store.
void BM_Library_SuggestData(benchmark::State& state) {
    auto& store = *ten_thousand().store;
    state.counters["apps"] = kApps;
    (void)store.app_briefs(1000000);
    for (auto _ : state) {
        auto prompts = store.recent_prompts(500);
        auto apps = store.app_briefs(1000000);
        if (!prompts || prompts->size() != 500 || !apps || apps->size() != kApps)
            return fail(state, "wrong suggestion data");
    }
}
BENCHMARK(BM_Library_SuggestData)->Unit(benchmark::kMillisecond);

// Each round merges the same 2,000 apps (a fifth) into a fresh copy of the 10,000-app library.
void BM_Library_MergeAFifth(benchmark::State& state) {
    auto& lib = ten_thousand();
    static Library source = build("brelin-bench-merge-", kMergedApps, kPageBytes, 3);
    const fs::path dir = temp_dir("brelin-bench-merge-into-");
    state.counters["apps"] = kApps;
    state.counters["merged"] = kMergedApps;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path target = dir / "library.sqlite";
        std::error_code ec;
        fs::remove(target, ec);
        fs::copy_file(lib.path, target, ec);
        auto store = open_sqlite_store(target.string(), KnownFolders{});
        if (ec || !store) return fail(state, "no copy of the library");
        state.ResumeTiming();
        auto merged = (*store)->merge(source.path);
        if (!merged || merged->apps != kMergedApps || merged->versions != kMergedApps)
            return fail(state, merged ? "wrong merge" : merged.error().text());
    }
}
BENCHMARK(BM_Library_MergeAFifth)->Unit(benchmark::kMillisecond)->Iterations(1);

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
        const std::string html = page(rng, kPageBytes);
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

void BM_Library100k_TwoWordSearch(benchmark::State& state) {
    if (!large_wanted()) return state.SkipWithError("set BRELIN_BENCH_LARGE to build 100,000 apps");
    auto& store = *hundred_thousand().store;
    AppsQuery q;
    q.q = "Pomodoro  RABAL";
    q.limit = 60;
    (void)store.apps_page(q);  // timed warm, as the library page is after its first listing
    for (auto _ : state) {
        auto page = store.apps_page(q);
        if (!page || page->apps.size() != 60 || page->total < 60) return fail(state, "wrong search");
    }
}
BENCHMARK(BM_Library100k_TwoWordSearch)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
