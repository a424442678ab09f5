/*
 * Exercises the commands that bring app pages in from files, write screens out as files and
 * replace the whole library from another database. Each test builds its own AppFileApp, scripts
 * the path the next file dialog returns, calls commands by name and compares their answers with
 * what the store, the dialogs and the screen recorded. A scripted path serves one dialog; a dialog
 * without one counts as cancelled, and the command then answers null instead of an error.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/tests/app_file_fixture.hpp"
#include "core/appfile.hpp"
#include "core/publishing/today.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

using testing::AppFileApp;
namespace fs = std::filesystem;

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string, so it shows up as a failed comparison.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A page without a header gets its title from the title element, trimmed, and its request from the
// file name without the extension: clock.html gives "clock".
TEST(OpenApp, AddsAPlainHtmlFileOnceAndOpensIt) {
    AppFileApp app;
    const fs::path file =
        app.write("clock.html", "<html><head><title>  Big clock </title></head><p>t</p></html>");
    app.dialogs->script(file);
    auto first = app.call_with_token("open_app", {{"task", 3}});
    ASSERT_TRUE(first.ok()) << first.error();
    // Compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(first.json().dump(),
              OrderedJson({{"title", "Big clock"}, {"prompt", "clock"}, {"path", file.string()}}).dump());
    ASSERT_EQ(app.apps(), 1);
    // The lookup takes the exact page text, which shows that the file was stored unchanged, spaces
    // in the title included.
    auto versions = app.store->versions(
        *app.store->find_by_html("<html><head><title>  Big clock </title></head><p>t</p></html>").value());
    EXPECT_EQ(versions->versions.at(0).provider, "file");
    EXPECT_EQ(versions->versions.at(0).model, "");
    EXPECT_EQ(versions->prompt, "clock");
    EXPECT_EQ(app.screen->event_names(), (std::vector<std::string>{"agent://render", "agent://done"}));
    EXPECT_EQ(app.screen->events()[1].payload["text"], "Opened `clock.html`. It is in your library now.");

    const auto shown = app.dialogs->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Open app");
    EXPECT_EQ(shown[0].filter, (FileFilter{"Brelin app", {"html", "htm"}}));
    EXPECT_EQ(shown[0].kind, DialogRequest::Kind::open_file);

    // The earlier path was used up by the first dialog, so it is scripted again. The same page is
    // found by its content: no second app is added, yet the user reads the same message.
    app.dialogs->script(file);
    auto again = app.call_with_token("open_app", {{"task", 3}});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(app.apps(), 1);
    EXPECT_EQ(app.screen->events().back().payload["text"], "Opened `clock.html`. It is in your library now.");
}

// The header wins over the file name "x". Its title is tidied, with the outer quotes and spaces
// removed and inner runs of spaces made one, while the request is kept to the letter, leading
// space included. The upper-case extension is accepted too.
TEST(OpenApp, TakesTheHeadersRequestAndTitle) {
    AppFileApp app;
    const fs::path file = app.write(
        "x.HTML",
        app_file_text(Meta{"  \"Budget   planner\" ", " plan my budget \u2192 in euros", ""}, "<p>b</p>"));
    app.dialogs->script(file);
    auto opened = app.call_with_token("open_app", {{"task", 1}});
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened.json()["title"], "Budget planner");
    EXPECT_EQ(opened.json()["prompt"], " plan my budget \u2192 in euros");
    auto entry = task_state(*app.state, 1);
    // The conversation can only be reached with the task lock in hand. No turn runs here, so
    // try_lock gets it; the next line dereferences the result without a check.
    auto held = entry->task_lock.try_lock();
    EXPECT_EQ(entry->conversation(*held).requests,
              std::vector<std::string>{" plan my budget \u2192 in euros"});
}

TEST(OpenApp, CancelledBusyAndBadFiles) {
    AppFileApp app;
    auto cancelled = app.call_with_token("open_app", {{"task", 1}});
    EXPECT_EQ(cancelled.json(), OrderedJson(nullptr));

    // Task 2 counts as busy from here until `release` is answered. The path scripted next is not
    // used, because the command refuses before it opens a dialog.
    auto release = app.start_turn(2);
    app.dialogs->script(app.write("a.html", "<p>a</p>"));
    EXPECT_EQ(app.call_with_token("open_app", {{"task", 2}}).error(),
              "Still working on the previous request. Press Esc to stop it.");
    // The one dialog is that of the cancelled call above.
    EXPECT_EQ(app.dialogs->shown().size(), 1u) << "no dialog for a busy task";
    release->answer(true);

    // The 3 characters of the opening tag plus kMaxAppFileBytes - 3 give a file of exactly the
    // limit, 20971520 bytes, which is still accepted. The one byte added below makes the 20971521
    // named in the error.
    std::string page = "<p>" + std::string(kMaxAppFileBytes - 3, 'x');
    app.dialogs->script(app.write("limit.html", page));
    EXPECT_TRUE(app.call_with_token("open_app", {{"task", 2}}).ok());
    page.push_back('y');
    app.dialogs->script(app.write("over.html", page));
    EXPECT_EQ(app.call_with_token("open_app", {{"task", 2}}).error(),
              "That file is too large (20971521 bytes).");
    // White space alone counts as empty.
    app.dialogs->script(app.write("blank.html", " \n "));
    EXPECT_EQ(app.call_with_token("open_app", {{"task", 2}}).error(), "That file is empty.");
    // Only the file at the limit was added; the refused ones left nothing in the library.
    EXPECT_EQ(app.apps(), 1);
}

TEST(ImportApp, PickReadsWithoutStoring) {
    AppFileApp app;
    // The header has a request but an empty title, so the title falls back to the title element.
    // The request is "tips" from the header, not "Tip jar" from the file name.
    const fs::path file =
        app.write("Tip jar.htm", app_file_text(Meta{"", "tips", ""}, "<title>Tips</title>"));
    app.dialogs->script(file);
    auto picked = app.call_with_token("import_app_pick");
    ASSERT_TRUE(picked.ok()) << picked.error();
    EXPECT_EQ(picked.json().dump(),
              OrderedJson({{"path", file.string()}, {"title", "Tips"}, {"prompt", "tips"}}).dump());
    EXPECT_EQ(app.dialogs->shown().at(0).title, "Import app");
    EXPECT_EQ(app.dialogs->shown().at(0).filter, (FileFilter{"HTML file", {"html", "htm"}}));
    EXPECT_EQ(app.apps(), 0);
    EXPECT_EQ(app.call_with_token("import_app_pick").json(), OrderedJson(nullptr));
}

TEST(ImportApp, SaveChecksKeywordThenExtensionAndLinksTheKeyword) {
    AppFileApp app;
    const fs::path upper = app.write("Loan.HTML", "<title>Loan</title><p>l</p>");
    // Everything is wrong with this call: the keyword is blank, the extension is not HTML and the
    // file does not exist. The answer shows that the keyword is checked first.
    EXPECT_EQ(app.call_with_token("import_app_save", {{"path", "/nowhere/x.txt"}, {"keyword", "  "}}).error(),
              "Enter a keyword.");
    EXPECT_EQ(
        app.call_with_token("import_app_save", {{"path", app.write("a.txt", "x").string()}, {"keyword", "k"}})
            .error(),
        "Pick an HTML file.");
    // The extension is compared without case, and the keyword is trimmed before it is stored as
    // the app's request.
    auto saved =
        app.call_with_token("import_app_save", {{"path", upper.string()}, {"keyword", " loan math "}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved.json(), "Loan");
    ASSERT_EQ(app.apps(), 1);
    const std::int64_t id = *app.store->find_by_html("<title>Loan</title><p>l</p>").value();
    EXPECT_EQ(app.store->meta(id)->prompt, "loan math");

    // The same page again: no new app, its request and title replaced.
    const fs::path renamed =
        app.write("Other.html", app_file_text(Meta{"Mortgage", "", ""}, "<title>Loan</title><p>l</p>"));
    // The header is not part of what is compared, so this file counts as the same page. Its title
    // "Mortgage" beats the "Loan" of the title element, and the keyword is used although the
    // header's own request is empty.
    saved = app.call_with_token("import_app_save", {{"path", renamed.string()}, {"keyword", "mortgage"}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved.json(), "Mortgage");
    EXPECT_EQ(app.apps(), 1);
    EXPECT_EQ(app.store->meta(id)->prompt, "mortgage");
    EXPECT_EQ(app.store->meta(id)->title, "Mortgage");
    auto recent = app.store->recent_prompts(10);
    ASSERT_TRUE(recent);
    EXPECT_NE(std::find(recent->begin(), recent->end(), "mortgage"), recent->end());
}

TEST(SaveApp, WritesAnAnswerAsAnAppFileAndAddsItOnce) {
    AppFileApp app;
    const fs::path out = app.dir.path() / "answer.html";
    app.dialogs->script(out);
    // The `<` is there to show that the text is escaped on its way into the page. A text screen
    // has no title of its own, so "Answer" serves as title and as suggested file name.
    const OrderedJson screen = {{"kind", "text"}, {"text", "1 < 2"}};
    auto saved = app.call_with_token("save_app", {{"task", 1}, {"screen", screen}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved.json(), out.string());
    const std::string text = read_file(out);
    EXPECT_TRUE(text.starts_with("<!-- moxalt-app {\"title\":\"Answer\"")) << text.substr(0, 80);
    EXPECT_NE(text.find("\"saved\":\"" + today_utc_date() + "\""), std::string::npos);
    EXPECT_NE(text.find("<pre class=\"text\">1 &lt; 2</pre>"), std::string::npos);
    // Reading the file back with the parser shows that a saved file can be opened again with its
    // header understood.
    const ParsedAppFile back = parse_app_file(text);
    ASSERT_TRUE(back.meta);
    EXPECT_EQ(back.meta->title, "Answer");
    EXPECT_EQ(app.dialogs->shown().at(0).title, "Save app");
    EXPECT_EQ(app.dialogs->shown().at(0).suggested_name, "Answer.html");
    EXPECT_EQ(app.dialogs->shown().at(0).filter, (FileFilter{"Brelin app", {"html"}}));
    // Saving also adds the page to the library. The second save below finds it there and adds
    // nothing.
    EXPECT_EQ(app.apps(), 1);

    app.dialogs->script(out);
    ASSERT_TRUE(app.call_with_token("save_app", {{"task", 1}, {"screen", screen}}).ok());
    EXPECT_EQ(app.apps(), 1);
    EXPECT_EQ(app.call_with_token("save_app", {{"task", 1}, {"screen", screen}}).json(),
              OrderedJson(nullptr));
}

TEST(SaveApp, AGoneWidgetPageWritesNothingAndAFailedWriteKeepsTheOldFile) {
    AppFileApp app;
    const fs::path out = app.dir.path() / "kept.html";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the command runs.
    std::ofstream(out) << "old";
    app.dialogs->script(out);
    EXPECT_EQ(
        app.call_with_token("save_app",
                            {{"task", 1}, {"screen", {{"kind", "widget"}, {"id", "gone"}, {"title", "x"}}}})
            .error(),
        "That app is no longer available. Ask for it again.");
    // The page is looked up before the user is asked for a place, so nobody picks a file for an
    // app that cannot be saved.
    EXPECT_TRUE(app.dialogs->shown().empty());
    EXPECT_EQ(read_file(out), "old");

    const std::string id = app.screen->register_widget_page(1, "<title>W</title>");
    // This has to replace the path scripted above, which no dialog took; otherwise the save would
    // go to kept.html and succeed. The missing folder makes the write fail and must not be created
    // by the command.
    app.dialogs->script(app.dir.path() / "no-such-folder" / "w.html");
    auto failed = app.call_with_token(
        "save_app", {{"task", 1}, {"screen", {{"kind", "widget"}, {"id", id}, {"title", ""}}}});
    EXPECT_TRUE(failed.error().starts_with("Could not save: ")) << failed.error();
    EXPECT_FALSE(fs::exists(app.dir.path() / "no-such-folder"));
}

TEST(ImportAll, ReplacesTheLibraryBesideABackup) {
    AppFileApp app;
    ASSERT_TRUE(app.store->insert_app("old", "Old", "<p>old</p>", "", "", ""));
    const fs::path other = app.dir.path() / "other.sqlite";
    {
        // The store lives only inside this block, so the database is closed before the import
        // reads it.
        auto fixture = open_sqlite_store(other.string());
        ASSERT_TRUE(fixture);
        ASSERT_TRUE((*fixture)->insert_app("new one", "New", "<p>new</p>", "", "", ""));
        ASSERT_TRUE((*fixture)->insert_app("new two", "New 2", "<p>new 2</p>", "", "", ""));
    }
    // With nothing scripted the dialog is cancelled, and the library keeps its one app.
    EXPECT_EQ(app.call_with_token("import_all").json(), OrderedJson(nullptr));
    EXPECT_EQ(app.apps(), 1);
    app.dialogs->script(other);
    auto imported = app.call_with_token("import_all");
    ASSERT_TRUE(imported.ok()) << imported.error();
    EXPECT_EQ(imported.json(), other.string());
    // Two and not three: the old app is replaced, not merged with the new ones.
    EXPECT_EQ(app.apps(), 2);
    EXPECT_TRUE(app.store->find_by_html("<p>new</p>").value());
    // Any file in the app's home folder with ".bak" in its name will do; the full name of the
    // backup is not fixed here.
    bool backup = false;
    for (const auto& entry : fs::directory_iterator(app.dir.path() / "home"))
        backup = backup || entry.path().filename().string().find(".bak") != std::string::npos;
    EXPECT_TRUE(backup);
    // The first dialog shown is the cancelled one.
    EXPECT_EQ(app.dialogs->shown().at(0).title, "Import database");
    EXPECT_EQ(app.dialogs->shown().at(0).filter, (FileFilter{"SQLite database", {"sqlite", "db"}}));

    // A file that is no database is refused, and the library imported just before stays as it was.
    app.dialogs->script(app.write("not.sqlite", "not a database"));
    EXPECT_TRUE(app.call_with_token("import_all").error().starts_with("Could not import: "));
    EXPECT_EQ(app.apps(), 2);
}

TEST(AppFileCommands, GuestsAreRefused) {
    AppFileApp app(AppFileApp::Options{.server_library = true});
    app.sign_in(Role::Guest);
    // import_app_save gets no path or keyword here and save_app no screen, so the refusal has to
    // come before the missing arguments are noticed.
    for (const char* name : {"open_app", "import_app_pick", "import_app_save", "save_app"})
        EXPECT_EQ(app.call_with_token(name, {{"task", 1}}).error(), "Your account cannot change apps.")
            << name;
}

}  // namespace
}  // namespace brelin
