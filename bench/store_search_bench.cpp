// The library cache's ranking over 5,000 apps, the request history over 5,000 rows, writing a turn's
// statistics row, the statistics report over 100,000 turns, and one fuzzy similarity.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "store/fuzzy.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "store/turn_record.hpp"

namespace brelin {
namespace {

constexpr int kApps = 5000;
constexpr int kPrompts = 5000;
constexpr int kTurns = 100000;

const char* const kWords[] = {"timer",    "clock",   "notes",  "budget",  "recipe",     "weather",  "chess",
                              "music",    "drawing", "quiz",   "planner", "tracker",    "calendar", "map",
                              "story",    "game",    "habit",  "workout", "flashcards", "kanban",   "invoice",
                              "pomodoro", "journal", "poetry", "synth",   "piano",      "dice",     "garden"};
constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

std::filesystem::path temp_dir(const char* name) {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

void remove_at_exit(const std::filesystem::path& dir) {
    static std::vector<std::filesystem::path> dirs;
    if (dirs.empty()) {
        std::atexit([] {
            for (const auto& d : dirs) {
                std::error_code ec;
                std::filesystem::remove_all(d, ec);
            }
        });
    }
    dirs.push_back(dir);
}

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
    static std::shared_ptr<SqliteStore> store = [] {
        auto dir = temp_dir("brelin-bench-search-");
        remove_at_exit(dir);
        auto s = *open_sqlite_store((dir / "library.sqlite").string(), KnownFolders{});
        std::mt19937 rng(11);
        auto conn = s->lock_store_for_owner();
        (void)conn->exec_sql("BEGIN");
        for (int i = 0; i < kApps; ++i) {
            std::string chain = "make a " + words(rng, 2) + " app with " + words(rng, 2);
            for (int k = static_cast<int>(rng() % 4); k > 0; --k)
                chain += " \u2192 make the " + words(rng, 2) + " bigger";
            (void)conn->execute(
                "INSERT INTO apps(owner, prompt, prompt_norm, title, html, provider, model, created_at, "
                "updated_at, "
                "last_used_at, use_count) VALUES ('', ?1, ?1, ?2, '<p>', 'anthropic', 'm', ?3, ?3, ?3, 1)",
                {chain, "My " + words(rng, 2), i});
        }
        std::int64_t root = 0;
        for (int i = 0; i < kPrompts; ++i) {
            const bool follow_up = i % 4 != 0;
            (void)conn->execute(
                "INSERT INTO prompts(owner, text, created_at, root_id) VALUES ('', ?1, ?2, ?3)",
                {follow_up ? "make it " + words(rng, 2) : "make a " + words(rng, 3), i,
                 follow_up ? SqlValue(root) : SqlValue()});
            if (!follow_up) root = conn->last_insert_rowid();
        }
        const char* outcomes[] = {"ok", "ok", "ok", "error", "cancelled", "refused"};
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
    static std::shared_ptr<SqliteStore> store = [] {
        auto dir = temp_dir("brelin-bench-turns-");
        remove_at_exit(dir);
        return *open_sqlite_store((dir / "library.sqlite").string(), KnownFolders{});
    }();
    TurnRecord t;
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
    t.tools_offered = std::vector<std::string>{"render_ui", "web_fetch", "list_folders", "request_tools"};
    t.tools_called = std::vector<std::string>{"render_ui", "web_fetch"};
    t.tool_requests =
        std::vector<nlohmann::ordered_json>{{{"tool", "request_tools"}, {"outcome", "granted"}, {"ms", 90}}};
    for (auto _ : state) {
        auto ok = store->insert_turn(t);
        if (!ok) state.SkipWithError(ok.error().text().c_str());
    }
}
BENCHMARK(BM_InsertTurn)->Unit(benchmark::kMicrosecond);

void BM_FuzzySimilarityPair(benchmark::State& state) {
    const std::string a = "make me a pomodoro timer with a habit tracker please";
    const std::string b = "a habit tracker app \u2192 add a pomodoro timr";
    for (auto _ : state) benchmark::DoNotOptimize(fuzzy_similarity(a, b));
}
BENCHMARK(BM_FuzzySimilarityPair)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelin
