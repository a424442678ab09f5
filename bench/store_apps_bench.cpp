// The library list, its change stamps and saving a large page, on a library of 10,000 apps.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

constexpr int kApps = 10000;

struct Library {
    std::filesystem::path dir;
    std::shared_ptr<SqliteStore> store;
    std::int64_t big_app = 0;
    std::string big_page;
};

// One library for all benchmarks of this file, built on first use.
Library& library() {
    static Library lib = [] {
        Library l;
        std::random_device rd;
        l.dir = std::filesystem::temp_directory_path() / ("brelin-bench-apps-" + std::to_string(rd()));
        std::filesystem::create_directories(l.dir);
        static const std::filesystem::path dir = l.dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        l.store = *open_sqlite_store((l.dir / "library.sqlite").string(), KnownFolders{});
        static const char* kWords[] = {"timer",    "clock", "notes",   "budget", "recipe",  "weather",
                                       "chess",    "music", "drawing", "quiz",   "planner", "tracker",
                                       "calendar", "map",   "story",   "game"};
        std::mt19937 rng(7);
        {
            auto conn = l.store->lock_store_for_owner();
            (void)conn->exec_sql("BEGIN");
            for (int i = 0; i < kApps; ++i) {
                std::string prompt =
                    std::string("make a ") + kWords[rng() % 16] + " " + kWords[rng() % 16] + " app";
                (void)conn->execute(
                    "INSERT INTO apps(owner, prompt, prompt_norm, title, html, provider, model, created_at, "
                    "updated_at, "
                    "last_used_at, use_count) VALUES ('', ?1, ?1, ?2, ?3, 'anthropic', 'm', ?4, ?4, ?4, 1)",
                    {prompt, std::string("App ") + kWords[rng() % 16] + " " + std::to_string(i),
                     "<!doctype html><p>" + std::to_string(i) + std::string(3000, 'x'), i});
            }
            (void)conn->exec_sql("COMMIT");
        }
        std::string page;
        for (int i = 0; page.size() < 200 * 1024; ++i)
            page += "<div class=\"row\">row " + std::to_string(i) + "</div>\n";
        l.big_app = *l.store->insert_app("a big page", "Big", page, "anthropic", "m", "");
        l.big_page = page;
        return l;
    }();
    return lib;
}

void BM_AppsPageTwoWordSearch(benchmark::State& state) {
    auto& lib = library();
    AppsQuery q;
    q.q = "Clock  TIMER";
    q.limit = 50;
    for (auto _ : state) {
        auto page = lib.store->apps_page(q);
        if (!page) return state.SkipWithError(page.error().text().c_str());
        if (page->apps.empty() || page->total < static_cast<std::int64_t>(page->apps.size()) ||
            page->apps.size() != static_cast<std::size_t>(std::min<std::int64_t>(page->total, q.limit.value())))
            return state.SkipWithError("wrong search");
        for (const AppSummary& app : page->apps) {
            // Each app found has both words in its title or request.
            const std::string text = app.title + " " + app.prompt;
            if (text.find("lock") == std::string::npos || text.find("imer") == std::string::npos)
                return state.SkipWithError("an app without the words");
        }
    }
}
BENCHMARK(BM_AppsPageTwoWordSearch)->Unit(benchmark::kMillisecond);

void BM_AppRevs(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        auto revs = lib.store->app_revs();
        if (!revs) return state.SkipWithError(revs.error().text().c_str());
        if (revs->size() != kApps + 1) return state.SkipWithError("wrong stamps");
    }
}
BENCHMARK(BM_AppRevs)->Unit(benchmark::kMillisecond);

void BM_UpdateApp200KB(benchmark::State& state) {
    auto& lib = library();
    // Two pages one line apart, saved in turn: every save is a new version, as a refinement usually is.
    const std::string& a = lib.big_page;
    std::string b = a;
    b.replace(b.find("row 100<"), 7, "row one hundred");
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        auto ok = lib.store->update_app(lib.big_app, "change a row", flip ? b : a, "anthropic", "m");
        if (!ok) state.SkipWithError(ok.error().text().c_str());
    }
}
BENCHMARK(BM_UpdateApp200KB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
