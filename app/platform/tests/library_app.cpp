// Library files for the suites that start the real program: one with one app, and one of many apps as an
// older program left it, without the index of words. Kept apart from the suites
// themselves: the library's headers name a `Window` that Xlib's would clash with.
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "store/sqlite/sqlite_store.hpp"

namespace brelin::testing {

std::int64_t make_library_app(const std::filesystem::path& library, const std::string& title,
                              const std::string& html) {
    auto store = open_sqlite_store(library.string());
    if (!store) return 0;
    auto id = (*store)->insert_app("a " + title, title, html, "test", "model", "en");
    return id ? *id : 0;
}

bool make_library_without_word_index(const std::filesystem::path& library, int apps) {
    {
        auto store = open_sqlite_store(library.string());
        if (!store) return false;
    }
    auto db = Db::open(library.string());
    if (!db) return false;
    const std::string fill = fmt::format(
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO apps(owner, prompt, prompt_norm, title, html, provider, model, created_at, updated_at, "
        "last_used_at, use_count) SELECT '', 'make a garden planner number ' || i || ' with seeds and rows', "
        "'', 'Garden ' || i, '<p>' || i, 'test', 'model', i, i, i, 1 FROM n; "
        "DROP TRIGGER app_words_ai; DROP TRIGGER app_words_au; DROP TRIGGER app_words_ad; "
        "DROP TABLE app_words; DROP TABLE app_word_apps; DROP TABLE app_word_lists; DROP TABLE "
        "app_words_stale; "
        "COMMIT;",
        apps);
    return (*db)->exec_sql(fill).has_value();
}

}  // namespace brelin::testing
