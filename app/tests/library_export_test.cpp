// The bulk exports and imports of the library through the real IPC entry, with scripted dialogs, real library
// files and real ZIP archives on disk.
#include "app/commands/library_export.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "app/pages/standalone_page.hpp"
#include "app/tests/app_file_fixture.hpp"
#include "core/appfile.hpp"
#include "core/publishing/today.hpp"
#include "core/tests/fixtures/file_fixtures.hpp"
#include "core/zip_archive.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;
using testing::AppFileApp;
using testing::make_zip;
using testing::read_all;
using testing::ZipItem;
using Kind = DialogRequest::Kind;

// Exports apps to files and archives and imports them again, with each dialog's answer scripted
// beforehand. A scripted path answers one dialog, and a dialog with nothing scripted counts as
// cancelled, which is how the cancel cases work. add_app fills the store directly, out builds
// paths in the test's own folder, and zip calls the archive export. Most checks then compare the
// command's answer with what is on disk or in the store.
struct LibraryApp : AppFileApp {
    // Skips the import commands, so no request is logged and the page is stored exactly as given.
    std::int64_t add_app(const std::string& title, const std::string& html,
                         const std::string& prompt = "a prompt") {
        return store->insert_app(prompt, title, html, "test", "model", "en").value();
    }
    fs::path out(const std::string& name) { return dir.path() / name; }
    testing::Answer zip(const std::vector<std::int64_t>& ids) {
        return call_with_token("export_apps_zip", {{"ids", ids}});
    }
};

// The entries of an archive on disk: names and contents in order.
std::vector<std::pair<std::string, std::string>> entries_of(const fs::path& path) {
    // The descriptor is handed over to the archive, so nothing is closed here.
    auto archive = ZipArchive::open_file(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))).value();
    std::vector<std::pair<std::string, std::string>> entries;
    for (std::uint64_t i = 0; i < archive->count(); ++i)
        entries.emplace_back(archive->entry(i)->raw_name, archive->read(i, 1 << 24).value());
    return entries;
}

// ---- export_app, export_apps_zip ----

TEST(ExportApp, WritesTheAppFileWithItsRequest) {
    LibraryApp app;
    const std::int64_t id = app.add_app("Sales: Q3", "<p>sales</p>", "a chart → make it blue");
    // Has to be scripted before the call that opens the dialog.
    app.dialogs->script(app.out("sales.html"));
    auto answer = app.call_with_token("export_app", {{"id", id}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.json(), app.out("sales.html").string());
    // The file opens alone in a browser (it carries the kit), and reads back as the app's own page.
    EXPECT_EQ(read_all(app.out("sales.html")),
              app_file_text(Meta{"Sales: Q3", "a chart → make it blue", today_utc_date()},
                            app_file_page("<p>sales</p>")));
    // Exporting adds to the page and reading takes the additions off again. A page that did not
    // come back unchanged would be imported as a new app instead of being found present.
    EXPECT_EQ(parse_app_file(read_all(app.out("sales.html"))).page, "<p>sales</p>");
    const auto shown = app.dialogs->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Export app");
    // The colon of the title is left out of the suggested file name.
    EXPECT_EQ(shown[0].suggested_name, "Sales Q3.html");
    EXPECT_EQ(shown[0].filter, (FileFilter{"Brelin app", {"html"}}));

    // No path is scripted, and the answer is still an error and not null, so the app is looked up
    // before the dialog opens.
    EXPECT_EQ(app.call_with_token("export_app", {{"id", 9999}}).error(),
              "That app is no longer in the library.");
    EXPECT_EQ(app.call_with_token("export_app", {{"id", id}}).json(), nullptr);  // cancelled
    // The folder does not exist. The export fails and does not create it.
    app.dialogs->script(app.out("missing") / "x.html");
    EXPECT_TRUE(app.call_with_token("export_app", {{"id", id}}).error().starts_with("Could not export: "));
    EXPECT_FALSE(fs::exists(app.out("missing")));
}

TEST(ExportAppsZip, SameTitlesGetNumbersInIdOrderAndImportBackAsPresent) {
    LibraryApp app;
    const std::int64_t first = app.add_app("T", "<p>one</p>");
    const std::int64_t second = app.add_app("T", "<p>two</p>", "two → bigger");
    app.dialogs->script(app.out("apps.zip"));
    // The ids are given in reverse on purpose. The archive follows the order of the call: the
    // second app takes the plain name "T.html" and the first becomes "T (2).html".
    auto answer = app.zip({second, first});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.json(), app.out("apps.zip").string());
    const auto shown = app.dialogs->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Export apps");
    EXPECT_EQ(shown[0].suggested_name, "Brelin apps.zip");
    EXPECT_EQ(shown[0].filter, (FileFilter{"Zip file", {"zip"}}));

    const auto entries = entries_of(app.out("apps.zip"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, "T.html");
    EXPECT_EQ(entries[1].first, "T (2).html");
    EXPECT_EQ(entries[0].second,
              app_file_text(Meta{"T", "two → bigger", today_utc_date()}, app_file_page("<p>two</p>")));
    EXPECT_EQ(entries[1].second,
              app_file_text(Meta{"T", "a prompt", today_utc_date()}, app_file_page("<p>one</p>")));

    // Imports the archive into the library it came from. Both pages are already there, so they
    // count as present and no copies are made.
    app.dialogs->script(app.out("apps.zip"));
    auto imported = app.call_with_token("import_apps_zip");
    ASSERT_TRUE(imported.ok()) << imported.error();
    EXPECT_EQ(imported.json().dump(), R"({"added":0,"present":2,"skipped":0})");
    EXPECT_EQ(app.apps(), 2);
}

TEST(ExportAppsZip, LeavesOutWhatIsGoneAndNeedsNoDialogForNothing) {
    LibraryApp app;
    // Nothing in this title can be used in a file name, so the entry falls back to "Brelin app".
    const std::int64_t id = app.add_app("?!", "<p>x</p>");
    EXPECT_EQ(app.zip({}).error(), "Pick at least one app.");
    // Both errors come before a dialog is opened, so nobody is asked to pick a file for an export
    // that cannot happen.
    EXPECT_EQ(app.zip({404, 405}).error(), "Those apps are no longer in the library.");
    EXPECT_TRUE(app.dialogs->shown().empty());

    app.dialogs->script(app.out("some.zip"));
    // The missing id is left out, while the repeated one is written twice, with a number on the
    // second name.
    ASSERT_TRUE(app.zip({404, id, id}).ok());
    const auto entries = entries_of(app.out("some.zip"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, "Brelin app.html");
    EXPECT_EQ(entries[1].first, "Brelin app (2).html");

    EXPECT_EQ(app.zip({id}).json(), nullptr);                   // cancelled
    EXPECT_FALSE(app.call_with_token("export_apps_zip").ok());  // ids are required
}

// ---- import_apps_zip ----

TEST(ImportAppsZip, CountsWhatAnArchiveHolds) {
    LibraryApp app;
    // Twenty bytes short of the limit. "<p>" adds 3 and the 17 letters fill the rest, which makes
    // exactly 20,971,520.
    const std::string big(20'971'520 - 20, 'x');
    const std::string page_of_limit = "<p>" + big + std::string(17, 'y');  // 20,971,520 bytes
    // Guards the sums above: if the page missed the limit by one byte, the two cases built on it
    // would prove nothing.
    ASSERT_EQ(page_of_limit.size(), 20'971'520u);
    const std::string page_over = page_of_limit + "z";
    // Three pages are added: APP.HTM, limit.html and Plain Page.html. Four are skipped: the two
    // whose paths lead outside, the blank one and the one that is a byte too long. The Mac folder,
    // the hidden folder, the bare folder and the .txt file are not pages and appear in neither
    // count.
    const std::string bytes = make_zip({
        {"__MACOSX/a.html", "<p>mac</p>"},
        {".hidden/x.html", "<p>hidden</p>"},
        {"folder/", ""},
        {"app.html.txt", "<p>text</p>"},
        {"sub/APP.HTM", "<html><head><title>Shouty</title></head><p>app</p></html>"},
        {"../evil.html", "<p>evil</p>"},
        {"/abs.html", "<p>abs</p>"},
        {"blank.html", " \n\t "},
        {"limit.html", page_of_limit},
        {"over.html", page_over},
        {"Plain Page.html", "<p>no title here</p>"},
    });
    app.dialogs->script(app.write("mixed.zip", bytes));
    auto answer = app.call_with_token("import_apps_zip");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.json().dump(), R"({"added":3,"present":0,"skipped":4})");
    EXPECT_EQ(app.apps(), 3);
    const auto shown = app.dialogs->shown();
    EXPECT_EQ(shown[0].title, "Import apps");
    EXPECT_EQ(shown[0].filter, (FileFilter{"Zip file", {"zip"}}));

    // A page without a header or a title: named after its file, with that name as its request.
    auto plain = app.store->find_by_html("<p>no title here</p>").value();
    // Looked up by its exact text, which also shows that the page was stored unchanged. The check
    // has to stop the test, since the id is read next.
    ASSERT_TRUE(plain);
    EXPECT_EQ(app.store->meta(*plain)->title, "Plain Page");
    EXPECT_EQ(app.store->meta(*plain)->prompt, "Plain Page");
    // An upper-case .HTM ending inside a folder still makes a page.
    auto shouty =
        app.store->find_by_html("<html><head><title>Shouty</title></head><p>app</p></html>").value();
    ASSERT_TRUE(shouty);
}

TEST(ImportAppsZip, ArchivesThatGiveNothingAndFilesThatAreNoArchive) {
    LibraryApp app;
    // Not one entry counts as a page, which is an error. The blank page below does count as one,
    // so that archive is answered with its numbers, one skipped, instead.
    app.dialogs->script(app.write("none.zip", make_zip({{"__MACOSX/a.html", "<p>a</p>"},
                                                        {".x/b.html", "<p>b</p>"},
                                                        {"notes.txt", "text"},
                                                        {"folder/", ""}})));
    EXPECT_EQ(app.call_with_token("import_apps_zip").error(), "That zip file has no apps in it.");

    app.dialogs->script(app.write("blank.zip", make_zip({{"blank.html", "   "}})));
    EXPECT_EQ(app.call_with_token("import_apps_zip").json().dump(), R"({"added":0,"present":0,"skipped":1})");

    app.dialogs->script(app.write("text.zip", "this is plain text, not an archive"));
    EXPECT_EQ(app.call_with_token("import_apps_zip").error(), "This is not a zip file, or it is damaged.");

    // Too large is told from the size alone: a sparse file of 500 MiB and one byte is never read.
    const fs::path huge = app.out("huge.zip");
    {
        UniqueFd fd(::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // 500 MiB is 500 × 1024 × 1024 = 524,288,000 bytes, and this is one more. The block closes
        // the file before the import opens it.
        ASSERT_EQ(::ftruncate(fd.get(), 524'288'001), 0);
    }
    app.dialogs->script(huge);
    EXPECT_EQ(app.call_with_token("import_apps_zip").error(), "That file is too large (524288001 bytes).");

    // Scripts a path where no file exists, so opening it is what fails.
    app.dialogs->script(app.out("gone.zip"));
    EXPECT_TRUE(app.call_with_token("import_apps_zip").error().starts_with("Could not open the file: "));
    EXPECT_EQ(app.call_with_token("import_apps_zip").json(), nullptr);  // cancelled
    EXPECT_EQ(app.apps(), 0);
}

// A link entry is skipped, whatever its name: its content is the path it points to.
TEST(ImportAppsZip, LinkEntriesAreSkipped) {
    LibraryApp app;
    ZipItem link{"passwd.html", "/etc/passwd"};
    link.symlink = true;
    // A real page beside the link shows that the link is skipped by itself and does not stop the
    // import.
    app.dialogs->script(app.write("links.zip", make_zip({link, {"real.html", "<p>real</p>"}})));
    auto answer = app.call_with_token("import_apps_zip");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.json().dump(), R"({"added":1,"present":0,"skipped":1})");
    EXPECT_EQ(app.apps(), 1);
    // The path inside the link must not end up in the library as the text of a page.
    EXPECT_FALSE(app.store->find_by_html("/etc/passwd").value());
}

// An archive past either bound of what a real export holds (its pages, their size unpacked) adds nothing,
// not even the pages before the bound; one within both is taken whole.
TEST(ImportAppsZip, AnArchiveOverAnyBoundAddsNothing) {
    struct Case {
        std::string title;
        ArchiveImport how;
        std::string error;  // empty: taken
    };
    // Each page below is 1,001 bytes, so three come to 3,003 and four to 4,004, which passes 4,000
    // before the fifth is reached.
    ArchiveImport size_cap;
    size_cap.max_pages_bytes = 4000;
    ArchiveImport entry_cap;
    entry_cap.max_pages = 4;
    // Five pages of 1,001 bytes are exactly 5,005, so this case meets both bounds and shows that
    // reaching a bound is still allowed.
    ArchiveImport both_met;
    both_met.max_pages_bytes = 5005;
    both_met.max_pages = 5;
    const std::vector<Case> cases = {
        {"over the size", size_cap, "The pages in that zip file come to more than 4000 bytes."},
        {"over the pages", entry_cap, "That zip file holds more than 4 pages."},
        {"within both", both_met, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // A new library for each case, so that pages taken in one do not count as present in the
        // next.
        LibraryApp app;
        std::vector<ZipItem> items;
        for (int i = 0; i < 5; ++i)
            items.push_back({"p" + std::to_string(i) + ".html", std::string(1000, 'x') + std::to_string(i)});
        // Were this file counted, the last case would go over both of its bounds.
        items.push_back({"notes.txt", "not a page, not counted"});
        // Calls the import itself and not the command, since the bounds are passed in as options
        // here.
        auto answer = import_apps_archive(*app.state, app.write("many.zip", make_zip(items)), c.how);
        if (c.error.empty()) {
            ASSERT_TRUE(answer) << answer.error();
            // The answer holds either counts or a question to the person, so reading the counts
            // also shows that nothing was asked. They are the pages added, present and skipped.
            EXPECT_EQ(std::get<ZipImportCounts>(*answer), (ZipImportCounts{5, 0, 0}));
            EXPECT_EQ(app.apps(), 5);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), c.error);
            EXPECT_EQ(app.apps(), 0);
            // The requests of the refused pages must not stay behind in the history either.
            EXPECT_EQ(app.store->recent_prompts(10)->size(), 0u);
        }
    }
    // The bounds are what an export of a large library holds (10,000 apps of about 50 KB), not gigabytes:
    // each page is stored twice.
    EXPECT_EQ(kMaxArchivePages, 10'000u);
    EXPECT_LE(kMaxArchivePagesBytes, std::uint64_t{512} << 20);
    // Leaves room for a full archive of pages averaging 30,000 bytes: 10,000 × 30,000 =
    // 300,000,000, which is below 512 MiB.
    EXPECT_GE(kMaxArchivePagesBytes, kMaxArchivePages * 30'000);
    // The question has to come before the refusal. With a threshold at or above the maximum,
    // nobody would ever be asked.
    EXPECT_LT(kAskAboveArchivePages, kMaxArchivePages);
    EXPECT_LT(kAskAboveArchiveBytes, kMaxArchivePagesBytes);
}

// More than a few hundred pages are asked about first, with nothing added; the page calls again with the
// archive's path and the person's yes.
TEST(ImportAppsZip, ALargeImportIsAskedAboutFirst) {
    LibraryApp app;
    std::vector<ZipItem> items;
    // The loop runs up to and including the threshold, which makes one page more than it: the
    // smallest import that is asked about.
    for (std::uint64_t i = 0; i <= kAskAboveArchivePages; ++i)
        items.push_back({"p" + std::to_string(i) + ".html", "<p>page " + std::to_string(i) + "</p>"});
    const fs::path path = app.write("large.zip", make_zip(items));
    app.dialogs->script(path);
    auto asked = app.call_with_token("import_apps_zip");
    ASSERT_TRUE(asked.ok()) << asked.error();
    // The answer carries the path because the page has to send it back with the confirmation.
    EXPECT_EQ(asked.json()["ask"]["path"], path.string());
    EXPECT_EQ(asked.json()["ask"]["pages"], kAskAboveArchivePages + 1);
    EXPECT_EQ(app.apps(), 0);
    // With a path and the confirmation the same command goes straight to the import.
    auto taken = app.call_with_token("import_apps_zip", {{"path", path.string()}, {"confirmed", true}});
    ASSERT_TRUE(taken.ok()) << taken.error();
    EXPECT_EQ(taken.json()["added"], kAskAboveArchivePages + 1);
    EXPECT_EQ(app.apps(), static_cast<std::int64_t>(kAskAboveArchivePages + 1));
    EXPECT_EQ(app.dialogs->shown().size(), 1u);  // the second call shows no dialog
}

// Cancel partway takes out every app the import added (and records none of their requests); pages that were
// in the library already stay as they were.
TEST(ImportAppsZip, ACancelledImportAddsNothing) {
    LibraryApp app;
    // The same text as page 1 of the archive, so the import finds it present. Taking back the
    // import must not remove it.
    const std::int64_t kept = app.add_app("Kept", "<p>page 1</p>");
    std::vector<ZipItem> items;
    for (int i = 0; i < 10; ++i)
        items.push_back({"p" + std::to_string(i) + ".html", "<p>page " + std::to_string(i) + "</p>"});
    const fs::path path = app.write("ten.zip", make_zip(items));
    // Passed by pointer, so the import sees a change made while it is running.
    std::atomic<bool> cancelled{false};
    std::vector<std::uint64_t> seen;
    ArchiveImport how;
    how.cancelled = &cancelled;
    how.progress = [&](std::uint64_t done, std::uint64_t total) {
        seen.push_back(done);
        EXPECT_EQ(total, 10u);
        // Cancels from inside the progress report, which puts the stop at a known page without a
        // second thread.
        if (done == 6) cancelled = true;
    };
    auto answer = import_apps_archive(*app.state, path, how);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kArchiveImportCancelled);
    // Progress is reported once with 0 before the first page and then after each one. Nothing
    // follows 6, so the flag is looked at before another page is taken.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(app.apps(), 1);
    // The same id as before: the app was left alone, not removed and added again.
    EXPECT_EQ(app.store->find_by_html("<p>page 1</p>").value(), kept);
    // The app kept from before was put in without logging a request, so any entry here would come
    // from the import.
    EXPECT_EQ(app.store->recent_prompts(10)->size(), 0u);

    // The command's Cancel reaches an import that is running, and only then answers true.
    EXPECT_EQ(app.call_with_token("import_apps_cancel").json(), false);
}

// ---- export_all, import_local_db ----

fs::path make_library(const fs::path& path, int n) {
    // Opened as a separate store that ends with this function, before a test imports the file. The
    // pages all differ, so a merge adds each of them.
    auto other = open_sqlite_store(path.string()).value();
    for (int i = 0; i < n; ++i)
        EXPECT_TRUE(other->insert_app("other " + std::to_string(i), "Other " + std::to_string(i),
                                      "<p>other " + std::to_string(i) + "</p>", "test", "model", "en"));
    return path;
}

TEST(ExportAll, WritesALibraryThatAFreshLibraryMerges) {
    LibraryApp app;
    app.add_app("Quiz", "<p>quiz</p>");
    app.add_app("Timer", "<p>timer</p>");
    app.dialogs->script(app.out("moxalt-export.sqlite"));
    auto answer = app.call_with_token("export_all");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.json(), app.out("moxalt-export.sqlite").string());
    const auto shown = app.dialogs->shown();
    EXPECT_EQ(shown[0].title, "Export database");
    EXPECT_EQ(shown[0].suggested_name, "moxalt-export.sqlite");
    EXPECT_EQ(shown[0].filter, (FileFilter{"SQLite database", {"sqlite"}}));

    // An empty library, so the merged count is exactly what the export contained.
    auto fresh = open_sqlite_store(app.out("fresh.sqlite").string()).value();
    auto merged = fresh->merge(app.out("moxalt-export.sqlite").string());
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_EQ(merged->apps, 2);
    EXPECT_EQ(fresh->count_apps().value(), 2);
}

TEST(ExportAll, TheLiveLibraryIsNeverWrittenOver) {
    LibraryApp app;
    app.add_app("Quiz", "<p>quiz</p>");
    EXPECT_EQ(app.call_with_token("export_all").json(), nullptr);  // cancelled
    // The library that the running app has open.
    const fs::path live = app.dir.path() / "home" / "library.sqlite";
    // Read before the attempts, to be compared byte by byte after them.
    const std::string before = read_all(live);
    // SQLite keeps recent changes in the "-wal" file beside the database, so writing over that
    // would harm the library as much as writing over the main file.
    for (const fs::path& target : {live, fs::path(live.string() + "-wal")}) {
        // The log file may or may not be there at this moment, so the test asks that this stays as
        // it was, not that the file exists.
        const bool existed = fs::exists(target);
        app.dialogs->script(target);
        auto answer = app.call_with_token("export_all");
        EXPECT_TRUE(answer.error().starts_with("Could not export: ")) << answer.error();
        EXPECT_EQ(fs::exists(target), existed);
    }
    EXPECT_EQ(read_all(live), before);
    EXPECT_EQ(app.apps(), 1);
}

TEST(ImportLocalDb, MergesAFileAndAnswersTheReportInOrder) {
    LibraryApp app;
    app.add_app("Mine", "<p>mine</p>");
    app.dialogs->script(make_library(app.out("other.sqlite"), 3));
    auto answer = app.call_with_token("import_local_db");
    ASSERT_TRUE(answer.ok()) << answer.error();
    const OrderedJson report = answer.json();
    std::vector<std::string> keys;
    // The answer keeps the order in which its keys were written, and the test holds the command to
    // that order.
    for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"apps", "versions", "prompts", "turns", "files", "connectors",
                                              "connectors_skipped", "connectors_need_secrets"}));
    EXPECT_EQ(report["apps"], 3);
    // The three apps from the file and the one that was already there.
    EXPECT_EQ(app.apps(), 4);
    const auto shown = app.dialogs->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Add another Brelin database to the library");
    EXPECT_EQ(shown[0].filter, (FileFilter{"SQLite database", {"sqlite", "db"}}));
    // The dialog opens in the folder of the library itself.
    EXPECT_EQ(shown[0].start, app.dir.path() / "home");
}

TEST(ImportLocalDb, FilesThatAreNoLibraryAndTheLiveLibrary) {
    LibraryApp app;
    app.add_app("Mine", "<p>mine</p>");
    EXPECT_EQ(app.call_with_token("import_local_db").json(), nullptr);  // cancelled
    // An ending that fits the filter is not enough; the content has to be a Brelin database.
    app.dialogs->script(app.write("text.sqlite", "not a database at all"));
    EXPECT_EQ(app.call_with_token("import_local_db").error(),
              "Could not import: that is not a Brelin database");
    // Merging the library into itself is refused, and so is picking its write-ahead log.
    for (const char* own : {"library.sqlite", "library.sqlite-wal"}) {
        app.dialogs->script(app.dir.path() / "home" / own);
        EXPECT_TRUE(app.call_with_token("import_local_db").error().starts_with("Could not import: ")) << own;
    }
    EXPECT_EQ(app.apps(), 1);
    // Sends its own token in place of the right one. The call is refused before any file is
    // chosen, so no dialog needs a script.
    EXPECT_EQ(app.call("import_local_db", R"({"token":"wrong"})").error(), "unauthorized");
}

}  // namespace
}  // namespace brelin
