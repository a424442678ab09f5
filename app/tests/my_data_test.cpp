// "Download my data" through the real IPC entry with a scripted save dialog: the archive of a library on
// this computer and of one on a loopback fake server, read back byte by byte, and what a failure leaves.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "app/tests/app_file_fixture.hpp"
#include "base/file.hpp"
#include "core/api/api_client.hpp"
#include "core/api/tests/fake_server.hpp"
#include "core/publishing/today.hpp"
#include "core/zip_archive.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;
using api::testing::FakeApiServer;
using api::testing::Reply;
using testing::AppFileApp;

// What the central directory says of one entry, read from the archive's bytes.
struct CentralEntry {
    std::string name;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint8_t made_by_system = 0;
    // With a Unix made_by_system, the upper 16 bits hold the file's mode, type bits included.
    std::uint32_t external = 0;
};

// Reads a little-endian number by starting at its highest byte and shifting it up as lower ones
// join, so the bytes 21 00 give 0x0021. At most four bytes fit the result, and the whole range
// must lie inside b.
std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
    return v;
}

// Reads the raw headers rather than going through ZipArchive, so the fixed dates and modes are
// checked as stored. The end record sits at the archive's tail, hence the backward search for its
// signature. The checks are EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::vector<CentralEntry> central_directory(const std::string& zip) {
    const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    EXPECT_NE(end, std::string::npos);
    // The end record keeps the directory's offset at byte 16 and the number of entries at byte 10.
    std::size_t at = le(zip, end + 16, 4);
    std::vector<CentralEntry> entries;
    for (std::uint32_t n = le(zip, end + 10, 2); n > 0; --n) {
        EXPECT_EQ(zip.substr(at, 4), std::string("PK\x01\x02", 4));
        CentralEntry e;
        // The "made by" field takes two bytes at offset 4. Its upper byte names the system, which
        // decides how the external attributes are read.
        e.made_by_system = static_cast<std::uint8_t>(zip[at + 5]);
        e.method = static_cast<std::uint16_t>(le(zip, at + 10, 2));
        e.dos_time = static_cast<std::uint16_t>(le(zip, at + 12, 2));
        e.dos_date = static_cast<std::uint16_t>(le(zip, at + 14, 2));
        const std::uint32_t name = le(zip, at + 28, 2), extra = le(zip, at + 30, 2),
                            comment = le(zip, at + 32, 2);
        e.external = le(zip, at + 38, 4);
        e.name = zip.substr(at + 46, name);
        entries.push_back(e);
        // A header is 46 fixed bytes and then three parts of varying length, and all of them must
        // be skipped to land on the next signature. With no extra field or comment, "account.json"
        // takes 46 + 12 = 58 bytes.
        at += 46 + name + extra + comment;
    }
    return entries;
}

// Unpacks through the program's own reader and keeps the archive's order, so tests can take index
// 0 as the account data and index 1 as the library.
std::vector<std::pair<std::string, std::string>> entries_of(const fs::path& path) {
    auto archive = ZipArchive::open_file(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))).value();
    std::vector<std::pair<std::string, std::string>> entries;
    for (std::uint64_t i = 0; i < archive->count(); ++i)
        entries.emplace_back(archive->entry(i)->raw_name, archive->read(i, 1 << 26).value());
    return entries;
}

// Checks what must not vary between exports: the entries' order, compression, date and mode. The
// ASSERT leaves this helper alone, so the calling test carries on after a wrong count.
void expect_entries_fixed(const std::string& zip) {
    const auto entries = central_directory(zip);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "account.json");
    EXPECT_EQ(entries[1].name, "library.sqlite");
    for (const CentralEntry& e : entries) {
        EXPECT_EQ(e.method, 8) << e.name;  // Deflate
        // A DOS date packs years since 1980, month and day as year << 9 | month << 5 | day. 0x0021
        // is 0, 1 and 1, or 1 January 1980, the earliest date the format can hold. Time 0 is
        // midnight.
        EXPECT_EQ(e.dos_date, 0x0021) << e.name;
        EXPECT_EQ(e.dos_time, 0) << e.name;
        EXPECT_EQ(e.made_by_system, 3) << e.name;  // Unix
        // 0100000 marks a regular file and 0644 lets its owner write and everyone read.
        EXPECT_EQ(e.external >> 16, 0100644u) << e.name;
    }
}

// Gives each test a TMPDIR inside its own folder, apart from the exported files, so that anything
// an export leaves behind can be counted.
struct MyDataApp : AppFileApp {
    explicit MyDataApp(Options options = {}) : AppFileApp(std::move(options)) {
        fs::create_directories(dir.path() / "tmp");
        env.set("TMPDIR", (dir.path() / "tmp").string());
    }
    // Counts direct children of the folder, whatever their names; 0 means the export cleaned up
    // after itself.
    std::size_t temp_files() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir.path() / "tmp"), fs::directory_iterator()));
    }
    fs::path out(const std::string& name) { return dir.path() / name; }
};

// With no path scripted the dialog counts as cancelled. That is a successful answer of null, not
// an error, and the dialog must still have been shown once with the right title, name and filter.
TEST(ExportMyData, CancellingWritesNothing) {
    MyDataApp app;
    auto answer = app.call_with_token("export_my_data");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.json(), nullptr);
    const auto shown = app.dialogs->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Download my data");
    EXPECT_EQ(shown[0].suggested_name, "brelin-my-data-" + today_utc_date() + ".zip");
    EXPECT_EQ(shown[0].filter, (FileFilter{"ZIP archive", {"zip"}}));
    EXPECT_EQ(app.temp_files(), 0u);
    EXPECT_EQ(app.call("export_my_data", R"({"token":"wrong"})").error(), "unauthorized");
}

// Exports the same library under two time zones. The entry dates must come out the same in both,
// which a conversion through local time would break. The second pass also saves over the first
// pass's archive.
TEST(ExportMyData, ALocalLibraryGivesItsCopyAndTheNote) {
    MyDataApp app;
    const std::int64_t id = *app.store->insert_app("a chart", "Sales", "<p>sales</p>", "test", "model", "en");
    for (const char* zone : {"UTC", "Pacific/Auckland"}) {
        app.env.set("TZ", zone);
        // The C library picks up a changed TZ for certain only after tzset(). The pair after the
        // loop undoes this, so later tests in the same process do not run on Auckland time.
        tzset();
        app.dialogs->script(app.out("mine.zip"));
        auto answer = app.call_with_token("export_my_data");
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer.json(), app.out("mine.zip").string());
        const std::string zip = read_regular_file(app.out("mine.zip"), 1 << 26).value();
        expect_entries_fixed(zip);
        struct stat info {};
        ASSERT_EQ(::stat(app.out("mine.zip").c_str(), &info), 0);
        // The saved archive can be read by its owner alone, although the entries inside it are
        // marked 0644. The mask drops the file type bits from st_mode.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        const auto entries = entries_of(app.out("mine.zip"));
        // Both sides are compared as parsed JSON, so spacing and key order do not matter here; the
        // server test below pins the exact text.
        EXPECT_EQ(
            parse_json(entries[0].second).value(),
            (Json{{"library", app.store->location()},
                  {"note", "The library is on this computer; nothing about you is kept on a server."}}));
        const fs::path copy = app.out("copy.sqlite");
        // Clears the previous zone's copy so that each pass opens the library from its own
        // archive. On the first pass there is nothing to remove, which is not an error.
        fs::remove(copy);
        ASSERT_TRUE(write_file_atomic(copy, entries[1].second));
        auto library = open_sqlite_store(copy.string()).value();
        // Finding the app by its id proves that the entry is a working library holding the data,
        // not just bytes of the right name.
        EXPECT_EQ(library->get(id)->title, "Sales");
        EXPECT_EQ(app.temp_files(), 0u);
    }
    app.env.unset("TZ");
    tzset();
}

// The members' order matters, as they are built in the order declared: the client needs the
// server's address and token, and the app needs the client. Destruction runs the other way, so the
// server outlives both.
class ServerMyData : public ::testing::Test {
  protected:
    ServerMyData()
        : client(*api::connect_api_server(server.base_url(), server.issue_token())),
          app(MyDataApp::Options{.library_server = client}) {
        app.state->user.set(AuthUser{"u-7", "ada@example.com", "Ada", Role::User});
        // The server's library: a real library file.
        testing::TempDir fixture;
        // The library is exported to a second file and its bytes kept in memory, so the tests can
        // compare them with the archive without going back to this local folder.
        auto library = open_sqlite_store((fixture.path() / "server.sqlite").string()).value();
        (void)library->insert_app("a note", "Notes", "<p>notes</p>", "test", "model", "en");
        EXPECT_TRUE(library->export_to((fixture.path() / "served.sqlite").string()));
        served = read_regular_file(fixture.path() / "served.sqlite", 1 << 26).value();
        server.on_signed_in("GET", "/v1/account/library",
                            Reply::text(200, "application/octet-stream", served).pieces(8192));
    }

    FakeApiServer server;
    std::shared_ptr<api::ApiClient> client;
    MyDataApp app;
    std::string served;
};

// The target already holds a file, so this also covers replacing one. The reply's keys are out of
// order at both levels ("b" before "a", "d" before "c") to show that sorting reaches nested
// objects; the library must arrive byte for byte.
TEST_F(ServerMyData, TheServersAccountDataAndLibraryGoInSortedAndWhole) {
    server.on_signed_in("GET", "/v1/account/data", Reply::json(200, R"({"b":1,"a":{"d":2,"c":3}})"));
    std::ofstream(app.out("old.zip")) << "an older archive";
    app.dialogs->script(app.out("old.zip"));
    auto answer = app.call_with_token("export_my_data");
    ASSERT_TRUE(answer.ok()) << answer.error();
    const std::string zip = read_regular_file(app.out("old.zip"), 1 << 26).value();
    expect_entries_fixed(zip);
    const auto entries = entries_of(app.out("old.zip"));
    EXPECT_EQ(entries[0].second, "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": 2\n  },\n  \"b\": 1\n}");
    EXPECT_EQ(entries[1].second, served);
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The library is fetched before the account data. A failing data request therefore comes when
    // the library has already been asked for, which is the situation the next test cleans up
    // after.
    EXPECT_EQ(calls[0].path, "/v1/account/library");
    EXPECT_EQ(calls[1].path, "/v1/account/data");
    EXPECT_EQ(calls[1].header("Authorization"), "Bearer " + client->session_token());
    EXPECT_EQ(app.temp_files(), 0u);
}

// Goes through three failures against one existing file: a 404, a reply that is not JSON and a
// revoked session. Each call needs its own scripted path, since an export uses one up and an
// unscripted dialog means cancel.
TEST_F(ServerMyData, AFailureKeepsThePersonsFileAndLeavesNoTemporaryFile) {
    server.on_signed_in("GET", "/v1/account/data", Reply::text(404, "text/plain", "no account data here"));
    std::ofstream(app.out("keep.zip")) << "an older archive";
    app.dialogs->script(app.out("keep.zip"));
    EXPECT_EQ(app.call_with_token("export_my_data").error(),
              "Could not save your data: no account data here");
    EXPECT_EQ(read_regular_file(app.out("keep.zip"), 4096).value(), "an older archive");
    EXPECT_EQ(app.temp_files(), 0u);
    // Looks beside the target for a hidden partial file named after it, which temp_files() would
    // miss because it counts the tmp folder alone.
    for (const auto& item : fs::directory_iterator(app.dir.path()))
        EXPECT_FALSE(item.path().filename().string().starts_with(".keep.zip")) << item.path();

    // Registering the path again replaces the 404 reply. The start of the message is all that is
    // compared, since the parser's own words follow it.
    server.on_signed_in("GET", "/v1/account/data", Reply::text(200, "application/json", "not json"));
    app.dialogs->script(app.out("keep.zip"));
    EXPECT_TRUE(app.call_with_token("export_my_data")
                    .error()
                    .starts_with("Could not save your data: Failed to read JSON: "));
    EXPECT_EQ(read_regular_file(app.out("keep.zip"), 4096).value(), "an older archive");

    // The client still holds its token but the server no longer accepts it, so the message must
    // say which server the person is signed out of.
    server.revoke(client->session_token());
    app.dialogs->script(app.out("keep.zip"));
    EXPECT_EQ(
        app.call_with_token("export_my_data").error(),
        "Could not save your data: signed_out: not signed in to the API server at " + server.base_url());
    EXPECT_EQ(app.temp_files(), 0u);
}

}  // namespace
}  // namespace brelin
