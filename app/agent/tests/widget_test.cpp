// The calls of app frames through the real IPC entry: each checked against the page that made it, the
// page's own grants, the names an app may not use, apps_open into a window, what the app's page shows
// (the "app-shown:<id>" record and its cache) and an app's question to the model.
#include "app/agent/widget.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/agent/tests/widget_fixture.hpp"
#include "app/approval/approvals.hpp"
#include "app/connectors/registry.hpp"
#include "app/desktop/events.hpp"
#include "app/privacy/privacy_service.hpp"
#include "app/startup/install_connectors.hpp"
#include "app/tests/chat_stream.hpp"
#include "core/http/client.hpp"
#include "core/llm/tests/fake_provider.hpp"
#include "core/screen.hpp"

namespace brelin {
namespace {

using testing::WidgetApp;

// A failed answer is reported with its error and becomes a null Json, so the calling test goes on:
// looking up "content" in it gives null and the comparison fails, where reading the missing value
// would crash.
Json parsed(const IpcAnswer& answer) {
    EXPECT_TRUE(answer) << answer.error();
    return answer ? parse_json(*answer).value() : Json();
}

// Google Test builds a new fixture object for each test, so grants, shown records, scripted
// answers and call counts do not carry over. Tests can therefore reuse task 1 and expect counts
// that start at zero.
class WidgetCalls : public ::testing::Test {
  protected:
    WidgetApp w;
};

TEST_F(WidgetCalls, AFolderPictureIsAnsweredAndRecordedUnderTheAppByteForByte) {
    const std::string html = "<p>a gallery of my pictures</p>";
    const std::int64_t app = w.open_app(1, html);
    w.write_picture("a.png", "PNG bytes");
    Json answer =
        parsed(w.call(1, w.app_page(1), "folder_read", {{"folder", "Pictures"}, {"path", "a.png"}}));
    EXPECT_EQ(answer["content"], "PNG bytes");
    EXPECT_EQ(answer["path"], "Pictures/a.png");
    // The key is 16 characters, a dash and the page's length: this html has 3 + 24 + 4 = 31
    // characters, hence the "-31". The size check comes first as an ASSERT because substr(16)
    // throws on a shorter string.
    const std::string version = publish::content_key(html);
    ASSERT_EQ(version.size(), 16u + 1 + 2);
    EXPECT_EQ(version.substr(16), "-31");
    // The stored record is compared as raw text, so the order of its keys and the absence of
    // spaces are part of what is checked, not only its values.
    EXPECT_EQ(w.shown(app), R"({"version":")" + version +
                                R"(","shown":[{"kind":"folder","folder":"Pictures","path":"a.png"}]})");
    EXPECT_TRUE(w.cards->cards().empty());
}

// The rules of what counts as a picture the app showed, one fresh app per case.
TEST_F(WidgetCalls, WhatCountsAsAPictureTheAppShowed) {
    // Builds the answer of a web fetch that counts as a picture; each case changes only the part
    // it is about.
    const auto web = [](Json overrides) {
        Json answer = {{"status", 200}, {"headers", {{"Content-Type", "image/png"}}}, {"body", "iVBORw0K"}};
        // `web({})` passes a null Json, and merging a patch that is no object would replace the
        // whole answer, hence the check. Inside a patch a null removes its key: the HTML case
        // drops "Content-Type" that way and puts the lower-case "content-type" in its place.
        if (overrides.is_object()) answer.merge_patch(overrides);
        return answer;
    };
    // `path` is the path the operation answers with, which may differ from the one the app asked
    // for. The record follows the answer: asked for "a.png" and answered "Photos/a.png", it keeps
    // "Photos/a.png".
    const auto folder = [](std::string path, std::string mime) {
        return Json{{"folder", "Pictures"}, {"path", path}, {"mime", mime}, {"size", 3}, {"content", "abc"}};
    };
    // The request that does get recorded, with its method in lower case. The refused variants
    // below each differ from it, or from its answer, in one point.
    const OrderedJson get_picture = {
        {"url", "https://pics.example/a.png"}, {"encoding", "base64"}, {"method", "get"}};
    // Takes the arguments by value, so the shared request stays as it is for the next case. A null
    // value removes the key instead of storing a null.
    const auto with = [](OrderedJson args, std::string key, OrderedJson value) {
        if (value.is_null())
            args.erase(key);
        else
            args[key] = std::move(value);
        return args;
    };
    // One call and what it must leave behind: `result` is both what the scripted operation returns
    // and what the app must receive.
    struct Case {
        std::string what;
        std::string method;
        OrderedJson args;
        Json result;
        std::string recorded;  // the record's entries, "" for no record
    };
    // The folder's name is cut only when a path follows it: "Pictures/trips/a.png" becomes
    // "trips/a.png", while "Pictures" alone stays. The type " IMAGE/JPEG" shows that a leading
    // blank and capitals do not stop an answer from being a picture.
    const std::vector<Case> cases = {
        {"a path inside the folder loses the folder's name",
         "folder_read",
         {{"folder", "Pictures"}, {"path", "trips/a.png"}},
         folder("Pictures/trips/a.png", "image/png"),
         R"([{"kind":"folder","folder":"Pictures","path":"trips/a.png"}])"},
        {"a path that does not begin with the folder's name is kept whole",
         "folder_read",
         {{"folder", "Pictures"}, {"path", "a.png"}},
         folder("Photos/a.png", "image/png"),
         R"([{"kind":"folder","folder":"Pictures","path":"Photos/a.png"}])"},
        {"the folder's name alone is kept whole",
         "folder_read",
         {{"folder", "Pictures"}, {"path", "a.png"}},
         folder("Pictures", " IMAGE/JPEG"),
         R"([{"kind":"folder","folder":"Pictures","path":"Pictures"}])"},
        {"text is no picture",
         "folder_read",
         {{"folder", "Pictures"}, {"path", "notes.txt"}},
         folder("Pictures/notes.txt", "text/plain"),
         ""},
        {"a web picture fetched with get", "http_request", get_picture, web({}),
         R"([{"kind":"web","url":"https://pics.example/a.png"}])"},
        {"a method that is no text is a GET", "http_request", with(get_picture, "method", 5), web({}),
         R"([{"kind":"web","url":"https://pics.example/a.png"}])"},
        {"a POST", "http_request", with(get_picture, "method", "POST"), web({}), ""},
        {"status 304", "http_request", get_picture, web({{"status", 304}}), ""},
        {"no base64 encoding", "http_request", with(get_picture, "encoding", nullptr), web({}), ""},
        {"an HTML answer", "http_request", get_picture,
         web({{"headers", {{"Content-Type", nullptr}, {"content-type", "text/html"}}}}), ""},
        {"a stored picture without an id in the answer takes the asked id",
         "vfile_read",
         {{"id", 42}},
         Json{{"file", {{"name", "a.png"}, {"mime", "image/png"}}}, {"content", "abc"}},
         R"([{"kind":"file","id":42}])"},
        {"a stored picture's own id comes first",
         "vfile_read",
         {{"id", 42}},
         Json{{"file", {{"id", 7}, {"name", "a.png"}, {"mime", "image/png"}}}, {"content", "abc"}},
         R"([{"kind":"file","id":7}])"},
        {"a stored document",
         "vfile_read",
         {{"id", 42}},
         Json{{"file", {{"id", 7}, {"name", "a.pdf"}, {"mime", "application/pdf"}}}, {"content", "abc"}},
         ""},
        {"a method that records nothing",
         "folder_list",
         {{"folder", "Pictures"}},
         Json{{"entries", Json::array()}, {"mime", "image/png"}, {"folder", "Pictures"}, {"path", "a.png"}},
         ""},
    };
    w.cards->next("session");  // the web host, allowed for good at its first card
    std::uint64_t task = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case takes the next task number, starting at 11, so an entry recorded by an earlier
        // case cannot show up in this one's record.
        const std::int64_t app = w.open_app(++task);
        w.sysops->answer(c.method, c.result);
        IpcAnswer answer = w.call(task, w.app_page(task), c.method, c.args);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(parse_json(*answer).value(), c.result) << "the answer is the operation's, unchanged";
        // The operation's answer was already compared above, so a case with an empty `recorded`
        // proves that the call succeeded and was merely not filed.
        EXPECT_EQ(w.shown_entries(app), c.recorded);
    }
}

TEST_F(WidgetCalls, APictureIsRecordedOnceAndAtMost500AreKept) {
    const std::int64_t app = w.open_app(1);
    w.write_picture("a.png");
    // The second, identical read succeeds as well but must not add a second entry.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(w.call(1, w.app_page(1), "folder_read", {{"folder", "Pictures"}, {"path", "a.png"}}));
    EXPECT_EQ(w.shown_entries(app), R"([{"kind":"folder","folder":"Pictures","path":"a.png"}])");

    const std::int64_t other = w.open_app(2);
    // The scripted operation answers with the id it was asked for, which makes every call of the
    // loop below a different picture. The answer has no content: the id and an image type are
    // enough for an entry.
    w.sysops->script("vfile_read", [](const SysOp& op) -> SysOpResult {
        return Json{{"file", {{"id", std::get<sysop::VfileRead>(op).id}, {"mime", "image/webp"}}}};
    });
    // 600 different pictures go past a limit of 500. The checks below find ids 1 and 500 at the
    // two ends, so a full record keeps its oldest entries and drops the newcomers 501 to 600. All
    // the calls still succeed.
    for (int id = 1; id <= 600; ++id) ASSERT_TRUE(w.call(2, w.app_page(2), "vfile_read", {{"id", id}}));
    const Json kept = parse_json(*w.shown(other)).value()["shown"];
    ASSERT_EQ(kept.size(), 500u);
    EXPECT_EQ(kept.front(), (Json{{"kind", "file"}, {"id", 1}}));
    EXPECT_EQ(kept.back(), (Json{{"kind", "file"}, {"id", 500}}));
}

TEST_F(WidgetCalls, ANewPageVersionStartsTheRecordAfreshOnceTheCachedVersionIsOld) {
    const std::int64_t app = w.open_app(1, "<p>first version</p>");
    // The ASSERT inside leaves only this lambda: a failed read is reported, but the test itself
    // runs on to its next line.
    const auto read = [&](std::string name) {
        w.write_picture(name);
        ASSERT_TRUE(w.call(1, w.app_page(1), "folder_read", {{"folder", "Pictures"}, {"path", name}}));
    };
    read("a.png");
    // Changes the page's html, and with it the version key, while the first version is still
    // cached from the read of a.png.
    ASSERT_TRUE(w.store().update_app(app, "in blue", "<p>second version</p>", "", ""));
    // The page version is taken from the cache for 5 s: the library's page is not read again.
    read("b.png");
    EXPECT_EQ(w.shown_entries(app), R"([{"kind":"folder","folder":"Pictures","path":"a.png"},)"
                                    R"({"kind":"folder","folder":"Pictures","path":"b.png"}])");
    // Makes the cached entry old without waiting. After 5 s the next read takes the version from
    // the library again, finds the second page, and starts a new list: a.png and b.png were shown
    // by the first version, so only c.png is left.
    age_shown_cache(w.state(), std::chrono::seconds(5));
    read("c.png");
    EXPECT_EQ(w.shown(app), R"({"version":")" + publish::content_key("<p>second version</p>") +
                                R"(","shown":[{"kind":"folder","folder":"Pictures","path":"c.png"}]})");
    // A cache that lost its entries starts again from the library's record: nothing is lost.
    clear_shown_cache(w.state());
    read("d.png");
    EXPECT_EQ(w.shown_entries(app), R"([{"kind":"folder","folder":"Pictures","path":"c.png"},)"
                                    R"({"kind":"folder","folder":"Pictures","path":"d.png"}])");
}

TEST_F(WidgetCalls, OnlyTheAppsOwnPageRecordsAndOnlyWithAnAppOpen) {
    const std::int64_t app = w.open_app(1);
    w.write_picture("a.png");
    const OrderedJson args = {{"folder", "Pictures"}, {"path", "a.png"}};
    // Window 1 of the same task: answered, not filed under the app.
    IpcAnswer extra = w.call(1, w.page(1, 1), "folder_read", args);
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_EQ(w.shown(app), std::nullopt);
    // No app open in the task: answered, nothing filed.
    w.set_current_app(1, std::nullopt);
    EXPECT_TRUE(w.call(1, w.app_page(1), "folder_read", args));
    EXPECT_EQ(w.shown(app), std::nullopt);
    // The task lock taken (the assistant is at work): answered, nothing filed.
    w.set_current_app(1, app);
    {
        // The lock is held until the end of this block, across the call. A recording step that
        // waited for it could not finish, so the answer below also shows that the step gives up at
        // once.
        auto busy = task_state(w.state(), 1)->task_lock.try_lock();
        ASSERT_TRUE(busy);
        EXPECT_TRUE(w.call(1, w.app_page(1), "folder_read", args));
    }
    EXPECT_EQ(w.shown(app), std::nullopt);
    // None of the three calls may leave a cache entry either, since a later read would build on
    // it.
    EXPECT_EQ(shown_cache_size(w.state()), 0u);
}

// ---- the page check and the names of the model ----

TEST_F(WidgetCalls, ACallOfAnotherTasksPageAnUnknownPageOrAModelToolChangesNothing) {
    w.open_app(7);
    // A real, registered page, but of task 8: together with the third case it checks the mismatch
    // in both directions.
    const std::string eight = w.page(8);
    struct Case {
        std::uint64_t task;
        std::string page;
        std::string method;
        OrderedJson args;
        std::string answer;
    };
    // The first three cases fail on the page and give the same message whether the page is unknown
    // or belongs to another task. The others come from the app's own page and fail on the name,
    // with the message for a tool that does not exist.
    const std::vector<Case> cases = {
        {7, eight, "run_command", {{"command", "echo hi"}}, "error: Unknown widget frame."},
        {7, "00000000-0000-4000-8000-000000000000", "list_folders", {}, "error: Unknown widget frame."},
        {8, w.app_page(7), "list_folders", {}, "error: Unknown widget frame."},
        {7,
         w.app_page(7),
         "create_presentation",
         {{"name", "a.pptx"}, {"script", "x"}},
         "error: Unknown tool `create_presentation`."},
        {7, w.app_page(7), "database_exists", {{"name", "x"}}, "error: Unknown tool `database_exists`."},
        {7,
         w.app_page(7),
         "convert_datafile_to_db",
         {{"id", 1}},
         "error: Unknown tool `convert_datafile_to_db`."},
        {7, w.app_page(7), "open_url", {{"url", "https://example.com"}}, "error: Unknown tool `open_url`."},
    };
    for (const Case& c : cases) EXPECT_EQ(w.outcome(c.task, c.page, c.method, c.args), c.answer) << c.method;
    // The refusals come before anything else happens: no card is shown, no operation runs and no
    // connector is called.
    EXPECT_TRUE(w.cards->cards().empty());
    EXPECT_TRUE(w.sysops->ran().empty());
    EXPECT_EQ(w.connectors->calls.load(), 0);
    // A page pushed out of the registry is refused like an unknown one.
    const std::string first = w.page(9);
    // With 16 newer pages opened for the task, the first one is no longer known, although its task
    // number still matches.
    for (int i = 0; i < 16; ++i) w.page(9);
    EXPECT_EQ(w.outcome(9, first, "list_folders"), "error: Unknown widget frame.");
    // Calls the entry directly with a wrong token. The page "p" is unknown too, yet the answer is
    // "unauthorized", so the token is checked before the page.
    EXPECT_EQ(w.turns.app.call("widget_call", R"({"token":"x","task":7,"page":"p","method":"list_folders"})")
                  .error(),
              "unauthorized");
}

TEST_F(WidgetCalls, TheModelsSessionGrantDoesNotCoverAnApp) {
    w.open_app(1);
    w.sysops->answer("run_command", Json{{"exit_code", 0}, {"stdout", "hi\n"}});
    // Shared, because the coroutine runs on the runtime and keeps its own hold on the promise
    // while this thread waits for the future.
    auto allowed = std::make_shared<std::promise<bool>>();
    // The lambda captures nothing and gets all it needs as parameters, which a coroutine keeps in
    // its own frame; captures would stay in the lambda object. `state` is only a reference, which
    // holds because the test waits for the result before it goes on.
    auto ask = [](AppState& state, std::shared_ptr<std::promise<bool>> out) -> asio::awaitable<void> {
        const SysOp op = sysop::RunCommand{"echo hi", std::nullopt};
        // The same command in the same task as the app's call below; what differs is the holder of
        // the grant.
        ApprovalAsker model{"agent", 1, std::string(kModelHolder)};
        out->set_value(co_await request_approval(model, state, page_events(state), op));
    };
    // The decision is queued before the question is spawned, because the card can appear as soon
    // as the coroutine runs.
    w.cards->next("session");
    w.turns.runtime->spawn(ask(w.state(), allowed));
    ASSERT_TRUE(allowed->get_future().get());
    ASSERT_EQ(w.cards->cards().size(), 1u);

    EXPECT_EQ(w.outcome(1, w.app_page(1), "run_command", {{"command", "echo hi"}}),
              R"({"exit_code":0,"stdout":"hi\n"})");
    const std::vector<OrderedJson> cards = w.cards->cards();
    // A second card for an identical command proves that the grant is tied to its holder and not
    // to the task or the command. Its origin "widget" tells the person that an app is asking.
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[1]["origin"], "widget");
    EXPECT_EQ(cards[1]["title"], "Run a command");
    EXPECT_EQ(cards[1]["task"], 1);
}

// An app's code is the model's: it cannot read a database file around the connector's privacy setting
// either, by any road that names a path, and no card is shown for it.
TEST_F(WidgetCalls, AnAppCannotReachAProtectedDatabaseFile) {
    w.open_app(1);
    // The database lies in the pictures folder so that the app can name it both by its full path
    // and through folder_read.
    const std::filesystem::path people = w.pictures / "people.db";
    std::ofstream(people) << "SQLite format 3";
    // SQLite's write-ahead log holds committed rows that have not reached the main file yet, so
    // reading it would reveal data just as the database would. The calls below all aim at this
    // file, although only people.db is named in the settings.
    std::ofstream(people.string() + "-wal") << "the newest rows";
    AppState& state = w.state();
    ASSERT_TRUE(w.store().set_connector_values(
        "sqlite", {{"paths", people.string(), false}, {"privacy", "pseudonymize", false}}));
    w.store().set_connector_enabled("sqlite", true);
    // The order matters: the settings are stored and the connector enabled first, then the cached
    // settings are dropped, and only then is the privacy service built from the registry. With the
    // cache still in place it could be built from the earlier settings.
    invalidate_connector_settings_cache(state);
    install_privacy(state, registry_privacy(state));

    const std::string refused =
        "error: This database file is protected by the SQLite connector's privacy setting. Read it with "
        "sqlite_query instead.";
    const std::string wal = people.string() + "-wal";
    // Three roads to the same file: a full path, a folder with a relative path, and a copy into
    // the stored files. Each must end in the same refusal.
    EXPECT_EQ(w.outcome(1, w.app_page(1), "read_file", {{"path", wal}}), refused);
    EXPECT_EQ(w.outcome(1, w.app_page(1), "folder_read", {{"folder", "Pictures"}, {"path", "people.db-wal"}}),
              refused);
    EXPECT_EQ(w.outcome(1, w.app_page(1), "vfile_save", {{"name", "rows.txt"}, {"from_path", wal}}), refused);
    EXPECT_TRUE(w.cards->cards().empty());
    // The refused vfile_save must not leave a stored file behind, which the app could read
    // afterwards.
    EXPECT_TRUE(w.store().vfile_list("", "", "", 10).value().empty());
}

TEST_F(WidgetCalls, APagesSessionGrantIsItsOwn) {
    w.open_app(1);
    const std::string a = w.app_page(1);
    // Window 1 of the same task, so only the page differs from `a`.
    const std::string b = w.page(1, 1);
    w.sysops->answer("run_command", Json{{"exit_code", 0}});
    w.cards->next("session");
    EXPECT_TRUE(w.call(1, a, "run_command", {{"command", "echo hi"}}));
    EXPECT_TRUE(w.call(1, a, "run_command", {{"command", "echo hi"}}));
    EXPECT_EQ(w.cards->cards().size(), 1u) << "A's session covers A's next call";
    // Queues a refusal for the next card. If A's grant reached B, no card would appear, the
    // command would run and the expected error would not come.
    w.cards->next("deny");
    EXPECT_EQ(w.outcome(1, b, "run_command", {{"command", "echo hi"}}),
              "error: The user denied this action.");
    EXPECT_EQ(w.cards->cards().size(), 2u) << "B of the same task is asked";
    // Both entries are A's calls; the denied call of B never reached the operation.
    EXPECT_EQ(w.sysops->ran(), (std::vector<std::string>{"run_command", "run_command"}));
}

// ---- apps_open into a window ----

void add_window(WidgetApp& w, std::uint64_t task) {
    // Puts a window 1 beside the app. The conversation can only be reached with the held task
    // lock, which is released when this function returns; the calls that follow need it free. A
    // failed ASSERT here leaves only this function, not the test.
    auto entry = task_state(w.state(), task);
    auto held = entry->task_lock.try_lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE(show_in_window(entry->conversation(*held).windows, 1, Window{"Notes", "<p>notes</p>", false},
                               std::nullopt, 4));
}

// Counts the windows beside the main one. If the task is busy it returns 99, a number no test
// expects, so the check fails instead of waiting for the lock.
std::size_t extra_windows(WidgetApp& w, std::uint64_t task) {
    auto entry = task_state(w.state(), task);
    auto held = entry->task_lock.try_lock();
    return held ? entry->conversation(*held).windows.extra.size() : 99;
}

TEST_F(WidgetCalls, AppsOpenWithoutAWindowIsTheConnectorsTool) {
    w.open_app(1);
    const std::int64_t other = *w.store().insert_app("a clock", "Clock", "<p>clock</p>", "", "", "");
    // A missing window, 0 and null all mean the app's own place: each goes to the connector's
    // tool, and its answer comes back unchanged. The count of 3 and the missing split event below
    // confirm that no window was involved.
    for (OrderedJson args : {OrderedJson{{"id", other}}, OrderedJson{{"id", other}, {"window", 0}},
                             OrderedJson{{"id", other}, {"window", nullptr}}})
        EXPECT_EQ(w.outcome(1, w.app_page(1), "apps_open", args),
                  fmt::format(R"({{"id":{},"title":"from the library"}})", other));
    EXPECT_EQ(w.connectors->calls.load(), 3);
    EXPECT_TRUE(w.turns.desktop->named("agent://split").empty());
    EXPECT_EQ(extra_windows(w, 1), 0u);
}

TEST_F(WidgetCalls, AppsOpenFillsTheNextWindowOnlyAndSavesTheWindows) {
    const std::int64_t app = w.open_app(1);
    add_window(w, 1);
    const std::int64_t clock = *w.store().insert_app("a clock", "Clock", "<p>clock</p>", "", "", "");
    // Window 1 is there, so 2 is the next: 3 would leave a gap. 100 gets a different message
    // because it is not accepted as a window number at all.
    EXPECT_EQ(w.outcome(1, w.app_page(1), "apps_open", {{"id", clock}, {"window", 3}}),
              "error: Windows are numbered one after another: 2 is the next one to open.");
    EXPECT_EQ(w.outcome(1, w.app_page(1), "apps_open", {{"id", clock}, {"window", 100}}),
              "error: `window` must be a window number: 0 for the app itself, 1, 2, … for the others.");
    EXPECT_EQ(w.connectors->calls.load(), 0) << "a refused window runs nothing";

    IpcAnswer opened = w.call(1, w.app_page(1), "apps_open", {{"id", clock}, {"window", 2}});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, fmt::format(R"({{"id":{},"title":"from the library"}})", clock));
    // The event is waited for, not merely looked up. Its title "Clock" is the library entry's own,
    // while the call's answer carries the connector's title "from the library".
    auto split = w.turns.desktop->wait_for("agent://split");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->payload["index"], 2);
    EXPECT_EQ(split->payload["title"], "Clock");
    EXPECT_EQ(split->payload["app"], clock);
    EXPECT_EQ(split->payload["task"], 1);
    // The window's page is registered as window 2's: its calls are not the app's.
    auto owner = w.state().widget_pages.page_owner(split->payload["id"].get<std::string>());
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->owner, 1u);
    EXPECT_EQ(owner->window, 2u);
    EXPECT_EQ(extra_windows(w, 1), 2u);
    // The windows are saved with `app`, the app open in the task, not with the clock shown inside
    // it. The main window is not in `extra`, so index 1 is window 2, after the notes of window 1.
    auto saved = w.store().get(app);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->windows.extra.size(), 2u);
    EXPECT_EQ(saved->windows.extra[1].html, "<p>clock</p>");
}

TEST_F(WidgetCalls, AppsOpenIntoAWindowNeverWaitsForTheAssistant) {
    w.open_app(1);
    const std::int64_t clock = *w.store().insert_app("a clock", "Clock", "<p>clock</p>", "", "", "");
    {
        // With the lock held, opening into a window must fail at once with a message to try again.
        // Opening without a window does not need the lock and still works.
        auto busy = task_state(w.state(), 1)->task_lock.try_lock();
        ASSERT_TRUE(busy);
        EXPECT_EQ(w.outcome(1, w.app_page(1), "apps_open", {{"id", clock}, {"window", 1}}),
                  "error: The assistant is working on this screen; try again in a moment.");
        EXPECT_EQ(w.outcome(1, w.app_page(1), "apps_open", {{"id", clock}}),
                  fmt::format(R"({{"id":{},"title":"from the library"}})", clock));
    }
    // Only the call without a window reached the connector, so the busy check comes before the
    // tool runs.
    EXPECT_EQ(w.connectors->calls.load(), 1);
}

TEST_F(WidgetCalls, AppsOpenIntoAWindowNeedsAnAppTheLibraryHas) {
    w.open_app(1);
    EXPECT_EQ(w.outcome(1, w.app_page(1), "apps_open", {{"id", 999}, {"window", 1}}),
              "error: There is no app #999 in the library.");
    // The connector's answer is checked too: 2.5 is a number but not a whole one, so it counts as
    // no id, even though the app asked for a valid 2.
    w.connectors->answer = [](const ConnectorToolCall&) { return Json{{"id", 2.5}}; };
    EXPECT_EQ(w.outcome(1, w.app_page(1), "apps_open", {{"id", 2}, {"window", 1}}),
              "error: The app library did not return an id.");
    // Neither failure may leave an empty window behind or tell the page to split.
    EXPECT_EQ(extra_windows(w, 1), 0u);
    EXPECT_TRUE(w.turns.desktop->named("agent://split").empty());
}

// ---- an app's question ----

struct AskingApp {
    AskingApp() : w(config()) {
        // Gives the state an HTTP client that runs on the runtime's own io context. The result is
        // dereferenced unchecked, so opening it has to succeed.
        w.state().http = *http::Client::open(http::shared_client_options(&w.turns.runtime->io()));
    }
    // Points the "local" provider at the loopback fake. Provider and model together give the name
    // "local/llama3" that the log test expects.
    Config config() {
        Config config;
        config.provider = "local";
        config.providers["local"].model = "llama3";
        config.providers["local"].base_url = model.base_url();
        return config;
    }
    // Asks for task 1. The entries of `extra` are written over the defaults, so a test can add a
    // system text or a language, or replace the prompt.
    IpcAnswer ask(const std::string& page, OrderedJson extra = OrderedJson::object()) {
        OrderedJson args = {{"task", 1}, {"page", page}, {"prompt", "Greet Ada warmly"}};
        for (auto& [key, value] : extra.items()) args[key] = value;
        return w.turns.call_and_wait("widget_ask", std::move(args));
    }

    // Must stay declared before `w`: members are built in this order, and config() reads the
    // fake's address while `w` is being built. On the way out the fake is destroyed last, after
    // the app that calls it.
    llm::testing::FakeProvider model;
    WidgetApp w;
};

TEST(WidgetAsk, WithPrivacyOnTheModelGetsScrubbedTextsAndTheAppTheRealValues) {
    AskingApp asking;
    testing::InstalledPrivacy privacy(asking.w.state().services);
    // The model is scripted to answer with the placeholder, the only form of the name it was sent.
    // The app must get "Hello, Ada!", so the value is put back after the reply arrives.
    asking.model.on("POST", "/chat/completions", testing::chat_reply({"Hello, [NAME_1]!"}));
    asking.w.open_app(1);
    IpcAnswer answer =
        asking.ask(asking.w.app_page(1), {{"system", "  You greet Ada's friends. "}, {"language", "en"}});
    ASSERT_TRUE(answer) << answer.error();
    // The answer is JSON text, hence the quotes around the greeting.
    EXPECT_EQ(*answer, R"("Hello, Ada!")");

    const auto requests = asking.model.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Json body = Json::parse(requests[0].body);
    // The blanks around the system text are trimmed in the request, whereas the logged text below
    // keeps them: it is the system text, an empty line and the prompt, scrubbed but otherwise as
    // the app gave them.
    EXPECT_EQ(testing::message_text(body["messages"][0]), "You greet [NAME_1]'s friends.");
    EXPECT_EQ(testing::message_text(body["messages"][1]), "Greet [NAME_1] warmly");
    // Searches the whole request body, so the name would also be found in a field the two checks
    // above do not look at.
    EXPECT_EQ(requests[0].body.find("Ada"), std::string::npos);
    const auto logged = privacy.service->logged();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].task, 1u);
    EXPECT_EQ(logged[0].purpose, "app");
    EXPECT_EQ(logged[0].label, "brelin.ask");
    EXPECT_EQ(logged[0].model, "local/llama3");
    EXPECT_EQ(logged[0].text, "  You greet [NAME_1]'s friends. \n\nGreet [NAME_1] warmly");
}

TEST(WidgetAsk, AnUnknownPageOrAFailedScrubAsksNothing) {
    AskingApp asking;
    testing::InstalledPrivacy privacy(asking.w.state().services);
    asking.w.open_app(1);
    // The page is registered, but for task 2, while the question names task 1.
    EXPECT_EQ(asking.ask(asking.w.page(2)).error(), "Unknown widget frame.");
    // From here on scrubbing fails. The app must get the error, and the question must not go out
    // with the real names instead.
    privacy.service->fail = true;
    EXPECT_EQ(asking.ask(asking.w.app_page(1)).error(), "The privacy store cannot be opened.");
    // Neither question reached the model, and neither was logged as sent.
    EXPECT_TRUE(asking.model.requests().empty());
    EXPECT_TRUE(privacy.service->logged().empty());
}

}  // namespace
}  // namespace brelin
