// The library cache's ranking over 5,000 apps, the request history over 5,000 rows, writing a turn's
// statistics row, the statistics report over 100,000 turns, and one fuzzy similarity; and the library's
// search as a person types it, over the scale libraries of 10,000 and 100,000 apps whose requests are English
// words (library_fixture.hpp): each key's search in the typing order, and the first search after the library
// opens. Targets: 10 ms a search at 10,000 apps, 30 ms at 100,000.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "bench/library_fixture.hpp"
#include "store/fuzzy.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "store/turn_record.hpp"

namespace brelin {
namespace {

// The sizes are tied together: the turns below take their request as i % kPrompts + 1, so 100,000
// turns over 5,000 requests give each request 20 turns. Changing one number changes that share,
// and the benchmark names carry the numbers too.
constexpr int kApps = 5000;
constexpr int kPrompts = 5000;
constexpr int kTurns = 100000;

// The search texts of the benchmarks draw on this list: pomodoro, timer, habit and tracker are in
// it, so the ranking query shares words with many generated apps instead of missing them all.
const char* const kWords[] = {"timer",    "clock",   "notes",  "budget",  "recipe",     "weather",  "chess",
                              "music",    "drawing", "quiz",   "planner", "tracker",    "calendar", "map",
                              "story",    "game",    "habit",  "workout", "flashcards", "kanban",   "invoice",
                              "pomodoro", "journal", "poetry", "synth",   "piano",      "dice",     "garden"};
constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// The random number at the end keeps two runs, or a run and the leftovers of a killed one, from
// opening the same library file. create_directories throws when the folder cannot be made, so a
// returned path exists.
std::filesystem::path temp_dir(const char* name) {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

// Collects folders to delete when the process ends. The list is empty only on the first call, so
// the exit handler is registered once however many folders follow.
void remove_at_exit(const std::filesystem::path& dir) {
    static std::vector<std::filesystem::path> dirs;
    if (dirs.empty()) {
        // Exit handlers and static destructors run in reverse order. Both callers call this inside
        // the initialiser of their static store, which is complete only afterwards, so the store
        // is destroyed and its file closed before the folder is removed. Calling it after the
        // store is built would turn that order round.
        std::atexit([] {
            for (const auto& d : dirs) {
                // With an error code remove_all reports a failure instead of throwing; an
                // exception leaving an exit handler would end the process with std::terminate.
                std::error_code ec;
                std::filesystem::remove_all(d, ec);
            }
        });
    }
    dirs.push_back(dir);
}

// Gives n words with single spaces between them; the same word can come twice, and n = 0 gives an
// empty string. Each word takes one number from rng, so another call anywhere in the building
// changes all the text after it.
std::string words(std::mt19937& rng, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += kWords[rng() % kWordCount];
    }
    return out;
}

// 5,000 apps with request chains of one to four requests, 5,000 requests in conversations with their turns,
// and 100,000 turns, in one library file built on first use.
std::shared_ptr<SqliteStore>& library() {
    // Built once and then shared by the ranking, history and statistics benchmarks, which only
    // read it. Each of them asks for it before its loop, so whichever runs first pays for the
    // building outside the measured time.
    static std::shared_ptr<SqliteStore> store = [] {
        auto dir = temp_dir("brelin-bench-search-");
        remove_at_exit(dir);
        auto s = *open_sqlite_store((dir / "library.sqlite").string(), KnownFolders{});
        // A fixed seed, so that repeated runs measure the same rows and their times can be
        // compared.
        std::mt19937 rng(11);
        // The three loops below, 110,000 inserts, share one transaction on this connection.
        // Without it SQLite would commit every row by itself, and building the library would take
        // far longer.
        auto conn = s->lock_store_for_owner();
        (void)conn->exec_sql("BEGIN");
        for (int i = 0; i < kApps; ++i) {
            std::string chain = "make a " + words(rng, 2) + " app with " + words(rng, 2);
            // The remainder is 0 to 3, so a chain has one to four requests. With 2 the text
            // becomes "make a … app with …", then two arrows, each followed by "make the …
            // bigger".
            for (int k = static_cast<int>(rng() % 4); k > 0; --k)
                chain += " \u2192 make the " + words(rng, 2) + " bigger";
            (void)conn->execute(
                "INSERT INTO apps(owner, prompt, prompt_norm, title, html, provider, model, created_at, "
                "updated_at, "
                "last_used_at, use_count) VALUES ('', ?1, ?1, ?2, '<p>', 'anthropic', 'm', ?3, ?3, ?3, 1)",
                {chain, "My " + words(rng, 2), i});
        }
        // Holds the id of the request that opened the current conversation, for the follow-ups
        // inserted after it.
        std::int64_t root = 0;
        for (int i = 0; i < kPrompts; ++i) {
            // Every fourth request opens a conversation and has a null root_id; the next three
            // point to it. So i = 0 opens one, i = 1 to 3 belong to it and i = 4 opens the next,
            // which makes 1,250 conversations of four.
            const bool follow_up = i % 4 != 0;
            (void)conn->execute(
                "INSERT INTO prompts(owner, text, created_at, root_id) VALUES ('', ?1, ?2, ?3)",
                {follow_up ? "make it " + words(rng, 2) : "make a " + words(rng, 3), i,
                 follow_up ? SqlValue(root) : SqlValue()});
            // Has to be read straight after the insert, since the next insert on this connection
            // replaces the value.
            if (!follow_up) root = conn->last_insert_rowid();
        }
        // Indexed by i % 6, so half of the turns are ok and a sixth each end as error, cancelled
        // and refused.
        const char* outcomes[] = {"ok", "ok", "ok", "error", "cancelled", "refused"};
        // The columns come from i with different periods, so their values mix without random
        // numbers. Turn i = 20 belongs to request 21, uses sonnet, has the source model and the
        // outcome ok, lasts 1,740 ms and has both tools_unused and tool_requests filled. Starts
        // are 600 seconds apart, which spreads the turns over about 694 days. The JSON columns
        // that are filled only now and then are null in the other rows.
        for (int i = 0; i < kTurns; ++i) {
            (void)conn->execute(
                "INSERT INTO turns(owner, prompt_id, provider, model, effort, source, fresh, outcome, "
                "started_at, "
                "duration_ms, wait_ms, lookup_ms, first_token_ms, steps, tool_calls, renders, html_bytes, "
                "input_tokens, output_tokens, cache_read, cache_write, system_prompt, prompt_sections, "
                "prompt_misses, tools_unused, tools_granted, tool_requests) VALUES ('', ?1, 'anthropic', ?2, "
                "'', "
                "?3, ?4, ?5, ?6, ?7, ?8, 5, ?9, ?10, ?11, 1, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, "
                "?21, "
                "?22)",
                {static_cast<std::int64_t>(i % kPrompts + 1),
                 i % 3 == 0 ? "claude" : "sonnet",
                 i % 7 == 0 ? "library" : "model",
                 i % 2,
                 outcomes[i % 6],
                 std::int64_t{1600000000} + i * 600,
                 1000 + (i * 37) % 60000,
                 (i * 13) % 500,
                 static_cast<std::int64_t>(300 + i % 900),
                 1 + i % 8,
                 i % 12,
                 1000 + (i * 101) % 90000,
                 1000 + i % 5000,
                 200 + i % 3000,
                 i % 4000,
                 i % 300,
                 i % 5 == 0 ? "default" : "minimal",
                 R"(["layout","charts"])",
                 i % 9 == 0 ? R"(["charts"])" : "[]",
                 i % 10 == 0 ? SqlValue(R"(["web_fetch","run_command"])") : SqlValue(),
                 i % 11 == 0 ? SqlValue(R"(["web_fetch"])") : SqlValue(),
                 i % 4 == 0
                     ? SqlValue(R"([{"tool":"request_tools","outcome":"granted","ms":90,)"
                                R"("decisions":[{"name":"run_command","added":false,"why":"unsafe"}]}])")
                     : SqlValue()});
        }
        (void)conn->exec_sql("COMMIT");
        return s;
    }();
    return store;
}

void BM_Rank5000Apps(benchmark::State& state) {
    auto& store = library();
    for (auto _ : state) {
        auto ranked = store->rank("make me a pomodoro timer with a habit tracker please", 0.2f, 12);
        if (!ranked) state.SkipWithError(ranked.error().text().c_str());
        benchmark::DoNotOptimize(ranked);
    }
}
BENCHMARK(BM_Rank5000Apps)->Unit(benchmark::kMillisecond);

// The library holds 1,250 conversations, more than the 500 passed here.
void BM_PromptThreads5000Rows(benchmark::State& state) {
    auto& store = library();
    for (auto _ : state) {
        auto threads = store->prompt_threads(500);
        if (!threads) state.SkipWithError(threads.error().text().c_str());
        benchmark::DoNotOptimize(threads);
    }
}
BENCHMARK(BM_PromptThreads5000Rows)->Unit(benchmark::kMillisecond);

void BM_Stats100kTurns(benchmark::State& state) {
    auto& store = library();
    for (auto _ : state) {
        auto report = store->stats();
        if (!report) state.SkipWithError(report.error().text().c_str());
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(BM_Stats100kTurns)->Unit(benchmark::kMillisecond);

// On a library file of its own, so that the 100,000 turns above stay as they are.
void BM_InsertTurn(benchmark::State& state) {
    // Google Benchmark may call this function several times while it looks for an iteration count.
    // The static store keeps them all on one file, so the table goes on growing from call to call.
    static std::shared_ptr<SqliteStore> store = [] {
        auto dir = temp_dir("brelin-bench-turns-");
        remove_at_exit(dir);
        return *open_sqlite_store((dir / "library.sqlite").string(), KnownFolders{});
    }();
    TurnRecord t;
    // The turn refers to a logged request, so one is logged first; this happens once per call,
    // outside the measured loop.
    t.prompt_id = *store->log_prompt("make a weather dashboard");
    t.provider = "anthropic";
    t.model = "claude";
    t.fresh = true;
    t.outcome = "ok";
    t.started_at = 1700000000;
    t.duration_ms = 30000;
    t.first_token_ms = 900;
    t.steps = 5;
    t.tool_calls = 4;
    t.renders = 1;
    t.html_bytes = 20000;
    t.usage = {12000, 8000, 30000, 2000};
    t.system_prompt = "default";
    t.prompt_sections = {"layout", "charts", "maps"};
    // The two lists differ on purpose in content: list_folders and request_tools were offered but
    // not called.
    t.tools_offered = std::vector<std::string>{"render_ui", "web_fetch", "list_folders", "request_tools"};
    t.tools_called = std::vector<std::string>{"render_ui", "web_fetch"};
    // The outer braces make the vector and the next ones a single object: nlohmann reads a list of
    // pairs that each start with a string as an object, here with three keys.
    t.tool_requests =
        std::vector<nlohmann::ordered_json>{{{"tool", "request_tools"}, {"outcome", "granted"}, {"ms", 90}}};
    for (auto _ : state) {
        auto ok = store->insert_turn(t);
        if (!ok) state.SkipWithError(ok.error().text().c_str());
    }
}
BENCHMARK(BM_InsertTurn)->Unit(benchmark::kMicrosecond);

// The second text has the shared words in another order, one misspelt ("timr") and an arrow
// outside ASCII, so the pair is neither equal nor unrelated.
void BM_FuzzySimilarityPair(benchmark::State& state) {
    const std::string a = "make me a pomodoro timer with a habit tracker please";
    const std::string b = "a habit tracker app \u2192 add a pomodoro timr";
    for (auto _ : state) benchmark::DoNotOptimize(fuzzy_similarity(a, b));
}
BENCHMARK(BM_FuzzySimilarityPair)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelin

namespace brelin {
namespace {

// What the person types into the library's filter box, one search per key.
const char* const kTyped[] = {"g", "ga", "gar", "gard", "garde", "garden", "garden t"};

// Gives null once the benchmark is marked as skipped, and the caller must then return without
// touching the library. The large library is asked for only after the check, so a run that did not
// opt in never waits for 100,000 apps to be built.
bench::Library* search_library(benchmark::State& state, bool large) {
    if (!large) return &bench::ten_thousand();
    if (!bench::large_wanted()) {
        state.SkipWithError("set BRELIN_BENCH_LARGE to build 100,000 apps");
        return nullptr;
    }
    return &bench::hundred_thousand();
}

// The rule's own count of a search (every word a lower-cased substring of the title and request), for the
// answer each timed search is checked against.
std::int64_t rule_count(SqliteStore& store, const std::string& q) {
    // The call to has_words stays open here; the loop adds one placeholder per word and the last
    // line closes it. For "garden t" it ends as has_words(title || ' ' || prompt, ?1, ?2) = 1,
    // with garden and t bound.
    std::string sql =
        "SELECT count(*) FROM apps WHERE owner = '' AND deleted_at IS NULL AND has_words(title || ' ' || "
        "prompt";
    Params params;
    std::string word;
    // Runs one step past the end, where the missing character counts as a space, so the last word
    // is added like the others.
    for (std::size_t i = 0; i <= q.size(); ++i) {
        if (i < q.size() && q[i] != ' ') {
            word += q[i];
            continue;
        }
        // Leading, trailing and doubled spaces leave an empty word, which gets no placeholder.
        if (word.empty()) continue;
        params.emplace_back(word);
        // The size is read after the word was added, so numbering starts at ?1 as SQLite expects.
        sql += fmt::format(", ?{}", params.size());
        word.clear();
    }
    // A failed query gives -1, which no page's total matches, so the benchmark then reports a
    // wrong search instead of timing an unchecked one.
    return store.lock_store_for_owner()->first_int(sql + ") = 1", params).value_or(-1);
}

// The limit of 60 is repeated in right(), which works out the expected page length from it; the
// two must change together.
AppsQuery typed(const char* q) {
    AppsQuery query;
    query.q = q;
    query.limit = 60;
    return query;
}

// A failed search is false. Otherwise the total must be the expected count and the page must be
// full up to the limit: 250 matches need 60 apps on the page, 12 matches need 12.
bool right(const StoreResult<AppsPage>& page, std::int64_t expected) {
    return page && page->total == expected &&
           page->apps.size() == static_cast<std::size_t>(std::min<std::int64_t>(expected, 60));
}

// Key `state.range(0)` of the typing: every key before it is searched first (not timed), as the filter box
// searched them while the person typed, and then this key's search is timed.
void BM_Search_Typing(benchmark::State& state, bool large) {
    bench::Library* lib = search_library(state, large);
    if (!lib) return;
    const auto key = static_cast<std::size_t>(state.range(0));
    // Counted once before the loop, so the slow count is not part of any measured search.
    const std::int64_t expected = rule_count(*lib->store, kTyped[key]);
    state.SetLabel(std::string("\"") + kTyped[key] + "\"");
    state.counters["apps"] = large ? bench::kLargeApps : bench::kApps;
    state.counters["matches"] = static_cast<double>(expected);
    for (auto _ : state) {
        // The earlier keys are searched again in every iteration, so each timed search follows the
        // same ones. For key 3 that is "g", "ga" and "gar" untimed, then "gard" timed; key 0 has
        // none before it.
        state.PauseTiming();
        for (std::size_t before = 0; before < key; ++before)
            (void)lib->store->apps_page(typed(kTyped[before]));
        state.ResumeTiming();
        if (!right(lib->store->apps_page(typed(kTyped[key])), expected))
            return bench::fail(state, "wrong search");
    }
}
// The range 0 to 6 is the index into the seven typed texts; a text added there needs a higher end
// in both registrations.
BENCHMARK_CAPTURE(BM_Search_Typing, 10k, false)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search_Typing, 100k, true)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

// The first search after the library opens (nothing of the index held in memory yet): the first key, and
// the whole words.
void BM_Search_ColdFirst(benchmark::State& state, bool large, const char* q) {
    bench::Library* lib = search_library(state, large);
    if (!lib) return;
    // Asked of the shared store, so the newly opened ones below have answered nothing before their
    // timed search.
    const std::int64_t expected = rule_count(*lib->store, q);
    state.counters["apps"] = large ? bench::kLargeApps : bench::kApps;
    state.counters["matches"] = static_cast<double>(expected);
    for (auto _ : state) {
        // Opening the file is left out of the time; only the first search on the new store counts.
        state.PauseTiming();
        auto store = open_sqlite_store(lib->path, KnownFolders{});
        if (!store) return bench::fail(state, store.error().text());
        state.ResumeTiming();
        if (!right((*store)->apps_page(typed(q)), expected)) return bench::fail(state, "wrong search");
        state.PauseTiming();
        // Closes the store while the timer is stopped. Left to the end of the loop body, the
        // closing would be measured along with the search.
        store->reset();
        state.ResumeTiming();
    }
}
// The count is fixed because the benchmark library otherwise repeats until the timed part adds up
// to enough, and each short search brings a whole untimed opening with it.
BENCHMARK_CAPTURE(BM_Search_ColdFirst, first_key_10k, false, "g")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_Search_ColdFirst, words_10k, false, "garden t")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_Search_ColdFirst, first_key_100k, true, "g")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_Search_ColdFirst, words_100k, true, "garden t")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace brelin
