// The library window's commands at the sizes people reach (see library_fixture.hpp): a page of a two-word
// search of common words through the Store and through the page built from the whole list (a library server
// that cannot page), the message box's suggestion data with 500 requests (its answer's size in
// "answer_bytes"), and the
// version list of an app with 1,000 versions. Each times the command's work from the Store to its answer
// record, and checks the answer it times.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "app/commands/library_page.hpp"
#include "app/commands/registrars.hpp"
#include "app/library/app_summaries.hpp"
#include "bench/library_fixture.hpp"
#include "core/json.hpp"

namespace brelin {
namespace {

using namespace bench;

AppsQuery two_word_search() {
    AppsQuery q;
    q.q = "Garden  TIMER";  // two common words, both in a few percent of the apps
    q.limit = 60;
    return q;
}

bool a_full_search_page(const StoreResult<AppsPage>& page) {
    return page && !page->apps.empty() &&
           page->apps.size() == static_cast<std::size_t>(std::min<std::int64_t>(page->total, 60));
}

void BM_LibraryCommand_PageTwoWordSearch(benchmark::State& state) {
    auto& store = *ten_thousand().store;
    state.counters["apps"] = kApps;
    (void)store.apps_page(two_word_search());
    for (auto _ : state) {
        auto page = apps_page_with_fallback(store, two_word_search());
        if (!a_full_search_page(page)) return fail(state, "wrong search");
        benchmark::DoNotOptimize(apps_page_json(*page));
    }
}
BENCHMARK(BM_LibraryCommand_PageTwoWordSearch)->Unit(benchmark::kMillisecond);

void BM_LibraryCommand_PageTwoWordSearchFromTheWholeList(benchmark::State& state) {
    auto& store = *ten_thousand().store;
    state.counters["apps"] = kApps;
    auto expected = store.apps_page(two_word_search());
    for (auto _ : state) {
        auto page = page_from_all_apps(store, two_word_search());
        if (!a_full_search_page(page) || page->total != expected->total) return fail(state, "wrong search");
        benchmark::DoNotOptimize(apps_page_json(*page));
    }
}
BENCHMARK(BM_LibraryCommand_PageTwoWordSearchFromTheWholeList)->Unit(benchmark::kMillisecond);

// get_suggest_data: 500 recent requests and the briefs of the most recently used apps up to its cap.
void BM_LibraryCommand_SuggestData(benchmark::State& state) {
    auto& store = *ten_thousand().store;
    state.counters["apps"] = kApps;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto prompts = store.recent_prompts(500);
        auto apps = briefs_with_fallback(store, kSuggestedApps);
        if (!prompts || prompts->size() != 500 || !apps ||
            apps->size() != static_cast<std::size_t>(std::min<std::int64_t>(kApps, kSuggestedApps)))
            return fail(state, "wrong suggestion data");
        OrderedJson out = OrderedJson::object();
        out["prompts"] = *prompts;
        out["apps"] = app_summaries_json(*apps);
        bytes = to_json_text(out).size();
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LibraryCommand_SuggestData)->Unit(benchmark::kMillisecond);

constexpr int kVersions = 1000;

// A library of one app with 1,000 versions of 20-30 KB pages; the app's id.
std::pair<Library, std::int64_t> app_with_many_versions() {
    Library lib;
    lib.dir = temp_dir("brelin-bench-versions-");
    lib.path = (lib.dir / "library.sqlite").string();
    in_child([&] {
        auto made = open_sqlite_store(lib.path, KnownFolders{});
        if (!made) std::abort();
        auto conn = (*made)->lock_store_for_owner();
        std::mt19937 rng(5);
        (void)conn->exec_sql("BEGIN");
        std::string html;
        for (int v = 1; v <= kVersions; ++v) {
            html = page(rng, 20 * 1024 + rng() % (10 * 1024));
            const std::string request = "make the " + word(rng) + " " + word(rng);
            const std::int64_t at = 1600000000 + v;
            if (v == 1 &&
                !conn->execute("INSERT INTO apps(owner, prompt, prompt_norm, title, html, provider, "
                               "model, created_at, updated_at, last_used_at) VALUES ('', ?1, ?1, "
                               "'Versions', ?2, 'anthropic', 'm', ?3, ?3, ?3)",
                               {request, html, at}))
                std::abort();
            if (!conn->execute(
                    "INSERT INTO app_versions(app_id, version, kind, request, prompt, title, html, "
                    "html_bytes, "
                    "sha256, lines_added, lines_removed, provider, model, created_at) VALUES (1, ?1, ?2, ?3, "
                    "?3, 'Versions', ?4, ?5, 'x', 40, 12, 'anthropic', 'm', ?6)",
                    {v, v == 1 ? "created" : "refined", request, html, static_cast<std::int64_t>(html.size()),
                     at}))
                std::abort();
        }
        (void)conn->execute("UPDATE apps SET html = ?1 WHERE id = 1", {html});
        if (!conn->exec_sql("COMMIT")) std::abort();
    });
    auto opened = open_sqlite_store(lib.path, KnownFolders{});
    if (!opened) std::abort();
    lib.store = *opened;
    return {lib, 1};
}

// app_versions: the list and its answer record.
void BM_LibraryCommand_VersionsOf1000(benchmark::State& state) {
    static auto [lib, id] = app_with_many_versions();
    (void)lib.store->versions(id);
    for (auto _ : state) {
        auto list = lib.store->versions(id);
        if (!list || list->versions.size() != kVersions || !list->versions.front().current)
            return fail(state, "wrong version list");
        benchmark::DoNotOptimize(to_json_text(version_list_json(*list)));
    }
}
BENCHMARK(BM_LibraryCommand_VersionsOf1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
