// The stored-file commands through the dispatcher, with bodies and headers as the page sends them, a real
// library file, real files on disk and scripted dialogs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "app/desktop/desktop_shell.hpp"
#include "app/desktop/dialog_service.hpp"
#include "app/library/open_copies.hpp"
#include "app/library/vfile_adding.hpp"
#include "app/tests/counting_store.hpp"
#include "app/tests/test_app.hpp"
#include "core/documents.hpp"
#include "core/picture.hpp"
#include "core/tests/fixtures/file_fixtures.hpp"
#include "core/upload_picture.hpp"
#include "store/files.hpp"

namespace brelin {
namespace {

using testing::make_docx;
using testing::make_heic;
using testing::make_pdf;
using testing::make_picture;
using testing::make_zip;
using testing::TestApp;
using Headers = std::vector<std::pair<std::string, std::string>>;

class ScriptedDialogs : public DialogService {
  public:
    // The scripted files come back whether or not they fit the filter, so a test can pick kinds
    // the filter leaves out.
    std::vector<std::filesystem::path> open_files(const std::string& title, const FileFilter& filter,
                                                  const std::filesystem::path&) override {
        titles.push_back(title);
        last_filter = filter;
        return files;
    }
    // An empty `folder` plays a user who cancels.
    std::optional<std::filesystem::path> choose_folder(const std::string& title,
                                                       const std::filesystem::path&) override {
        titles.push_back(title);
        return folder;
    }
    // The suggested name is kept apart from `save_to`, so a test can check the proposal even when
    // the user cancels.
    std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& suggested,
                                                   const std::filesystem::path&) override {
        titles.push_back(title);
        suggested_names.push_back(suggested);
        return save_to;
    }
    std::vector<std::filesystem::path> files;
    std::optional<std::filesystem::path> folder, save_to;
    std::vector<std::string> titles, suggested_names;
    FileFilter last_filter;
};

// Starts no program: opening a path just records it and reports success, and the other calls do
// nothing.
class OpeningDesktop : public DesktopShell {
  public:
    void emit(std::string, std::string, std::string) override {}
    void restore_main_window() override {}
    void quit() override {}
    void set_tray_labels(std::string, std::string) override {}
    std::expected<void, std::string> open_with_default_app(const std::string& path) override {
        opened.push_back(path);
        return {};
    }
    std::vector<std::string> opened;
};

// Adds scripted dialogs and a recording desktop to the test app, and offers ways to send raw
// bodies, which JSON arguments cannot carry.
struct FilesApp : TestApp {
    FilesApp() {
        // Points the runtime directory into the test's own directory, so opened copies stay out of
        // the user's real one. Mode 0700 is what the XDG rules ask of that directory.
        env.set("XDG_RUNTIME_DIR", (dir.path() / "run").string());
        std::filesystem::create_directories(dir.path() / "run");
        ::chmod((dir.path() / "run").c_str(), 0700);
        // Both members are declared further down but already exist here, as members are
        // initialised before the constructor's body runs.
        state->services.dialogs = dialogs;
        state->services.desktop = desktop;
    }

    // Sends one request the way the page does. With `with_token` false a caller can leave the
    // token out or put a wrong one in `headers`; the content type is added in either case.
    testing::Answer raw(std::string command, std::string body, Headers headers, bool with_token = true,
                        std::string type = "application/octet-stream") {
        if (with_token) headers.emplace_back("x-token", std::string(testing::kTestToken));
        headers.emplace_back("content-type", type);
        testing::Answer result;
        // The reply writes into a local variable by reference, so it has to come before this
        // method returns. Counting replies lets a test tell one answer from none or several.
        IpcReply reply = [&result](IpcAnswer answer) {
            ++result.replies;
            result.answer = std::move(answer);
        };
        result.taken = ipc_entry(
            *dispatcher, state.get(),
            IpcRequest{std::move(command), std::move(body), std::move(headers), "main", "app://localhost"},
            std::move(reply));
        return result;
    }
    // The name goes into the header as it stands, so it must be plain ASCII without percent signs.
    // Names that need encoding go through `raw`.
    testing::Answer drop(const std::string& name, std::string body, Headers more = {}) {
        more.emplace_back("x-name", name);
        return raw("vfile_drop", std::move(body), std::move(more));
    }

    // Shared with the services, so a test can still change the script or read the record after the
    // app has taken them.
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::shared_ptr<OpeningDesktop> desktop = std::make_shared<OpeningDesktop>();
};

// The record keeps its keys in order, so comparing this list checks the order of the keys as well
// as their presence.
std::vector<std::string> keys_of(const OrderedJson& record) {
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Stores straight into the library, past the checks of the commands, so even kinds an upload
// refuses can be stored. Empty `bytes` means contents made from the name, which keeps files with
// different names different; an empty file cannot be made this way. On failure the test is marked
// failed and 0 comes back.
std::int64_t add_text(Store& store, const std::string& name,
                      std::optional<std::int64_t> folder = std::nullopt, const std::string& bytes = "") {
    NewVFile file;
    file.name = name;
    file.folder_id = folder;
    file.mime = mime_for_name(name);
    file.source = "added by the user";
    auto added = store.vfile_add(file, bytes.empty() ? "bytes of " + name : bytes);
    EXPECT_TRUE(added.has_value());
    return added ? added->record.id : 0;
}

std::vector<std::string> names_in(Store& store, std::optional<std::int64_t> folder) {
    std::vector<std::string> names;
    // Kept in a variable because the loop needs the list to live: looping over value() of a
    // temporary could leave it with a destroyed list.
    const auto files = store.vfile_folder(folder);
    for (const VFile& f : files.value()) names.push_back(f.name);
    return names;
}

// No parent means the top level, since two empty optionals compare equal. The name must match
// exactly, including upper and lower case.
std::optional<std::int64_t> child_folder(Store& store, std::optional<std::int64_t> parent,
                                         const std::string& name) {
    const auto folders = store.vfolders();
    for (const VFolder& f : folders.value())
        if (f.parent_id == parent && f.name == name) return f.id;
    return std::nullopt;
}

// ---- dropping one file ----

TEST(VfileDrop, HeicIsStoredAsJpegOnceThenFoundAgain) {
    FilesApp app;
    const std::string heic = make_heic(64, 48);
    // The page sends milliseconds and the library keeps seconds: 1700000000999 becomes 1700000000,
    // the last 999 being dropped.
    auto first = app.drop("IMG_1.HEIC", heic, {{"x-modified", "1700000000999"}});
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(keys_of(first.json()), (std::vector<std::string>{"file", "added"}));
    EXPECT_EQ(first.json()["file"]["name"], "IMG_1.jpg");
    EXPECT_EQ(first.json()["file"]["mime"], "image/jpeg");
    EXPECT_EQ(first.json()["file"]["original_modified_at"], 1700000000);
    EXPECT_EQ(first.json()["file"]["source"], "added by the user");
    // A drop brings bytes and a name but no path on the computer.
    EXPECT_EQ(first.json()["file"]["source_path"], nullptr);
    EXPECT_EQ(first.json()["added"], true);
    // Holds the number of fields in a file record fixed; a new field has to be counted here.
    EXPECT_EQ(keys_of(first.json()["file"]).size(), 16u);
    // The stored file is a JPEG, yet the same HEIC bytes lead back to it. The date header is
    // missing this time and does not prevent the match.
    auto second = app.drop("IMG_1.HEIC", heic);
    EXPECT_EQ(second.json()["added"], false);
    EXPECT_EQ(second.json()["file"]["id"], first.json()["file"]["id"]);
}

// The table covers the name, the content type and the kind; the calls after it cover folder, date
// and token.
TEST(VfileDrop, HeadersAndBodies) {
    FilesApp app;
    const std::string png = make_picture(4, 4, {1, 2, 3}, ".png");
    const auto folder = app.store->vfolder_create(std::nullopt, "Pics").value().record.id;
    struct Case {
        const char* what;
        Headers headers;
        std::string type;
        std::string expected;  // the stored name, or the error text
        bool ok;
    };
    // Names are percent-encoded: the first decodes to C:\pics\cat.png and keeps just its last
    // part, and "%20" is a single space, so it counts as no name. Raw bytes past ASCII are treated
    // like a missing name. The body is the same PNG throughout, so run.exe is refused by its name
    // and not by its contents.
    const std::vector<Case> cases = {
        {"a path in the name",
         {{"x-name", "C%3A%5Cpics%5Ccat.png"}},
         "application/octet-stream",
         "cat.png",
         true},
        {"a blank name",
         {{"x-name", "%20"}},
         "application/octet-stream",
         "The dropped file has no name.",
         false},
        {"no name", {}, "application/octet-stream", "The dropped file has no name.", false},
        {"a name with a byte past ASCII",
         {{"x-name", "caf\xC3\xA9.png"}},
         "application/octet-stream",
         "The dropped file has no name.",
         false},
        {"a JSON body",
         {{"x-name", "a.png"}},
         "application/json",
         "The dropped file's contents did not arrive.",
         false},
        {"a kind that may not be added",
         {{"x-name", "run.exe"}},
         "application/octet-stream",
         std::string(kUploadKindText),
         false},
    };
    for (const Case& c : cases) {
        auto answer = app.raw("vfile_drop", png, c.headers, true, c.type);
        // Has to stop the test on a mismatch, because the lines below read the JSON of an answer
        // that succeeded or the error of one that failed.
        ASSERT_EQ(answer.ok(), c.ok) << c.what << ": " << answer.error();
        if (c.ok) {
            EXPECT_EQ(answer.json()["file"]["name"], c.expected) << c.what;
        } else {
            EXPECT_EQ(answer.error(), c.expected) << c.what;
        }
    }
    // Dates before 1970 are cut toward zero: -1500 milliseconds gives -1, where rounding down
    // would give -2.
    auto in_folder = app.drop("b.png", png, {{"x-folder", std::to_string(folder)}, {"x-modified", "-1500"}});
    EXPECT_EQ(in_folder.json()["file"]["folder_id"], folder);
    EXPECT_EQ(in_folder.json()["file"]["original_modified_at"], -1);
    // A folder header that is no number puts the file at the top level instead of failing. A
    // leading plus sign is accepted: +2500 gives 2.
    auto at_root = app.drop("c.png", png, {{"x-folder", "abc"}, {"x-modified", "+2500"}});
    EXPECT_EQ(at_root.json()["file"]["folder_id"], nullptr);
    EXPECT_EQ(at_root.json()["file"]["original_modified_at"], 2);
    // Passing false keeps `raw` from adding the right token. A missing token and a wrong one get
    // the same answer.
    EXPECT_EQ(app.raw("vfile_drop", png, {{"x-name", "a.png"}}, false).error(), "unauthorized");
    EXPECT_EQ(app.raw("vfile_drop", png, {{"x-name", "a.png"}, {"x-token", "wrong"}}, false).error(),
              "unauthorized");
}

TEST(VfileDrop, SizesAgainstTheLimits) {
    FilesApp app;
    // Kinds that are not made to fit must fit as they are.
    auto text = app.drop("big.txt", std::string(kLocalUploadLimit + 1, 'a'));
    EXPECT_EQ(text.error(), "File is too large (25 MB); the limit is 25 MB.");
    // The six bytes of the GIF header come on top of the full limit, so this one is six bytes
    // over.
    auto gif = app.drop("big.gif", "GIF89a" + std::string(kLocalUploadLimit, 'a'));
    EXPECT_EQ(gif.error(), "File is too large (25 MB); the limit is 25 MB.");
}

// ---- document text ----

TEST(ExtractText, AnswersTextNullOrACode) {
    FilesApp app;
    auto docx = app.raw("extract_text", make_docx("<w:p><w:r><w:t>Hello doc</w:t></w:r></w:p>"),
                        {{"x-name", "report.docx"}});
    ASSERT_TRUE(docx.ok()) << docx.error();
    EXPECT_EQ(docx.json(), "Hello doc");
    // Null is a success and means that this kind has no text to give. It differs from "empty", for
    // a document in which no text was found, and from "unreadable", for one that could not be
    // opened.
    auto png = app.raw("extract_text", make_picture(3, 3, {0, 0, 0}, ".png"), {{"x-name", "p.png"}});
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(png.json(), nullptr);
    EXPECT_EQ(app.raw("extract_text", make_pdf({""}), {{"x-name", "scan.pdf"}}).error(), "empty");
    // A docx is a zip inside, which these two letters are not.
    EXPECT_EQ(app.raw("extract_text", "zz", {{"x-name", "x.docx"}}).error(), "unreadable");
    EXPECT_EQ(app.raw("extract_text", "{}", {{"x-name", "x.txt"}}, true, "application/json").error(),
              "The dropped file's contents did not arrive.");
    EXPECT_EQ(app.raw("extract_text", "hi", {{"x-name", "x.txt"}}, false).error(), "unauthorized");
    // Nothing is stored.
    EXPECT_TRUE(app.store->vfile_list("", "", "", 10).value().empty());
}

TEST(VfileText, ReadsStoredFiles) {
    FilesApp app;
    const auto notes = add_text(*app.store, "notes.md", std::nullopt, "# Title\n");
    // Spaces and a line break alone count as no text.
    const auto blank = add_text(*app.store, "blank.txt", std::nullopt, "   \n");
    const auto picture = add_text(*app.store, "p.png", std::nullopt, make_picture(2, 2, {0, 0, 0}, ".png"));
    EXPECT_EQ(app.call_with_token("vfile_text", {{"id", notes}}).json(), "# Title\n");
    EXPECT_EQ(app.call_with_token("vfile_text", {{"id", blank}}).error(), "empty");
    EXPECT_EQ(app.call_with_token("vfile_text", {{"id", picture}}).json(), nullptr);
    EXPECT_EQ(app.call_with_token("vfile_text", {{"id", 999}}).error(), "That file no longer exists.");
    // The picture command does not insist on a picture: it returns the stored type and the bytes
    // in base64. The eight bytes of "# Title" with its line break become twelve characters.
    auto shown = app.call_with_token("vfile_picture", {{"id", notes}});
    EXPECT_EQ(to_json_text(shown.json()), R"({"mime":"text/plain","data":"IyBUaXRsZQo="})");
    EXPECT_EQ(app.call_with_token("vfile_picture", {{"id", 999}}).error(), "That file no longer exists.");
}

// ---- zips ----

std::string holiday_zip() {
    // Two formats of the same picture, so the files differ in their bytes and the second is not
    // taken for a duplicate of the first.
    const std::string jpg = make_picture(4, 4, {9, 9, 9}, ".jpg");
    const std::string png = make_picture(4, 4, {9, 9, 9}, ".png");
    // Two ordinary pictures among entries that must not land in the library: system and hidden
    // folders, and paths that climb out of the archive or start at the root. Just two of the nine
    // entries end up stored.
    return make_zip({{"Holiday/", ""},
                     {"Holiday/a.jpg", jpg},
                     {"Holiday/b/c.png", png},
                     {"Holiday/raw.CR2", "raw bytes"},
                     {"__MACOSX/Holiday/._a.jpg", "mac"},
                     {"Holiday/.git/config", "x"},
                     {"../evil.txt", "evil"},
                     {"/etc/passwd.txt", "evil"},
                     {"Holiday/sub/../../x.txt", "evil"}});
}

TEST(VfileDropZip, UnpacksIntoTheArchivesFolder) {
    FilesApp app;
    const std::string zip = holiday_zip();
    auto answer = app.raw("vfile_drop_zip", zip, {{"x-name", "Holiday.zip"}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    Store& store = *app.store;
    const auto holiday = child_folder(store, std::nullopt, "Holiday");
    ASSERT_TRUE(holiday);
    // Two pictures go in, none fails and a single entry counts as skipped. The other entries left
    // out are not reported at all.
    EXPECT_EQ(to_json_text(answer.json()), R"({"added":2,"duplicates":0,"failed":[],"skipped":1,"folder":)" +
                                               std::to_string(*holiday) + "}");
    // The archive's only top folder has the archive's own name, so it is not made a second time
    // inside itself.
    EXPECT_FALSE(child_folder(store, holiday, "Holiday"));
    EXPECT_EQ(names_in(store, holiday), std::vector<std::string>{"a.jpg"});
    EXPECT_EQ(names_in(store, child_folder(store, holiday, "b")), std::vector<std::string>{"c.png"});
    // "Holiday" and "b" are the only folders. Entries left out must not leave empty folders such
    // as "sub" or ".git" behind.
    EXPECT_EQ(store.vfolders().value().size(), 2u);
    // The same archive again adds into the same folder and finds its files.
    auto again = app.raw("vfile_drop_zip", zip, {{"x-name", "holiday.zip"}});
    // The name is now in lower case and still finds the folder "Holiday". Both pictures count as
    // duplicates and nothing new is stored.
    EXPECT_EQ(to_json_text(again.json()), R"({"added":0,"duplicates":2,"failed":[],"skipped":1,"folder":)" +
                                              std::to_string(*holiday) + "}");

    // Two levels stay two levels; an archive named ".zip" unpacks into "Unzipped".
    auto two = app.raw("vfile_drop_zip", make_zip({{"a.txt", "a"}, {"b/c.txt", "c"}}), {{"x-name", ".zip"}});
    ASSERT_TRUE(two.ok()) << two.error();
    const auto unzipped = child_folder(store, std::nullopt, "Unzipped");
    ASSERT_TRUE(unzipped);
    EXPECT_EQ(names_in(store, unzipped), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(names_in(store, child_folder(store, unzipped, "b")), std::vector<std::string>{"c.txt"});

    EXPECT_EQ(app.raw("vfile_drop_zip", "not a zip", {{"x-name", "x.zip"}}).error(),
              "This is not a zip file, or it is damaged.");
}

TEST(VfileDropZip, NamesThatAreNotUtf8AndEntriesTooLarge) {
    FilesApp app;
    // The byte E9 is an accented letter in Latin-1 but not valid UTF-8 on its own. It is stored as
    // the replacement character U+FFFD, the bytes EF BF BD, and the file is still added.
    const std::string zip =
        make_zip({{"caf\xE9.txt", "latin"}, {"big.txt", std::string(kLocalUploadLimit + 1, 'b')}});
    auto answer = app.raw("vfile_drop_zip", zip, {{"x-name", "mixed.zip"}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.json()["added"], 1);
    // An entry over the limit is reported by name and does not stop the rest of the archive.
    EXPECT_EQ(answer.json()["failed"],
              OrderedJson::array({"big.txt: File is too large (25 MB); the limit is 25 MB."}));
    const auto folder = child_folder(*app.store, std::nullopt, "mixed");
    EXPECT_EQ(names_in(*app.store, folder), std::vector<std::string>{"caf\xEF\xBF\xBD.txt"});
}

TEST(VfileDropZip, DosTimesAreReadAsUtc) {
    FilesApp app;
    // A zone nine hours ahead of UTC, so a time wrongly read as local would be 32400 seconds off.
    // The C library takes up the change with tzset.
    app.env.set("TZ", "Asia/Tokyo");
    tzset();
    // 2024-03-05 10:20:30: date (44 << 9 | 3 << 5 | 5), time (10 << 11 | 20 << 5 | 15).
    const std::uint16_t date = static_cast<std::uint16_t>(44 << 9 | 3 << 5 | 5);
    const std::uint16_t time = static_cast<std::uint16_t>(10 << 11 | 20 << 5 | 15);
    auto answer = app.raw("vfile_drop_zip", make_zip({{"t.txt", "t", time, date}}), {{"x-name", "t.zip"}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    const auto folder = child_folder(*app.store, std::nullopt, "t");
    const VFile file = app.store->vfile_folder(folder).value().at(0);
    // Midnight UTC on that day is 1709596800; 10:20:30 adds 37230 seconds.
    EXPECT_EQ(file.original_modified_at, 1709634030);
    // The zone belongs to the whole process, so it is put back for the tests that run after this
    // one.
    app.env.unset("TZ");
    tzset();
}

TEST(VfileDropZip, BoundsOfOneImport) {
    FilesApp app;
    // One text file more than an import takes. With 5000 added, the two skipped are the text file
    // past the bound and the exe.
    std::vector<testing::ZipItem> items;
    for (int i = 0; i < 5001; ++i)
        items.push_back({"f" + std::to_string(i) + ".txt", "file " + std::to_string(i)});
    items.push_back({"skip.exe", "x"});
    auto answer = app.raw("vfile_drop_zip", make_zip(items), {{"x-name", "many.zip"}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.json()["added"], 5000);
    EXPECT_EQ(answer.json()["skipped"], 2);

    // Past the total, this file and every later one fail; a file needing a folder past the bound is skipped.
    ImportLimits small;
    // The first two files hold 6 and 4 bytes and reach the total of 10 exactly, which is allowed.
    // "d1" uses up the one folder, so the file in "d2" is skipped; the archive's own folder does
    // not count. One more byte for "e.txt" would make 11, so it fails.
    small.max_total = 10;
    small.max_folders = 1;
    // Called directly because these small limits are an argument of the function.
    auto report =
        add_zip(*app.store, kLocalUploadLimit,
                make_zip({{"a.txt", "123456"}, {"d1/b.txt", "1234"}, {"d2/c.txt", "x"}, {"e.txt", "1"}}),
                "capped.zip", std::nullopt, small);
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ(report->added, 2);
    EXPECT_EQ(report->skipped, 1);
    EXPECT_EQ(report->failed, std::vector<std::string>{"e.txt: The zip unpacks to too much."});
}

// ---- dialogs and folders of the computer ----

TEST(VfilesAdd, PickedFilesAreAddedInOrder) {
    FilesApp app;
    const auto disk = app.dir.path() / "disk";
    std::filesystem::create_directories(disk);
    std::ofstream(disk / "a.txt") << "alpha";
    std::ofstream(disk / "run.sh") << "#!/bin/sh";
    {
        // The block closes the stream, so all bytes are on disk before the file is read.
        std::ofstream raw(disk / "photo.CR2", std::ios::binary);
        // A raw photo reduced to its opening bytes, filler and an embedded JPEG. That JPEG is what
        // gets stored, under the name "photo.jpg". The filler is a std::string because a plain
        // literal would end at its first zero byte.
        raw << "II*" << std::string(20, '\0') << make_picture(8, 8, {5, 5, 5}, ".jpg");
    }
    // The comma expression creates the file first, since resize_file needs one that exists.
    // 31457280 bytes are 30 times 1024 times 1024, reached without writing them out.
    std::filesystem::resize_file((std::ofstream(disk / "huge.jpg"), disk / "huge.jpg"), 31457280);
    // A directory with an allowed ending: the name alone must not be enough.
    std::filesystem::create_directories(disk / "folder.txt");
    // "a.txt" is picked twice, first and last, and the second time counts as a duplicate.
    app.dialogs->files = {disk / "a.txt",      disk / "run.sh",      disk / "photo.CR2", disk / "huge.jpg",
                          disk / "folder.txt", disk / "missing.txt", disk / "a.txt"};
    auto answer = app.call_with_token("vfiles_add", {{"folder", nullptr}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    // Failures are listed in the order of picking, each with its file name and reason, and none of
    // them keeps the later files from being added.
    EXPECT_EQ(
        to_json_text(answer.json()),
        R"({"added":2,"duplicates":1,"failed":["run.sh: Only images, text (txt, md, csv) and Excel files can be )"
        R"(added.","huge.jpg: File is too large (31457280 bytes).","folder.txt: That is not a file.",)"
        R"("missing.txt: No such file or directory"]})");
    EXPECT_EQ(app.dialogs->titles, std::vector<std::string>{"Add files"});
    EXPECT_EQ(app.dialogs->last_filter.name, "Images, text and Excel files");
    EXPECT_EQ(app.dialogs->last_filter.extensions.size(), 37u);
    const auto files = app.store->vfile_folder(std::nullopt).value();
    std::set<std::string> names;
    for (const VFile& f : files) names.insert(f.name);
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "photo.jpg"}));
    // Files picked from the computer remember where they came from, unlike dropped ones.
    for (const VFile& f : files) EXPECT_TRUE(f.source_path && f.source_path->starts_with(disk.string()));

    // Picking nothing gives a report of zeros, not null. The folder argument may also be missing
    // altogether.
    app.dialogs->files.clear();
    EXPECT_EQ(to_json_text(app.call_with_token("vfiles_add").json()),
              R"({"added":0,"duplicates":0,"failed":[]})");
}

TEST(VfilesImportFolder, WalksInByteOrderWithoutFollowingLinks) {
    FilesApp app;
    const auto root = app.dir.path() / "Trip";
    std::filesystem::create_directories(root / "sub" / "deeper");
    std::filesystem::create_directories(root / ".hidden");
    // Written in an order that is not the sorted one. "A.txt" and "a.txt" are two files here, so
    // the test needs a file system that tells upper from lower case.
    for (const char* name : {"b.txt", "A.txt", "a.txt"}) std::ofstream(root / name) << name;
    std::ofstream(root / "sub" / "c.md") << "c";
    std::ofstream(root / "sub" / "deeper" / "d.csv") << "d";
    std::ofstream(root / "skip.exe") << "x";
    std::ofstream(root / ".hidden" / "e.txt") << "e";
    // The first link leads back to the top folder, so following it would walk in circles. The
    // second points at a file already there, so following it would show up as a duplicate.
    std::filesystem::create_directory_symlink(root, root / "sub" / "loop");
    std::filesystem::create_symlink(root / "a.txt", root / "link.txt");

    app.dialogs->folder = std::nullopt;
    // A cancelled dialog is answered with null, so the page can tell it from an import that found
    // nothing.
    EXPECT_EQ(app.call_with_token("vfiles_import_folder").json(), nullptr);
    app.dialogs->folder = root;
    auto answer = app.call_with_token("vfiles_import_folder", {{"folder", nullptr}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    Store& store = *app.store;
    const auto trip = child_folder(store, std::nullopt, "Trip");
    ASSERT_TRUE(trip);
    // Three files at the top, one in "sub" and one in "deeper" make five. The hidden folder and
    // the links add nothing to that number.
    EXPECT_EQ(to_json_text(answer.json()),
              R"({"added":5,"duplicates":0,"failed":[],"skipped":1,"folder":)" + std::to_string(*trip) + "}");
    // Byte order: "A.txt", "a.txt", "b.txt" were added in that order (ids ascending).
    std::vector<std::pair<std::int64_t, std::string>> top;
    const auto trip_files = store.vfile_folder(trip);
    for (const VFile& f : trip_files.value()) top.emplace_back(f.id, f.name);
    // Sorting by id brings back the order of adding, whatever order the store lists the files in.
    std::sort(top.begin(), top.end());
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].second, "A.txt");
    EXPECT_EQ(top[1].second, "a.txt");
    EXPECT_EQ(top[2].second, "b.txt");
    const auto sub = child_folder(store, trip, "sub");
    EXPECT_EQ(names_in(store, sub), std::vector<std::string>{"c.md"});
    EXPECT_EQ(names_in(store, child_folder(store, sub, "deeper")), std::vector<std::string>{"d.csv"});
    EXPECT_FALSE(child_folder(store, sub, "loop"));
    EXPECT_FALSE(child_folder(store, trip, ".hidden"));
}

// ---- opening, exporting, converting ----

TEST(VfileOpen, CopiesAreOursAndNeverFollowLinks) {
    FilesApp app;
    Store& store = *app.store;
    const auto notes = add_text(store, "notes", std::nullopt, "plain notes");
    auto opened = app.call_with_token("vfile_open_ui", {{"id", notes}});
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened.json(), nullptr);
    // Each stored file has its own directory named after its id, so two files of the same name do
    // not overwrite each other's copy.
    const auto copy = open_copies_dir() / std::to_string(notes) / "notes";
    ASSERT_EQ(app.desktop->opened, std::vector<std::string>{copy.string()});
    EXPECT_EQ(testing::read_all(copy), "plain notes");
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    // The mask keeps the nine permission bits. The copy can be read by all and written by none.
    EXPECT_EQ(info.st_mode & 0777, 0444u);

    // A link planted where the copy goes is replaced, and what it pointed at stays untouched.
    const auto target = app.dir.path() / "victim.txt";
    std::ofstream(target) << "keep me";
    // The copy has to go first, because a link cannot be created where something already exists.
    std::filesystem::remove(copy);
    std::filesystem::create_symlink(target, copy);
    ASSERT_TRUE(app.call_with_token("vfile_open_ui", {{"id", notes}}).ok());
    // Writing through the link would have changed this file.
    EXPECT_EQ(testing::read_all(target), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(copy));
    // Both openings were counted, the one that replaced the link included.
    EXPECT_EQ(store.vfile_get(notes)->open_count, 2);

    struct Case {
        std::string name, bytes;
        bool refused;
    };
    // Refusal goes by the ending in upper or lower case, as "report.PS1" shows, and for names
    // without one by the first bytes, as with the ELF mark and "#!". The ELF text is split in two
    // because E would otherwise be read as another hex digit of \x7f.
    const std::vector<Case> cases = {
        {"report.PS1", "x", true},
        {"tool.exe", "x", true},
        {"setup.msi", "x", true},
        {"link.url", "x", true},
        {"pkg.deb", "x", true},
        {"app.AppImage", "x", true},
        {"program",
         "\x7f"
         "ELF\2",
         true},
        {"script", "#!/bin/sh", true},
        {"archive.tar.gz", "x", false},
        {"readme", "plain", false},
    };
    for (const Case& c : cases) {
        // Stored directly, since an upload would turn the programs away before they could be
        // opened.
        const auto id = add_text(store, c.name, std::nullopt, c.bytes);
        auto answer = app.call_with_token("vfile_open_ui", {{"id", id}});
        EXPECT_EQ(!answer.ok(), c.refused) << c.name;
        if (c.refused) {
            EXPECT_EQ(answer.error(), kRefusedToOpenText) << c.name;
        }
    }
    EXPECT_EQ(app.call_with_token("vfile_open_ui", {{"id", 4242}}).error(), "No stored file with id 4242.");

    // Removing the file removes its copies.
    ASSERT_TRUE(app.call_with_token("vfile_remove", {{"id", notes}}).ok());
    EXPECT_FALSE(std::filesystem::exists(open_copies_dir() / std::to_string(notes)));
}

TEST(VfileOpen, SafeFileNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"old/c:d?.txt", "c_d_.txt"},
        {"...", "file"},
        {" R\xC3\xA9sum\xC3\xA9 (1).pdf ", "R\xC3\xA9sum\xC3\xA9 (1).pdf"},
        {"a\\b\\..\\evil.sh", "evil.sh"},
        {"\xC2\xA9 x\xC2\xB2", "_ x\xC2\xB2"},
        {"", "file"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(safe_file_name(name), expected) << name;
}

TEST(VfileExport, CancelWritesNothingAndSavingReplacesWhole) {
    FilesApp app;
    // The colon is allowed in the library but not in the suggested file name, where it becomes
    // "_".
    const auto id = add_text(*app.store, "a:b.txt", std::nullopt, "exported");
    const auto target = app.dir.path() / "out.txt";
    app.dialogs->save_to = std::nullopt;
    EXPECT_EQ(app.call_with_token("vfile_export_ui", {{"id", id}}).json(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(app.dialogs->suggested_names, std::vector<std::string>{"a_b.txt"});
    std::ofstream(target) << "old";
    app.dialogs->save_to = target;
    // The answer is the path written to, so the page can show it; a cancelled save gives null.
    EXPECT_EQ(app.call_with_token("vfile_export_ui", {{"id", id}}).json(), target.string());
    EXPECT_EQ(testing::read_all(target), "exported");
    // A save that cannot be written keeps the old file.
    app.dialogs->save_to = app.dir.path() / "no-such-folder" / "x.txt";
    // Just the opening words are compared, as the reason after them is not fixed by this test.
    EXPECT_TRUE(app.call_with_token("vfile_export_ui", {{"id", id}}).error().starts_with("Could not save: "));
    // Exporting is not counted as opening.
    EXPECT_EQ(app.store->vfile_get(id)->open_count, 0);
}

TEST(VfileConvertHeic, ReplacesTheFileKeepingItsPlace) {
    FilesApp app;
    Store& store = *app.store;
    const auto folder = store.vfolder_create(std::nullopt, "Photos").value().record.id;
    // Two dots and a capital ending: only the last ending is replaced, so "a.b.HEIF" becomes
    // "a.b.jpg".
    NewVFile heif;
    heif.name = "a.b.HEIF";
    heif.folder_id = folder;
    heif.mime = "image/heif";
    heif.description = "beach";
    heif.tags = {"summer"};
    heif.source = "added by the user";
    const auto id = store.vfile_add(heif, make_heic(32, 32)).value().record.id;
    auto converted = app.call_with_token("vfile_convert_heic", {{"id", id}});
    ASSERT_TRUE(converted.ok()) << converted.error();
    EXPECT_EQ(converted.json()["name"], "a.b.jpg");
    EXPECT_EQ(converted.json()["folder_id"], folder);
    EXPECT_EQ(converted.json()["tags"], OrderedJson::array({"summer"}));
    EXPECT_EQ(converted.json()["description"], "beach");
    // The JPEG is a new record and the old id is gone, so a caller has to go on with the id from
    // the answer. Folder, tags and description were carried over.
    EXPECT_FALSE(store.vfile_get(id));
    const auto png = add_text(store, "x.png");
    EXPECT_EQ(app.call_with_token("vfile_convert_heic", {{"id", png}}).error(),
              "Only HEIC files can be converted.");
    // The name says HEIC but the contents do not, so it gets past the check of the kind and fails
    // in the decoder.
    const auto broken = add_text(store, "broken.heic", std::nullopt, "not heif");
    EXPECT_EQ(app.call_with_token("vfile_convert_heic", {{"id", broken}}).error(),
              "Could not read the HEIC file: missing ftyp box");
}

// ---- listing, browsing, managing ----

TEST(VfilesListing, LimitsPagesAndSearch) {
    FilesApp app;
    Store& store = *app.store;
    const auto folder = store.vfolder_create(std::nullopt, "Work").value().record.id;
    for (int i = 0; i < 3; ++i) add_text(store, "root" + std::to_string(i) + ".txt");
    for (int i = 0; i < 3; ++i) add_text(store, "work" + std::to_string(i) + ".txt", folder);
    // An empty query lists the files of all folders, and a limit far above their number is
    // accepted.
    EXPECT_EQ(app.call_with_token("vfiles_list", {{"query", ""}, {"limit", 5000}}).json().size(), 6u);
    // The spaces around the query are removed before searching.
    EXPECT_EQ(app.call_with_token("vfiles_list", {{"query", " work1 "}}).json().size(), 1u);
    EXPECT_EQ(app.call_with_token("vfiles_list", {{"query", ""}, {"limit", 2}}).json().size(), 2u);
    // An empty query is valid, a missing one is not.
    EXPECT_EQ(app.call_with_token("vfiles_list").error(), "command vfiles_list missing required key query");

    // A limit of 0 is raised to 1. `next` is the offset of the following page, here 0 + 1, and
    // `total` counts the three files at the top level without those in "Work".
    auto one = app.call_with_token("vfiles_browse", {{"folder", nullptr}, {"query", ""}, {"limit", 0}});
    ASSERT_TRUE(one.ok()) << one.error();
    EXPECT_EQ(keys_of(one.json()), (std::vector<std::string>{"folders", "files", "next", "total"}));
    EXPECT_EQ(one.json()["files"].size(), 1u);
    EXPECT_EQ(one.json()["next"], 1);
    EXPECT_EQ(one.json()["total"], 3);
    EXPECT_EQ(one.json()["folders"].size(), 1u);
    // A search covers all folders even though the top level is open: all six names contain "txt".
    // In descending order "work2.txt" comes first.
    auto search = app.call_with_token(
        "vfiles_browse", {{"folder", nullptr}, {"query", "txt"}, {"sort", "name"}, {"desc", true}});
    EXPECT_EQ(search.json()["total"], 6);
    EXPECT_EQ(search.json()["files"][0]["name"], "work2.txt");
    // An offset past the end gives an empty page and no `next`, but still the true total.
    auto past = app.call_with_token("vfiles_browse", {{"folder", folder}, {"query", ""}, {"offset", 10}});
    EXPECT_EQ(past.json()["files"].size(), 0u);
    EXPECT_EQ(past.json()["next"], nullptr);
    EXPECT_EQ(past.json()["total"], 3);
}

TEST(VfilesListing, WithoutPagingInTheStoreTheBrowserPagesInMemory) {
    FilesApp app;
    auto counting = std::make_shared<testing::CountingStore>(app.store);
    // With the store's own paging refused, the command has to read the files and sort and cut them
    // itself.
    counting->refuse_vfile_page = true;
    // The state is built anew on the wrapped store. The scripted dialogs and desktop were set on
    // the old state and do not carry over; browsing does without them.
    app.state = std::make_unique<AppState>(std::string(testing::kTestToken), Config{}, counting, nullptr);
    const auto folder = app.store->vfolder_create(std::nullopt, "Work").value().record.id;
    for (const char* name : {"b.txt", "A.txt", "c.txt"}) add_text(*app.store, name);
    add_text(*app.store, "inside.txt", folder);
    auto page = app.call_with_token("vfiles_browse", {{"folder", nullptr}, {"query", ""}, {"limit", 2}});
    ASSERT_TRUE(page.ok()) << page.error();
    // Added second but listed first: the default order goes by name, not by time of adding.
    EXPECT_EQ(page.json()["files"][0]["name"], "A.txt");
    EXPECT_EQ(page.json()["files"][1]["name"], "b.txt");
    EXPECT_EQ(page.json()["next"], 2);
    EXPECT_EQ(page.json()["total"], 3);
    // Four files match. Offset 1 passes over the first and leaves three, and 1 + 3 reaches the
    // total, so there is no next page.
    auto search = app.call_with_token(
        "vfiles_browse",
        {{"folder", nullptr}, {"query", "txt"}, {"sort", "folder"}, {"desc", true}, {"offset", 1}});
    EXPECT_EQ(search.json()["total"], 4);
    EXPECT_EQ(search.json()["files"].size(), 3u);
    EXPECT_EQ(search.json()["next"], nullptr);
    EXPECT_EQ(search.json()["files"][0]["name"], "A.txt");  // "inside.txt" (in a folder) came first
    // The answers alone could also have come from a paging store. The recorded call shows that the
    // folder was read as a whole.
    const auto calls = counting->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "vfile_folder"), calls.end());
}

TEST(VfilesManaging, UpdateMoveFoldersAndRemoval) {
    FilesApp app;
    Store& store = *app.store;
    const auto id = add_text(store, "a.txt");
    // Tags are split at commas, trimmed and put in lower case, and empty or repeated ones are
    // dropped: " Red, red ,, Blue" leaves "red" and "blue".
    EXPECT_TRUE(
        app.call_with_token(
               "vfile_update",
               {{"id", id}, {"name", " a.txt "}, {"description", " d "}, {"tags", " Red, red ,, Blue"}})
            .ok());
    EXPECT_EQ(store.vfile_get(id)->tags, (std::vector<std::string>{"red", "blue"}));
    EXPECT_EQ(store.vfile_get(id)->description, "d");
    // A single dot is not accepted as a name.
    EXPECT_EQ(
        app.call_with_token("vfile_update", {{"id", id}, {"name", "."}, {"description", ""}, {"tags", ""}})
            .error(),
        kBadVNameText);

    auto photos = app.call_with_token("vfolder_create", {{"parent", nullptr}, {"name", " photos "}});
    ASSERT_TRUE(photos.ok()) << photos.error();
    EXPECT_EQ(keys_of(photos.json()),
              (std::vector<std::string>{"id", "parent_id", "name", "created_at", "updated_at"}));
    // Folder names in one place must differ in more than upper and lower case, so "Photos" clashes
    // with "photos". The message repeats the name as it was asked for.
    EXPECT_EQ(app.call_with_token("vfolder_create", {{"parent", nullptr}, {"name", "Photos"}}).error(),
              "There is already a folder called Photos there.");
    const std::int64_t photos_id = photos.json()["id"];
    const auto inner = store.vfolder_create(photos_id, "Inner").value().record.id;
    const auto deep = add_text(store, "deep.txt", inner);
    // The file and the folder are handled separately: "photos" cannot go into its own subfolder
    // and is reported, while the file in the same call does move there.
    EXPECT_EQ(to_json_text(app.call_with_token("vfiles_move",
                                               {{"files", {id}}, {"folders", {photos_id}}, {"folder", inner}})
                               .json()),
              R"({"failed":["A folder cannot be moved into itself or one of its subfolders."]})");
    EXPECT_EQ(store.vfile_get(id)->folder_id, inner);
    // Made and deleted again to get an id that was once valid.
    const auto gone = store.vfolder_create(std::nullopt, "Gone").value().record.id;
    ASSERT_TRUE(store.vfolder_delete(gone).value());
    EXPECT_EQ(to_json_text(app.call_with_token("vfiles_move", {{"files", {id}}, {"folder", gone}}).json()),
              R"({"failed":["a.txt: That folder no longer exists."]})");
    // A file that no longer exists is passed over without a failure, while a target folder that is
    // gone is reported for each file.
    EXPECT_EQ(
        to_json_text(app.call_with_token("vfiles_move", {{"files", {98765}}, {"folder", nullptr}}).json()),
        R"({"failed":[]})");
    EXPECT_TRUE(app.call_with_token("vfolder_rename", {{"id", inner}, {"name", "Renamed"}}).ok());

    // Removing a folder removes the opened copies of every file below it.
    ASSERT_TRUE(app.call_with_token("vfile_open_ui", {{"id", deep}}).ok());
    ASSERT_TRUE(std::filesystem::exists(open_copies_dir() / std::to_string(deep)));
    ASSERT_TRUE(app.call_with_token("vfolder_remove", {{"id", photos_id}}).ok());
    EXPECT_FALSE(std::filesystem::exists(open_copies_dir() / std::to_string(deep)));
    EXPECT_FALSE(store.vfile_get(deep));
}

}  // namespace
}  // namespace brelin

namespace brelin {
namespace {

// Shifting by 20 turns a number into mebibytes, so 64u << 20 is 64 MiB. The values are 32-bit
// unsigned where the tests write them, so 4096u << 20 would wrap round to 0. A command without a
// cap of its own gives no value.
TEST(RawBodies, EachCommandHasItsCap) {
    testing::TestApp local;
    EXPECT_EQ(raw_body_cap("extract_text", *local.state), 64u << 20);
    EXPECT_EQ(raw_body_cap("vfile_drop", *local.state), 256u << 20);
    EXPECT_EQ(raw_body_cap("vfile_drop_zip", *local.state), 1024u << 20);
    EXPECT_EQ(raw_body_cap("get_status", *local.state), std::nullopt);
    testing::TestApp server(testing::TestApp::Options{.server_library = true});
    // The fake server announces a larger upload limit than the usual 256 MiB for a drop, and the
    // cap rises to 512 MiB with it. Otherwise a file the server accepts would be cut off on the
    // way in.
    server.server->announced.max_upload = 512u << 20;
    EXPECT_EQ(raw_body_cap("vfile_drop", *server.state), 512u << 20);
    EXPECT_EQ(upload_limit(*server.state), 512u << 20);
}

}  // namespace
}  // namespace brelin
