#pragma once
// The libraries of the scale benchmarks, shared by every program that times the library at the sizes people
// reach: 10,000 and 100,000 apps with pages of 20 to 30 KB and request chains of 40 refinements in English
// words. Libraries of
// that size take minutes to build: they are made only when BRELIN_BENCH_LARGE is set; otherwise (the quick
// run of CI) a tenth of the 10,000. Each is built once, in a child process, into the folder
// "brelin-bench-libraries" of the temporary folder, and later runs reuse it (its name tells the schema and
// the fixture it was made with); `build` makes a library for one run only.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "store/sqlite/schema.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin::bench {

namespace fs = std::filesystem;

inline bool large_wanted() {
    return std::getenv("BRELIN_BENCH_LARGE") != nullptr;
}

inline const int kApps = large_wanted() ? 10000 : 1000;
inline const int kMergedApps = large_wanted() ? 2000 : 200;
inline constexpr int kLargeApps = 100000;
inline constexpr int kRefinements = 40;
inline constexpr std::size_t kPageBytes = 20 * 1024;
inline constexpr std::size_t kPageBytesMax = 30 * 1024;

inline const char* const kWords[] = {
    "timer",   "clock",    "notes",    "budget",   "recipe",  "weather", "chess",    "music",   "drawing",
    "quiz",    "planner",  "tracker",  "calendar", "map",     "story",   "game",     "habit",   "workout",
    "kanban",  "invoice",  "pomodoro", "journal",  "poetry",  "synth",   "piano",    "dice",    "garden",
    "button",  "header",   "colours",  "font",     "chart",   "list",    "table",    "sidebar", "shadow",
    "border",  "sound",    "volume",   "score",    "level",   "player",  "enemy",    "coin",    "shop",
    "invoice", "customer", "total",    "tax",      "export",  "import",  "search",   "filter",  "sort",
    "dark",    "light",    "theme",    "bigger",   "smaller", "faster",  "slower",   "rounder", "softer",
    "green",   "blue",     "red",      "orange",   "purple",  "grey",    "animated", "simpler", "cleaner"};
inline constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// The English words of /usr/share/dict/words (Debian's wamerican) in lower case letters only, in an order
// shuffled once, so that the Zipf-like draw below makes a few hundred of them common and most rare, as in the
// requests of a real library. Empty when the list is not installed.
inline const std::vector<std::string>& dictionary() {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> out;
        std::ifstream in("/usr/share/dict/words");
        for (std::string line; std::getline(in, line);) {
            if (line.size() >= 2 && std::ranges::all_of(line, [](char c) { return c >= 'a' && c <= 'z'; }))
                out.push_back(line);
        }
        std::shuffle(out.begin(), out.end(), std::mt19937(7));
        return out;
    }();
    return words;
}

// Words of requests and pages: one in eight is a common word above, the others come from the dictionary,
// the word at a rank drawn with a Zipf-like skew (or, without the dictionary, from 4,096 made-up words).
inline std::string word(std::mt19937& rng) {
    static const char* const kSyllables[] = {
        "ka",  "lo",  "mi",  "ne",  "pu",  "ra",  "si",  "to",  "vu",  "ze",   "bal",  "cor", "dun",
        "fel", "gim", "hap", "jor", "kes", "lun", "mor", "nip", "pol", "quin", "rost", "sel", "tam",
        "ul",  "ven", "wor", "xen", "yel", "zor", "ant", "bre", "cla", "dro",  "eft",  "fri", "glo",
        "hum", "ist", "jun", "kri", "lem", "mus", "nor", "oct", "pri", "qua",  "ren",  "sto", "tri",
        "urb", "vel", "wes", "yon", "zan", "arc", "bop", "cid", "dex", "eno",  "fyr",  "gus"};
    if (rng() % 8 == 0) return kWords[rng() % kWordCount];
    const std::vector<std::string>& dict = dictionary();
    if (!dict.empty()) {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        return dict[static_cast<std::size_t>(u * u * u * static_cast<double>(dict.size() - 1))];
    }
    const std::uint32_t n = rng() % 4096;
    return std::string(kSyllables[n % 64]) + kSyllables[n / 64];
}

inline std::string request_chain(std::mt19937& rng) {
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

inline std::string page(std::mt19937& rng, std::size_t bytes) {
    std::string out = "<!doctype html><html><head><title>App</title></head><body>\n";
    while (out.size() < bytes) {
        out += "<div class=\"" + word(rng) + "\"><span>" + word(rng) + " " + word(rng) + " " +
               std::to_string(rng() % 100000) + "</span><button onclick=\"go('" + word(rng) + "')\">" +
               word(rng) + "</button></div>\n";
    }
    return out + "</body></html>";
}

inline fs::path temp_dir(const char* name) {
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
// straight through SQL so that building the fixture takes seconds. Pages are `page_bytes` long, or of any
// length from there to `page_bytes_max` when that is larger.
inline void fill(SqliteStore& store, int count, std::size_t page_bytes, std::uint32_t seed,
                 std::size_t page_bytes_max = 0) {
    std::mt19937 rng(seed);
    auto conn = store.lock_store_for_owner();
    (void)conn->exec_sql("BEGIN");
    for (int i = 0; i < count; ++i) {
        const std::string chain = request_chain(rng);
        const std::string html =
            page(rng, page_bytes_max > page_bytes ? page_bytes + rng() % (page_bytes_max - page_bytes + 1)
                                                  : page_bytes);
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
inline void in_child(F&& make) {
    const pid_t child = ::fork();
    if (child < 0) std::abort();
    if (child == 0) {
        make();
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

inline Library build(const char* name, int count, std::size_t page_bytes, std::uint32_t seed,
                     std::size_t page_bytes_max = 0) {
    Library lib;
    lib.dir = temp_dir(name);
    lib.path = (lib.dir / "library.sqlite").string();
    in_child([&] {
        auto made = open_sqlite_store(lib.path, KnownFolders{});
        if (!made) std::abort();
        fill(**made, count, page_bytes, seed, page_bytes_max);
        (*made)->build_search_index();
        (void)(*made)->lock_store_for_owner()->exec_sql("PRAGMA wal_checkpoint(TRUNCATE)");
    });
    auto opened = open_sqlite_store(lib.path, KnownFolders{});
    if (!opened) std::abort();
    lib.store = *opened;
    return lib;
}

// A library kept between runs: built when its file is missing (into a temporary name first, so that a run
// cut short leaves no half library behind), opened otherwise. Benchmarks only read it.
inline Library kept(const std::string& name, int count, std::size_t page_bytes, std::uint32_t seed,
                    std::size_t page_bytes_max) {
    constexpr int kFixtureVersion = 3;  // raised when what `fill` writes (or the index it keeps) changes
    Library lib;
    lib.dir = fs::temp_directory_path() / "brelin-bench-libraries";
    fs::create_directories(lib.dir);
    lib.path = (lib.dir / fmt::format("{}-{}-s{}-f{}.sqlite", name, count, kSchemaVersion, kFixtureVersion))
                   .string();
    if (!fs::exists(lib.path)) {
        const std::string building = lib.path + ".building";
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(building + suffix);
        in_child([&] {
            auto made = open_sqlite_store(building, KnownFolders{});
            if (!made) std::abort();
            fill(**made, count, page_bytes, seed, page_bytes_max);
            (*made)->build_search_index();
            (void)(*made)->lock_store_for_owner()->exec_sql("PRAGMA wal_checkpoint(TRUNCATE)");
        });
        fs::rename(building, lib.path);
    }
    auto opened = open_sqlite_store(lib.path, KnownFolders{});
    if (!opened) std::abort();
    lib.store = *opened;
    lib.store->build_search_index();  // a kept file of an earlier index is read again once
    return lib;
}

inline Library& ten_thousand() {
    static Library lib = kept("library", kApps, kPageBytes, 1, kPageBytesMax);
    return lib;
}

inline Library& hundred_thousand() {
    static Library lib = kept("library", kLargeApps, kPageBytes, 2, kPageBytesMax);
    return lib;
}

inline void fail(benchmark::State& state, const std::string& why) {
    state.SkipWithError(why.c_str());
}

}  // namespace brelin::bench
