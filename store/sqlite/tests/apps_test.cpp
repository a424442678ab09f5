#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>

#include "base/hash.hpp"
#include "base/unicode.hpp"
#include "store/sqlite/schema.hpp"
#include "store/sqlite/tests/fixture.hpp"
#include "store/text.hpp"

namespace brelin {
namespace {

using testing::StoreTest;

class Apps : public StoreTest {
  protected:
    std::int64_t insert(const std::string& prompt, const std::string& title,
                        const std::string& html = "<p>page", const std::string& provider = "anthropic") {
        auto id = store_->insert_app(prompt, title, html, provider, "model-1", "");
        EXPECT_TRUE(id) << id.error().text();
        return id ? *id : -1;
    }
    Row app_row(std::int64_t id) {
        return *conn()->query_row(
            "SELECT prompt, prompt_norm, title, html, language, use_count, created_at, updated_at, "
            "last_used_at, layout "
            "FROM apps WHERE id = ?1",
            {id});
    }
    void set_times(std::int64_t id, std::int64_t t) {
        ASSERT_TRUE(conn()->execute(
            "UPDATE apps SET created_at = ?2, updated_at = ?2, last_used_at = ?2 WHERE id = ?1", {id, t}));
    }
};
BRELIN_STORE_TEST_SUITE(Apps);

TEST_P(Apps, InsertAppRecordsTheFirstVersion) {
    auto id = insert("Make a TIMER!", "Timer");
    Row row = app_row(id);
    EXPECT_EQ(*col_text(row, 1), "make a timer");
    EXPECT_TRUE(row[4].is_null());  // an empty language is stored as NULL
    EXPECT_EQ(*col_int(row, 5), 1);
    EXPECT_EQ(*col_int(row, 6), *col_int(row, 7));
    EXPECT_EQ(*col_int(row, 6), *col_int(row, 8));
    auto list = store_->versions(id);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->versions.size(), 1u);
    EXPECT_EQ(list->versions[0].version, 1);
    EXPECT_EQ(list->versions[0].kind, "created");
    EXPECT_EQ(list->versions[0].request, "Make a TIMER!");
    EXPECT_TRUE(list->versions[0].current);
}

TEST_P(Apps, UpdateAppChainsRequestsAndVersions) {
    auto id = insert("make a timer", "Timer", "<p>1");
    ASSERT_TRUE(store_->update_app(id, "  make it red  ", "<p>2", "openai", "gpt"));
    ASSERT_TRUE(store_->update_app(id, "bigger", "<p>3", "openai", "gpt"));
    ASSERT_TRUE(store_->update_app(id, "rounder", "<p>4", "openai", "gpt"));
    EXPECT_EQ(*col_text(app_row(id), 0), "make a timer \u2192 make it red \u2192 bigger \u2192 rounder");
    auto list = store_->versions(id);
    ASSERT_EQ(list->versions.size(), 4u);
    std::vector<std::int64_t> numbers;
    for (const auto& v : list->versions) numbers.push_back(v.version);
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{4, 3, 2, 1}));
    EXPECT_EQ(list->versions[2].request, "make it red");
    EXPECT_EQ(list->versions[2].kind, "refined");
    EXPECT_EQ(list->versions[3].kind, "created");
    EXPECT_TRUE(list->versions[0].current);
    EXPECT_FALSE(list->versions[1].current);
}

TEST_P(Apps, UpdateWithTheSamePageChainsButAddsNoVersion) {
    auto id = insert("a", "A", "<p>same");
    set_times(id, 5);
    ASSERT_TRUE(store_->update_app(id, "again", "<p>same", "p", "m"));
    Row row = app_row(id);
    EXPECT_EQ(*col_text(row, 0), "a \u2192 again");
    EXPECT_GT(*col_int(row, 7), 5);
    EXPECT_EQ(store_->versions(id)->versions.size(), 1u);
}

TEST_P(Apps, UpdateNumbersPastADeletedVersion) {
    auto id = insert("a", "A", "<p>1");
    ASSERT_TRUE(store_->update_app(id, "b", "<p>2", "p", "m"));
    ASSERT_TRUE(
        conn()->execute("UPDATE app_versions SET deleted_at = 1 WHERE app_id = ?1 AND version = 2", {id}));
    ASSERT_TRUE(store_->update_app(id, "c", "<p>3", "p", "m"));
    EXPECT_EQ(store_->versions(id)->versions.front().version, 3);
}

TEST_P(Apps, MissingCompletedAndForeignApps) {
    auto id = insert("a", "A");
    EXPECT_TRUE(store_->update_app(999, "x", "y", "p", "m").error().is_no_rows());
    ASSERT_TRUE(store_->set_app_completed(id, true));
    EXPECT_EQ(store_->update_app(id, "x", "<p>new", "p", "m").error().text(),
              "This app is marked completed. Mark it editable to change it.");
    EXPECT_EQ(store_->edit_app(id, "x", "<p>new", std::nullopt).error().text(),
              "This app is marked completed. Mark it editable to change it.");
    EXPECT_EQ(*col_text(app_row(id), 3), "<p>page");
    auto other = store_->for_owner("someone");
    EXPECT_TRUE(other->update_app(id, "x", "y", "p", "m").error().is_no_rows());
    EXPECT_EQ(*other->edit_app(id, "x", "y", std::nullopt), std::nullopt);
    EXPECT_EQ(*other->set_app_title(id, "T"), false);
}

TEST_P(Apps, EditApp) {
    auto id = insert("a", "A", "<p>1");
    EXPECT_EQ(*store_->edit_app(id, "same", "<p>1", std::nullopt), false);
    EXPECT_EQ(*col_text(app_row(id), 0), "a");
    EXPECT_EQ(*store_->edit_app(id, " retitle ", "<p>1", std::string("B")), true);
    Row row = app_row(id);
    EXPECT_EQ(*col_text(row, 0), "a \u2192 retitle");
    EXPECT_EQ(*col_text(row, 2), "B");
    auto list = store_->versions(id);
    ASSERT_EQ(list->versions.size(), 2u);
    EXPECT_EQ(list->versions[0].kind, "edited");
    EXPECT_EQ(list->versions[0].provider, "editor");
    EXPECT_EQ(list->versions[0].model, "");
    ASSERT_TRUE(conn()->execute("UPDATE apps SET deleted_at = 1 WHERE id = ?1", {id}));
    EXPECT_EQ(*store_->edit_app(id, "x", "<p>2", std::nullopt), std::nullopt);
}

TEST_P(Apps, SetPromptTitleTouchAndFindByHtml) {
    auto id = insert("a", "A", "<p>unique");
    ASSERT_TRUE(store_->set_prompt(id, "Whole New Chain", "New"));
    Row row = app_row(id);
    EXPECT_EQ(*col_text(row, 0), "Whole New Chain");
    EXPECT_EQ(*col_text(row, 1), "whole new chain");
    EXPECT_EQ(*col_text(row, 2), "New");
    EXPECT_EQ(store_->versions(id)->versions.size(), 1u);
    EXPECT_EQ(*store_->set_app_title(id, "Newer"), true);
    EXPECT_EQ(*store_->set_app_title(999, "x"), false);
    ASSERT_TRUE(store_->touch(id));
    EXPECT_EQ(*col_int(app_row(id), 5), 2);
    EXPECT_EQ(*store_->find_by_html("<p>unique"), id);
    EXPECT_EQ(*store_->find_by_html("<p>unique "), std::nullopt);
    ASSERT_TRUE(conn()->execute("UPDATE apps SET deleted_at = 1 WHERE id = ?1", {id}));
    EXPECT_EQ(*store_->find_by_html("<p>unique"), std::nullopt);
}

TEST_P(Apps, SetWindowsWritesOnlyChanges) {
    auto id = insert("a", "A");
    Windows w = windows_from_saved({Window{"one", "<p>1", false}, Window{"two", "<p>2", false}}, 4,
                                   std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(store_->set_windows(id, w));
    EXPECT_EQ(
        *col_text(app_row(id), 9),
        R"({"columns":4,"tree":{"split":"right","sizes":[34,33,33],"children":[0,1,2]},"pending":null})");
    auto got = store_->get(id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->windows.extra.size(), 2u);
    EXPECT_TRUE(same_screen(got->windows, w));
    // The same windows again write nothing: a marker in the layout survives.
    ASSERT_TRUE(conn()->execute("UPDATE app_windows SET idx = idx WHERE app_id = ?1", {id}));
    auto before = *conn()->first_int("SELECT total_changes()");
    ASSERT_TRUE(store_->set_windows(id, w));
    EXPECT_EQ(*conn()->first_int("SELECT total_changes()"), before);
    ASSERT_TRUE(store_->set_windows(id, Windows{}));
    EXPECT_TRUE(app_row(id)[9].is_null());
    EXPECT_EQ(*conn()->first_int("SELECT count(*) FROM app_windows WHERE app_id = ?1", {id}), 0);
    EXPECT_TRUE(store_->set_windows(999, w));
}

TEST_P(Apps, ReadingApps) {
    auto id = insert("make a clock", "Clock", "<p>v1");
    ASSERT_TRUE(store_->update_app(id, "red", "<p>v2", "p", "m"));
    auto current = store_->app(id, std::nullopt);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->html, "<p>v2");
    EXPECT_EQ(current->version, 2);
    auto first = store_->app(id, 1);
    EXPECT_EQ(first->html, "<p>v1");
    EXPECT_EQ(first->prompt, "make a clock");
    EXPECT_TRUE(store_->app(id, 7).error().is_no_rows());
    ASSERT_TRUE(conn()->execute("UPDATE app_versions SET deleted_at = 1 WHERE app_id = ?1", {id}));
    EXPECT_EQ(store_->app(id, std::nullopt)->version, 0);
    EXPECT_EQ(store_->meta(id)->prompt, "make a clock \u2192 red");
    ASSERT_TRUE(conn()->execute("UPDATE apps SET deleted_at = 1 WHERE id = ?1", {id}));
    EXPECT_TRUE(store_->app(id, std::nullopt).error().is_no_rows());
    EXPECT_TRUE(store_->get(id).error().is_no_rows());
    EXPECT_EQ(store_->meta(id)->title, "Clock");  // also for a deleted app
    EXPECT_TRUE(store_->for_owner("x")->meta(id).error().is_no_rows());
}

TEST_P(Apps, AppsPageSearchesInAnyCaseAndSpacing) {
    auto clock = insert("Make a world clock", "Zeit");
    insert("a timer", "Egg Timer");
    auto percent = insert("100% done_bar", "Progress");
    insert("mine", "Other owner's", "<p>x", "p");
    AppsQuery q;
    q.q = "  CLOCK    world ";
    auto page = store_->apps_page(q);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->apps.size(), 1u);
    EXPECT_EQ(page->apps[0].id, clock);
    EXPECT_EQ(page->total, 1);
    EXPECT_EQ(page->all, 4);
    q.q = "% done_";
    page = store_->apps_page(q);
    ASSERT_EQ(page->apps.size(), 1u);
    EXPECT_EQ(page->apps[0].id, percent);
    q.q = "_";
    EXPECT_EQ(store_->apps_page(q)->apps.size(), 1u);  // "_" matches itself only
    q.q = "ZEIT";
    EXPECT_EQ(store_->apps_page(q)->apps.size(), 1u);
    q.q = "' OR 1=1 --";
    EXPECT_EQ(store_->apps_page(q)->apps.size(), 0u);
}

// The ids that the exact rule gives: every word, lower-cased, inside the lower-cased title and request.
std::vector<std::int64_t> scanned_ids(Db& db, const std::string& q) {
    std::string sql = "SELECT id FROM apps WHERE owner = owner() AND deleted_at IS NULL";
    Params params;
    for (const std::string& word : split_white(q)) {
        params.emplace_back("%" + escape_like(unicode_lower(word).value_or(utf8_lossy(word))) + "%");
        sql += " AND unicode_lower(title || ' ' || prompt) LIKE ?" + std::to_string(params.size()) +
               " ESCAPE '\\'";
    }
    sql += " ORDER BY coalesce(provider = 'shared', 0), last_used_at DESC, id DESC";
    auto rows = db.query(sql, params);
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<std::int64_t> ids;
    for (const Row& row : rows.value_or(std::vector<Row>())) ids.push_back(*col_int(row, 0));
    return ids;
}

TEST_P(Apps, SearchThroughTheFullTextTableFindsWhatTheScanFinds) {
    const std::pair<const char*, const char*> apps[] = {
        {"make a world clock \u2192 add alarms", "World Clock"},
        {"a timer for eggs", "Egg Timer"},
        {"100% done_bar \u2192 make it green", "Progress"},
        {"caf\u00e9 menu", "Caf\u00e9"},
        {"\u039f\u0394\u039f\u03a3 map", "Greek"},
        {"c++ notes \u2192 add \"quotes\" and NEAR(x) AND y", "Notes"},
        {"to-do list", "Todo"},
        {"weather in \u212a", "Kelvin"},
        {"\u0130stanbul guide", "City"},
        {"\u65e5\u672c\u8a9e\u306e\u30e1\u30e2", "Japanese"},
        // Characters that case folding takes for others than the lower case does: the long s and the micro
        // sign fold to "s" and "\u03bc" but lower to themselves, "\u0130" lowers to two code points, a
        // noncharacter is read by the table as U+FFFD.
        {"\u017ftopwatch for runners", "Long s"},
        {"a \u00b5sec counter", "Micro"},
        {"TAX\u0130 meter", "Fares"},
        {"\u212aelvin scale", "Kelvin sign"},
        {"odd\uffffmark", "Noncharacter"},
    };
    for (const auto& [prompt, title] : apps) insert(prompt, title);
    insert("a shared clock", "Shared Clock", "<p>s", "shared");
    // An old row with bytes that are not UTF-8 must neither fail a search nor be lost by it.
    ASSERT_TRUE(conn()->execute(
        "INSERT INTO apps(owner, prompt, prompt_norm, title, html, created_at, updated_at, last_used_at) "
        "VALUES ('', ?1, 'x', 'Bad bytes', '<p>', 1, 1, 1)",
        {std::string("bad \xff clock")}));
    const char* cases[] = {"clock",
                           "CLOCK  alarms",
                           "clo",
                           "world clock",
                           "egg tim",
                           "100%",
                           "done_",
                           "%",
                           "_",
                           "\u2192",
                           "caf\u00e9",
                           "CAF\u00c9",
                           "cafe",
                           "\u03bf\u03b4\u03bf\u03c2",
                           "c++",
                           "\"quotes\"",
                           "near(x)",
                           "and",
                           "to-do",
                           "to-",
                           "-do",
                           "k",
                           "\u0131",
                           "istanbul",
                           "\u65e5\u672c",
                           "*",
                           "clock *",
                           "bad",
                           "\xff",
                           "green progress",
                           "zzz",
                           "' OR 1=1 --",
                           "stop",
                           "stopwatch",
                           "\u017ftop",
                           "\u017fTOPWATCH runners",
                           "\u03bcsec",
                           "\u00b5sec",
                           "\u00b5SEC counter",
                           "taxi",
                           "taxi meter",
                           "axi",
                           "kelvin",
                           "KELVIN scale",
                           "\u03bf\u03b4\u03bf\u03c3",
                           "\u039f\u0394\u039f\u03a3",
                           "odd\ufffdmark",
                           "odd\uffffmark",
                           "\uffffmark"};
    for (const char* q : cases) {
        AppsQuery query;
        query.q = q;
        auto page = store_->apps_page(query);
        ASSERT_TRUE(page) << q << ": " << page.error().text();
        std::vector<std::int64_t> ids;
        for (const AppSummary& a : page->apps) ids.push_back(a.id);
        EXPECT_EQ(ids, scanned_ids(db(), q)) << q;
        EXPECT_EQ(page->total, static_cast<std::int64_t>(ids.size())) << q;
    }
}

// Letters that some case foldings take for others ("\u017f" for "s", final "\u03c2" for "\u03c3") are found
// only as the rule finds them, also as the texts holding them change.
TEST_P(Apps, LettersThatFoldApartAreFoundAsTheRuleFindsThem) {
    auto found = [&](const char* q) {
        AppsQuery query;
        query.q = q;
        auto page = store_->apps_page(query);
        EXPECT_TRUE(page) << q;
        std::vector<std::int64_t> ids;
        for (const AppSummary& a : page ? page->apps : std::vector<AppSummary>()) ids.push_back(a.id);
        std::vector<std::int64_t> scanned = scanned_ids(db(), q);
        std::sort(ids.begin(), ids.end());
        std::sort(scanned.begin(), scanned.end());
        EXPECT_EQ(ids, scanned) << q;
        return ids;
    };
    const auto long_s = insert("a \u017ftopwatch for runners", "Run");
    const auto plain = insert("a stopwatch for cooks", "Cook");
    const auto greek = insert("\u03c7\u03ac\u03c1\u03c4\u03b7\u03c3 \u2192 more", "\u039f\u0394\u039f\u03a3");
    EXPECT_EQ(found("stopwatch"), (std::vector{plain}));
    EXPECT_EQ(found("\u03bf\u03b4\u03bf\u03c3"), std::vector<std::int64_t>{});
    EXPECT_EQ(found("\u03bf\u03b4\u03bf\u03c2"), (std::vector{greek}));
    EXPECT_EQ(found("\u03c7\u03ac\u03c1\u03c4\u03b7\u03c3"), (std::vector{greek}));

    ASSERT_TRUE(store_->set_prompt(long_s, "a stopwatch for runners", "Run"));
    ASSERT_TRUE(store_->set_app_title(plain, "\u017ftop"));
    EXPECT_EQ(found("stopwatch"), (std::vector{long_s, plain}));
    EXPECT_EQ(found("stop cooks"), (std::vector{plain}));  // in its request, though not in its title
    EXPECT_EQ(found("\u017ftop"), (std::vector{plain}));
    ASSERT_TRUE(store_->set_app_title(long_s, "\u03a3\u03a3"));
    EXPECT_EQ(found("\u03c3\u03c2"), (std::vector{long_s}));
}

// A word inside a longer one is found in every app, however many more recently used apps there are: in a
// title without spaces, inside a compound word, and in a word of one or two characters.
TEST_P(Apps, SubstringSearchFindsEveryAppInALargeLibrary) {
    const auto garden = insert("plan my beds \u2192 add watering days", "Garden planner");
    const auto diary =
        insert("\u65e5\u8a18\u3092\u3064\u3051\u308b", "\u79c1\u306e\u65e5\u8a18\u30a2\u30d7\u30ea");
    const auto hours = insert("Arbeitszeiterfassung f\u00fcr das Team", "Zeiterfassung");
    const auto cash = insert("ein Haushaltsbuch \u2192 mit Kategorien", "Kassenbuch");
    const auto greek = insert("\u039f\u0394\u039f\u03a3 \u03a7\u0391\u03a1\u03a4\u0397\u03a3",
                              "\u039a\u03b1\u03b9\u03c1\u03cc\u03c2");
    for (auto id : {garden, diary, hours, cash, greek}) set_times(id, 100);
    // Ten thousand apps used more recently, none of which holds a searched word.
    ASSERT_TRUE(conn()->exec_sql(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO apps(owner, prompt, prompt_norm, title, html, created_at, updated_at, last_used_at) "
        "SELECT '', 'make a filler number ' || i || ' \u2192 with a list', 'x', 'Filler ' || i, '<p>', i, i, "
        "1000000 + i FROM n"));
    // Each search gives what the rule gives over every app; where the expected apps are named, those.
    const std::pair<const char*, std::optional<std::vector<std::int64_t>>> cases[] = {
        {"arde", std::vector{garden}},
        {"ARDEN plan", std::vector{garden}},
        {"\u65e5\u8a18", std::vector{diary}},
        {"\u8a18", std::vector{diary}},
        {"\u65e5\u8a18\u30a2\u30d7", std::vector{diary}},
        {"erfassung", std::vector{hours}},
        {"zeiterfassung TEAM", std::vector{hours}},
        {"buch", std::vector{cash}},
        {"haltsbuch kategorie", std::vector{cash}},
        {"\u03bf\u03b4\u03bf\u03c2", std::vector{greek}},
        {"\u039a\u0391\u0399\u03a1", std::vector{greek}},
        {"ds", std::vector{garden}},
        {"arde filler", std::vector<std::int64_t>{}},
        {"t", std::nullopt},
        {"filler 99", std::nullopt},
    };
    for (const auto& [q, expected] : cases) {
        AppsQuery query;
        query.q = q;
        auto page = store_->apps_page(query);
        ASSERT_TRUE(page) << q << ": " << page.error().text();
        const auto scanned = scanned_ids(db(), q);
        if (expected) {
            EXPECT_EQ(scanned, *expected) << q;
        }
        std::vector<std::int64_t> ids;
        for (const AppSummary& a : page->apps) ids.push_back(a.id);
        const std::size_t shown = std::min<std::size_t>(scanned.size(), 1000);
        EXPECT_EQ(ids, std::vector<std::int64_t>(scanned.begin(),
                                                 scanned.begin() + static_cast<std::ptrdiff_t>(shown)))
            << q;
        EXPECT_EQ(page->total, static_cast<std::int64_t>(scanned.size())) << q;
    }
}

// Listing, counting and stamping never read a page: a library with a 4 MB page reads a handful of pages.
TEST_P(Apps, ListingsNeverReadThePage) {
    insert("a huge page", "Huge", std::string(4 << 20, 'x'));
    insert("a small page", "Small");
    sqlite3* raw = conn()->raw();
    auto pages_read = [raw] {
        int hit = 0, miss = 0, high = 0;
        sqlite3_db_status(raw, SQLITE_DBSTATUS_CACHE_HIT, &hit, &high, 0);
        sqlite3_db_status(raw, SQLITE_DBSTATUS_CACHE_MISS, &miss, &high, 0);
        return hit + miss;
    };
    AppsQuery query;
    query.limit = 60;
    for (const char* sort : {"", "newest", "used", "name"}) {
        query.sort = sort;
        const int before = pages_read();
        ASSERT_EQ(store_->apps_page(query)->apps.size(), 2u);
        EXPECT_LT(pages_read() - before, 40) << sort;
    }
    query.q = "huge";
    // The first search also reads the words and characters of the two new apps into the index.
    for (int limit : {160, 40}) {
        const int before = pages_read();
        ASSERT_EQ(store_->apps_page(query)->apps.size(), 1u);
        EXPECT_LT(pages_read() - before, limit);
    }
    int before = 0;
    for (auto read : std::initializer_list<std::function<bool()>>{
             [&] { return store_->app_revs()->size() == 2; },
             [&] { return store_->app_briefs(10)->size() == 2; },
             [&] { return store_->list_apps()->size() == 2; }, [&] { return *store_->count_apps() == 2; },
             [&] { return store_->rank("a huge page", 0.99f, 5)->size() == 1; }}) {
        before = pages_read();
        EXPECT_TRUE(read());
        EXPECT_LT(pages_read() - before, 40);
    }
}

TEST_P(Apps, TextsThatAreNotUtf8AreStoredWithReplacementCharacters) {
    auto id = insert(std::string("make a \xff clock"), std::string("Clock \xc3"), std::string("<p>\xfe"));
    EXPECT_EQ(*col_text(app_row(id), 0), "make a \ufffd clock");
    EXPECT_EQ(*col_text(app_row(id), 2), "Clock \ufffd");
    ASSERT_TRUE(store_->update_app(id, std::string("red \xff"), "<p>red", "p", "m"));
    EXPECT_EQ(*col_text(app_row(id), 0), "make a \ufffd clock \u2192 red \ufffd");
    ASSERT_TRUE(store_->set_app_title(id, std::string("T\xff")));
    AppsQuery q;
    q.q = "CLOCK";
    auto page = store_->apps_page(q);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->total, 1);
    EXPECT_EQ(*store_->find_by_html("<p>red"), id);
}

// A save that fails half-way leaves nothing of itself: no app, no version, no full-text row.
TEST_P(Apps, AFailureInjectedIntoASaveLeavesNothing) {
    auto kept = insert("make a clock", "Clock");
    ASSERT_TRUE(conn()->exec_sql(
        "CREATE TEMP TRIGGER fail_versions BEFORE INSERT ON app_versions BEGIN SELECT RAISE(ABORT, 'disk "
        "gone'); END;"));
    auto added = store_->insert_app("make a timer", "Timer", "<p>t", "p", "m", "");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text(), "disk gone");
    EXPECT_FALSE(store_->update_app(kept, "make it red", "<p>red", "p", "m"));
    ASSERT_TRUE(conn()->exec_sql("DROP TRIGGER temp.fail_versions;"));
    EXPECT_EQ(*conn()->first_int("SELECT count(*) FROM apps"), 1);
    EXPECT_EQ(*conn()->first_int("SELECT count(*) FROM app_versions"), 1);
    EXPECT_EQ(*col_text(app_row(kept), 0), "make a clock");
    EXPECT_EQ(*col_text(app_row(kept), 3), "<p>page");
    EXPECT_EQ(*conn()->first_int("SELECT count(*) FROM apps_fts WHERE apps_fts MATCH 'timer OR red'"), 0);
    AppsQuery q;
    q.q = "timer";
    EXPECT_EQ(store_->apps_page(q)->total, 0);
}

TEST_P(Apps, AppsPagePagingAndCounts) {
    for (int i = 0; i < 5; ++i)
        set_times(insert("app " + std::to_string(i), "T" + std::to_string(i)), 100 + i);
    AppsQuery q;
    q.limit = 2;
    auto page = store_->apps_page(q);
    ASSERT_EQ(page->apps.size(), 2u);
    EXPECT_EQ(page->apps[0].title, "T4");
    EXPECT_EQ(page->apps[0].prompt, "app 4");
    EXPECT_EQ(page->next, 2);
    q.offset = 4;
    page = store_->apps_page(q);
    EXPECT_EQ(page->apps.size(), 1u);
    EXPECT_EQ(page->next, std::nullopt);
    q.offset = 10;
    page = store_->apps_page(q);
    EXPECT_TRUE(page->apps.empty());
    EXPECT_EQ(page->next, std::nullopt);
    q.offset = 0;
    q.limit = 0;
    EXPECT_EQ(store_->apps_page(q)->apps.size(), 1u);
}

TEST_P(Apps, AppsPageOrdersOwnAppsFirstAndFilters) {
    auto own_b = insert("b", "beta");
    auto shared_a = insert("a", "Alpha", "<p>s", "shared");
    auto own_a = insert("a2", "alpha");
    auto own_a2 = insert("a3", "ALPHA");
    ASSERT_TRUE(store_->update_app(own_a, "first request only shows", "<p>x", "p", "m"));
    AppsQuery q;
    q.sort = "name";
    auto page = store_->apps_page(q);
    std::vector<std::int64_t> ids;
    for (const auto& a : page->apps) ids.push_back(a.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{own_a2, own_a, own_b, shared_a}));
    EXPECT_EQ(page->apps[1].prompt, "a2");
    EXPECT_TRUE(page->apps[3].downloaded);
    q.kind = "downloaded";
    EXPECT_EQ(store_->apps_page(q)->apps.size(), 1u);
    q.kind = "mine";
    EXPECT_EQ(store_->apps_page(q)->total, 3);
    q.kind = "";
    ASSERT_TRUE(store_->set_app_category(own_b, "games"));
    ASSERT_TRUE(store_->set_app_category(own_a, "other"));
    ASSERT_TRUE(conn()->execute("UPDATE apps SET category = 'gone' WHERE id = ?1", {own_a2}));
    q.category = "games";
    EXPECT_EQ(store_->apps_page(q)->total, 1);
    q.category = "other";
    EXPECT_EQ(store_->apps_page(q)->total, 3);  // none, "other" and an unknown category
}

// A search that the index of words answers pages, sorts and filters its apps as the listing does: with a
// word every app holds, each page of each sort, kind and category is the listing's page, field for field.
TEST_P(Apps, SearchPagesSortsAndFiltersAsTheListingDoes) {
    const char* titles[] = {"beta", "Alpha", "alpha", "ALPHA", "gamma", "Delta", "beta"};
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 7; ++i) {
        ids.push_back(insert(fmt::format("a common app {} \u2192 then more", i), titles[i], "<p>page",
                             i % 3 == 1 ? "shared" : "anthropic"));
        set_times(ids.back(), 100 + (i * 5) % 7);
    }
    ASSERT_TRUE(
        conn()->execute("UPDATE apps SET created_at = 50 + id % 3, use_count = id % 4, language = "
                        "CASE WHEN id % 2 = 0 THEN 'de' END WHERE id >= ?1",
                        {ids.front()}));
    ASSERT_TRUE(store_->set_app_category(ids[0], "games"));
    ASSERT_TRUE(store_->set_app_category(ids[3], "games"));
    ASSERT_TRUE(store_->set_app_category(ids[4], "other"));
    ASSERT_TRUE(store_->set_app_public(ids[2], true));
    ASSERT_TRUE(store_->set_app_completed(ids[5], true));
    ASSERT_TRUE(store_->set_app_design_system(ids[6], "Swiss Poster"));
    for (const char* sort : {"", "newest", "used", "name"}) {
        for (const char* kind : {"", "downloaded", "mine"}) {
            for (const char* category : {"", "games", "other"}) {
                for (const auto& [limit, offset] : {std::pair{100, 0}, {2, 0}, {2, 2}, {3, 4}}) {
                    AppsQuery listing;
                    listing.sort = sort;
                    listing.kind = kind;
                    listing.category = category;
                    listing.limit = limit;
                    listing.offset = offset;
                    AppsQuery search = listing;
                    search.q = "COMMON";
                    auto listed = store_->apps_page(listing);
                    auto found = store_->apps_page(search);
                    ASSERT_TRUE(listed && found);
                    const std::string where =
                        fmt::format("{}/{}/{}/{}+{}", sort, kind, category, offset, limit);
                    EXPECT_EQ(found->apps, listed->apps) << where;
                    EXPECT_EQ(found->total, listed->total) << where;
                    EXPECT_EQ(found->next, listed->next) << where;
                }
            }
        }
    }
}

// A search of a few apps among many pages, sorts and filters them as the listing does too: the apps found
// are looked up by id when they are few, and the listing is walked when they are many.
TEST_P(Apps, SearchOfFewOrManyAppsPagesAsTheListingDoes) {
    std::map<std::int64_t, std::string> texts;
    for (int i = 0; i < 120; ++i) {
        const std::string prompt = fmt::format("app {}{}", i, i % 17 == 0 ? " zebra crossing" : "");
        const std::string title = fmt::format("Title {}", (i * 7) % 120);
        const std::int64_t id = insert(prompt, title, "<p>page", i % 3 == 0 ? "shared" : "anthropic");
        set_times(id, 1000 + (i * 37) % 120);
        if (i % 5 == 0) {
            ASSERT_TRUE(store_->set_app_category(id, "games"));
        }
        texts[id] = *unicode_lower(title + " " + prompt);
    }
    for (const char* q : {"ZEBRA", "zebra cross", "app 1", "app", "itle 11"}) {
        const std::vector<std::string> words = split_white(*unicode_lower(q));
        for (const char* sort : {"", "newest", "used", "name"}) {
            for (const char* kind : {"", "downloaded"}) {
                for (const char* category : {"", "games"}) {
                    AppsQuery listing{.kind = kind, .sort = sort, .category = category};
                    std::vector<std::int64_t> expected;
                    const AppsPage listed = *store_->apps_page(listing);
                    for (const AppSummary& app : listed.apps) {
                        if (std::ranges::all_of(
                                words, [&](const std::string& w) { return texts[app.id].contains(w); }))
                            expected.push_back(app.id);
                    }
                    for (const auto& [limit, offset] : {std::pair{60, 0}, {3, 0}, {3, 3}, {5, 9}}) {
                        AppsQuery search = listing;
                        search.q = q;
                        search.limit = limit;
                        search.offset = offset;
                        auto found = store_->apps_page(search);
                        ASSERT_TRUE(found) << found.error().text();
                        std::vector<std::int64_t> ids;
                        for (const AppSummary& app : found->apps) ids.push_back(app.id);
                        const auto from =
                            std::min<std::size_t>(static_cast<std::size_t>(offset), expected.size());
                        const auto to =
                            std::min<std::size_t>(from + static_cast<std::size_t>(limit), expected.size());
                        const std::string where =
                            fmt::format("{}/{}/{}/{}/{}+{}", q, sort, kind, category, offset, limit);
                        EXPECT_EQ(ids, std::vector<std::int64_t>(
                                           expected.begin() + static_cast<std::ptrdiff_t>(from),
                                           expected.begin() + static_cast<std::ptrdiff_t>(to)))
                            << where;
                        EXPECT_EQ(found->total, std::ssize(expected)) << where;
                        EXPECT_EQ(found->next,
                                  to < expected.size() ? std::optional<std::int64_t>(to) : std::nullopt)
                            << where;
                    }
                }
            }
        }
    }
}

// Words after a NUL character are found like any others (the word index reads texts whole).
TEST_P(Apps, SearchFindsWordsAfterANul) {
    using namespace std::string_literals;
    const auto id = insert("make a\0 garden planner"s, "Note\0book"s);
    insert("make a clock", "Clock");
    for (const std::string& q : {"planner"s, "garden"s, "book"s, "note\0bo"s, "a\0"s, "\0"s}) {
        auto page = store_->apps_page({.q = q});
        ASSERT_TRUE(page) << page.error().text();
        ASSERT_EQ(page->total, 1) << q;
        EXPECT_EQ(page->apps.at(0).id, id) << q;
    }
}

// The index of words follows every change of the apps' texts and liveness, also one made by another
// program through plain SQL, and a word in so many words that it is held to the rule still finds exactly
// the rule's apps.
TEST_P(Apps, TheIndexOfWordsFollowsEveryChange) {
    const auto a = insert("make a garden planner", "Garden");
    const auto b = insert("make a clock", "Clock");
    auto found = [&](const std::string& q) {
        auto page = store_->apps_page({.q = q});
        EXPECT_TRUE(page) << page.error().text();
        std::vector<std::int64_t> ids;
        for (const AppSummary& app : page.value_or(AppsPage{}).apps) ids.push_back(app.id);
        std::ranges::sort(ids);
        EXPECT_EQ(page.value_or(AppsPage{}).total, std::ssize(ids)) << q;
        return ids;
    };
    EXPECT_EQ(found("arde"), std::vector<std::int64_t>{a});
    ASSERT_TRUE(store_->update_app(b, "add a rose garden", "<p>2", "p", "m"));
    EXPECT_EQ(found("garden"), (std::vector<std::int64_t>{a, b}));
    ASSERT_TRUE(conn()->execute("UPDATE apps SET title = 'Zebra', prompt = 'stripes' WHERE id = ?1", {a}));
    EXPECT_EQ(found("zebra stripes"), std::vector<std::int64_t>{a});
    EXPECT_EQ(found("garden"), std::vector<std::int64_t>{b});
    ASSERT_TRUE(conn()->execute("UPDATE apps SET deleted_at = 1 WHERE id = ?1", {b}));
    EXPECT_EQ(found("garden"), std::vector<std::int64_t>{});
    ASSERT_TRUE(store_->restore_deleted(b, std::nullopt));
    EXPECT_EQ(found("rose"), std::vector<std::int64_t>{b});
    ASSERT_TRUE(store_->delete_app(a));
    EXPECT_EQ(found("zebra"), std::vector<std::int64_t>{});
    EXPECT_EQ(*conn()->first_int("SELECT count(*) FROM app_words WHERE word = CAST('zebra' AS BLOB)"), 0);

    // "q" is in 500 words of one app: held to the rule.
    std::string many;
    for (int i = 0; i < 500; ++i) many += fmt::format(" q{}x", i);
    const auto c = insert("many" + many, "Many");
    const auto d = insert("a quiet clock", "Quiet");
    EXPECT_EQ(found("q"), (std::vector<std::int64_t>{c, d}));
    EXPECT_EQ(found("Q clock"), std::vector<std::int64_t>{d});
    EXPECT_EQ(found("q499x"), std::vector<std::int64_t>{c});
}

// The index is written in the same transaction as the apps: a change rolled back leaves it as it was, and a
// file whose index is gone or out of step (an older program's, one whose triggers were dropped) gets it
// made again at its next open.
TEST_P(Apps, TheIndexOfWordsIsMadeAgainWhenItsTriggersAreGone) {
    const auto a = insert("make a garden planner", "Garden");
    ASSERT_TRUE(conn()->exec_sql("BEGIN; UPDATE apps SET prompt = 'clock' WHERE id = " + std::to_string(a) +
                                 "; ROLLBACK;"));
    EXPECT_EQ(store_->apps_page({.q = "planner"})->total, 1);
    ASSERT_TRUE(conn()->exec_sql("DROP TRIGGER app_words_au"));
    ASSERT_TRUE(conn()->execute("UPDATE apps SET prompt = 'a clock' WHERE id = ?1", {a}));
    // What earlier versions searched with goes at the same open.
    ASSERT_TRUE(conn()->exec_sql(
        "CREATE VIRTUAL TABLE apps_trigram USING fts5(prompt, title, content='apps', content_rowid='id', "
        "tokenize='trigram'); CREATE TRIGGER apps_trigram_ai AFTER INSERT ON apps BEGIN INSERT INTO "
        "apps_trigram(rowid, prompt, title) VALUES (new.id, new.prompt, new.title); END; CREATE TABLE "
        "apps_inexact (id INTEGER PRIMARY KEY)"));
    ASSERT_TRUE(create_schema(db()));
    EXPECT_EQ(*conn()->first_int("SELECT count(*) FROM sqlite_master WHERE name = 'app_words_au'"), 1);
    EXPECT_EQ(*conn()->first_int("SELECT count(*) FROM sqlite_master WHERE name LIKE 'apps_trigram%' OR "
                                 "name = 'apps_inexact'"),
              0);
    EXPECT_EQ(store_->apps_page({.q = "planner"})->total, 0);
    EXPECT_EQ(store_->apps_page({.q = "clock"})->total, 1);
}

// A library whose index is stale as a whole (the first start after the index came in) opens without
// reading it; searches meanwhile hold every app to the rule, with the same answers, and build_search_index
// reads it a batch at a time.
TEST_P(Apps, AWholeStaleLibraryIsSearchedByTheRuleUntilItsIndexIsBuilt) {
    ASSERT_TRUE(conn()->exec_sql(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2100) "
        "INSERT INTO apps(owner, prompt, prompt_norm, title, html, provider, model, created_at, updated_at, "
        "last_used_at, use_count) SELECT '', CASE WHEN i % 700 = 0 THEN 'a garden table ' || i ELSE "
        "'tool ' || i END, '', CASE WHEN i % 300 = 0 THEN 'Garden' ELSE 'App' END, '<p>' || i, 'p', 'm', i, "
        "i, i, 1 FROM n"));
    auto found = [&](const std::string& q) {
        auto page = store_->apps_page({.q = q, .limit = 500});
        EXPECT_TRUE(page) << page.error().text();
        std::vector<std::string> prompts;
        for (const AppSummary& app : page.value_or(AppsPage{}).apps) prompts.push_back(app.prompt);
        std::ranges::sort(prompts);
        EXPECT_EQ(page.value_or(AppsPage{}).total, std::ssize(prompts)) << q;
        return prompts;
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"garden t",
         {"a garden table 1400", "a garden table 2100", "a garden table 700", "tool 1200", "tool 1500",
          "tool 1800", "tool 300", "tool 600", "tool 900"}},
        {"GARDEN table", {"a garden table 1400", "a garden table 2100", "a garden table 700"}},
        {"tool 209",
         {"tool 1209", "tool 209", "tool 2090", "tool 2091", "tool 2092", "tool 2093", "tool 2094",
          "tool 2095", "tool 2096", "tool 2097", "tool 2098", "tool 2099"}},
    };
    const auto stale = [&] { return *conn()->first_int("SELECT count(*) FROM app_words_stale"); };
    ASSERT_EQ(stale(), 2100);
    for (const auto& [q, expected] : cases) EXPECT_EQ(found(q), expected) << q;
    EXPECT_EQ(stale(), 2100);  // the searches left the index to be built behind them
    store_->build_search_index();
    EXPECT_EQ(stale(), 0);
    for (const auto& [q, expected] : cases) EXPECT_EQ(found(q), expected) << q;

    // A store opened on such a file does not read the index while it opens.
    if (!GetParam()) return;
    ASSERT_TRUE(conn()->exec_sql("DROP TRIGGER app_words_ai"));
    store_.reset();
    auto reopened = open_sqlite_store(path_, testing::test_folders());
    ASSERT_TRUE(reopened) << reopened.error().text();
    EXPECT_EQ(*(*reopened)->lock_store_for_owner()->first_int("SELECT count(*) FROM app_words_stale"), 2100);
    EXPECT_EQ((*reopened)->apps_page({.q = "garden table"})->total, 3);
}

TEST_P(Apps, ListsAndCounts) {
    auto a = insert("first \u2192 second", "A");
    auto b = insert("b", "B");
    set_times(a, 10);
    set_times(b, 20);
    auto all = store_->list_apps();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].id, b);
    EXPECT_EQ((*all)[1].prompt, "first \u2192 second");
    auto briefs = store_->app_briefs(1);
    ASSERT_EQ(briefs->size(), 1u);
    briefs = store_->app_briefs(5);
    EXPECT_EQ((*briefs)[1].prompt, "first");
    auto infos = store_->app_infos("  SECOND ", 10);
    ASSERT_EQ(infos->size(), 1u);
    EXPECT_EQ((*infos)[0].html_bytes, 7);
    EXPECT_EQ((*infos)[0].versions, 1);
    EXPECT_EQ(store_->app_infos("", 10)->size(), 2u);
    EXPECT_EQ(*store_->count_apps(), 2);
    EXPECT_EQ(store_->apps_by_ids({b, a, b, 999})->size(), 2u);
    EXPECT_TRUE(store_->apps_by_ids({})->empty());
    EXPECT_TRUE(store_->apps_by_ids(std::vector<std::int64_t>(500, a)));
    EXPECT_EQ(store_->apps_by_ids(std::vector<std::int64_t>(501, a)).error().text(),
              "at most 500 apps can be asked for at once");
    EXPECT_EQ(store_->for_owner("x")->list_apps()->size(), 0u);
    EXPECT_EQ(*store_->for_owner("x")->count_apps(), 0);
}

TEST_P(Apps, CategoriesPutOtherLast) {
    ASSERT_TRUE(conn()->execute("UPDATE categories SET position = 0 WHERE id = 'other'"));
    auto c = store_->categories();
    ASSERT_EQ(c->size(), 12u);
    EXPECT_EQ(c->front(), "games");
    EXPECT_EQ(c->back(), "other");
}

TEST_P(Apps, AppRevsFollowCardChangesOnly) {
    auto id = insert("a", "A", "<p>1");
    auto stamp = [&] { return store_->app_revs()->at(0).rev; };
    std::string first = stamp();
    EXPECT_EQ(first.size(), 16u);
    ASSERT_TRUE(store_->set_windows(
        id, windows_from_saved({Window{"w", "<p>w", false}}, 4, std::nullopt, std::nullopt, std::nullopt)));
    EXPECT_EQ(stamp(), first);
    ASSERT_TRUE(store_->touch(id));
    std::string touched = stamp();
    EXPECT_NE(touched, first);
    ASSERT_TRUE(conn()->execute("UPDATE apps SET updated_at = 1 WHERE id = ?1", {id}));
    std::string reset = stamp();
    ASSERT_TRUE(store_->update_app(id, "b", "<p>2", "p", "m"));
    EXPECT_NE(stamp(), reset);
}

// The stamps are the hash of the card's values as the library holds them now, however the values changed
// since the last call: the chain by a statement of its own, a deleted app's id given again, the library
// replaced.
TEST_P(Apps, AppRevsAreThoseOfTheRowsAsTheyAreNow) {
    auto expected = [&] {
        std::vector<AppRev> out;
        auto rows = conn()->query(
            "SELECT id, title || '|' || length(prompt) || '|' || updated_at || '|' || use_count || '|' || "
            "last_used_at || '|' || public || '|' || coalesce(category, '') || '|' || "
            "coalesce(design_system, "
            "'') || '|' || coalesce(provider, '') || '|' || coalesce(language, '') || '|' || completed FROM "
            "apps WHERE owner = owner() AND deleted_at IS NULL ORDER BY id");
        EXPECT_TRUE(rows);
        for (const Row& row : *rows) out.push_back(AppRev{*col_int(row, 0), fnv1a_hex(*col_text(row, 1))});
        return out;
    };
    auto same = [&](const char* when) {
        auto revs = store_->app_revs();
        ASSERT_TRUE(revs) << revs.error().text();
        const auto want = expected();
        ASSERT_EQ(revs->size(), want.size()) << when;
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ((*revs)[i].id, want[i].id) << when;
            EXPECT_EQ((*revs)[i].rev, want[i].rev) << when;
        }
    };
    auto a = insert("a clock", "Clock", "<p>1");
    insert("a chess board", "Chess", "<p>2");
    same("at first");
    ASSERT_TRUE(conn()->execute("UPDATE apps SET prompt = 'a clock → bigger' WHERE id = ?1", {a}));
    same("after the chain grew");
    ASSERT_TRUE(conn()->execute("DELETE FROM apps WHERE id = (SELECT max(id) FROM apps)"));
    insert("a chess board → with a clock → and sounds", "Chess", "<p>3");
    same("after an id was given again");
    const std::string other_path = dir_.file("other.sqlite");
    {
        auto other = open_sqlite_store(other_path, testing::test_folders());
        ASSERT_TRUE(other) << other.error().text();
        ASSERT_TRUE((*other)->insert_app("a piano with many keys", "Piano", "<p>x", "p", "m", ""));
    }
    ASSERT_TRUE(store_->replace(other_path));
    same("after a replace");
    same("asked again with nothing changed");
    if (GetParam()) {
        // Another connection (as another process would) changes a card; this one must see it.
        auto other = Db::open(path_);
        ASSERT_TRUE(other);
        ASSERT_TRUE((*other)->execute("UPDATE apps SET title = 'Grand piano'"));
        same("after another connection wrote");
        ASSERT_TRUE((*other)->execute("UPDATE apps SET use_count = 7"));
        same("after another connection wrote again");
    }
    EXPECT_TRUE(store_->for_owner("someone else")->app_revs()->empty());
    same("after another owner asked");
    // A schema change alone is seen too: without the index the stamps are read through, they cannot be read.
    ASSERT_TRUE(conn()->exec_sql("DROP INDEX apps_live"));
    EXPECT_FALSE(store_->app_revs());
}

}  // namespace
}  // namespace brelin

namespace brelin {
namespace {

class OwnerIsolation : public testing::StoreTest {};
BRELIN_STORE_TEST_SUITE(OwnerIsolation);

// Another owner's handle on the same file neither sees nor changes the local library's app.
TEST_P(OwnerIsolation, EveryOperationSeesOnlyItsOwnersRows) {
    auto id = *store_->insert_app("make a clock", "Clock", "<p>c", "p", "m", "en");
    ASSERT_TRUE(store_->set_app_thumb(id, std::string("data:x")));
    auto b = store_->for_owner("b");
    EXPECT_TRUE(b->app(id, std::nullopt).error().is_no_rows());
    EXPECT_TRUE(b->app(id, 1).error().is_no_rows());
    EXPECT_TRUE(b->get(id).error().is_no_rows());
    EXPECT_TRUE(b->meta(id).error().is_no_rows());
    EXPECT_TRUE(b->versions(id).error().is_no_rows());
    EXPECT_EQ(b->version_row(id, 1), std::nullopt);
    EXPECT_EQ(*b->find_by_html("<p>c"), std::nullopt);
    EXPECT_EQ(b->apps_page(AppsQuery{})->all, 0);
    EXPECT_TRUE(b->app_briefs(10)->empty());
    EXPECT_TRUE(b->app_infos("", 10)->empty());
    EXPECT_TRUE(b->apps_by_ids({id})->empty());
    EXPECT_TRUE(b->app_revs()->empty());
    EXPECT_TRUE(b->app_thumbs()->empty());
    EXPECT_TRUE(b->app_thumb_revs()->empty());
    EXPECT_EQ(*b->app_thumb(id), std::nullopt);
    EXPECT_EQ(*b->app_description(id), std::nullopt);
    EXPECT_EQ(*b->app_citations(id), std::nullopt);
    EXPECT_FALSE(*b->set_app_category(id, "games"));
    EXPECT_FALSE(*b->set_app_description(id, "theirs"));
    EXPECT_FALSE(*b->set_app_thumb(id, std::string("data:theirs")));
    EXPECT_TRUE(*b->set_app_thumb(id, std::nullopt));
    ASSERT_TRUE(b->set_prompt(id, "taken", "Taken"));
    ASSERT_TRUE(b->touch(id));
    ASSERT_TRUE(b->set_windows(
        id, windows_from_saved({Window{"w", "h", false}}, 4, std::nullopt, std::nullopt, std::nullopt)));
    EXPECT_EQ(*b->step_version(id, -1), std::nullopt);
    auto mine = store_->app(id, std::nullopt);
    EXPECT_EQ(mine->title, "Clock");
    EXPECT_EQ(mine->prompt, "make a clock");
    EXPECT_EQ(store_->list_apps()->at(0).use_count, 1);
    EXPECT_EQ(*store_->app_thumb(id), "data:x");
    EXPECT_TRUE(store_->get(id)->windows.extra.empty());
}

}  // namespace
}  // namespace brelin
