// Loading the pictures of a published page: stored files through the library, files of a shared folder
// opened with no link followed, and web pictures from a loopback picture host (cpp-httplib) with the
// loopback let through the loader's address policy; one test keeps the real policy. Each test has a cache
// of its own.

#include "app/publishing/publish_pictures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "app/state/state.hpp"
#include "app/tests/counting_store.hpp"
#include "app/tests/picture_host.hpp"
#include "core/http/client.hpp"
#include "core/publishing/picture_keys.hpp"
#include "core/tests/fixtures/file_fixtures.hpp"
#include "core/tests/temp_env.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin::testing {
namespace {

publish::PictureSource web(const std::string& url) {
    publish::PictureSource source;
    source.kind = publish::PictureKind::Web;
    source.url = url;
    return source;
}

publish::PictureSource folder_file(const std::string& folder, const std::string& path) {
    publish::PictureSource source;
    source.kind = publish::PictureKind::Folder;
    source.folder = folder;
    source.path = path;
    return source;
}

// Builds the shape of a refusal that names its picture: curly quotes around the name, a colon,
// then the reason, as in “Trips/sub”: it is not a picture a page can carry.
std::string quoted(const std::string& name, const std::string& reason) {
    return "\u201c" + name + "\u201d: " + reason;
}

const std::string& png() {
    static const std::string bytes = make_picture(4, 4, {200, 10, 10}, ".png");
    return bytes;
}

// An application state on a library file whose calls are counted, with the program's HTTP client.
class LoaderApp {
  public:
    // The store wraps the same SQLite object that `sqlite` holds, so a test can write behind the
    // counter while the loader reads through it. `options.cache` points into this object, so the
    // fixture must stay where it was built.
    LoaderApp() {
        sqlite = open_sqlite_store((dir.path() / "library.sqlite").string()).value();
        store = std::make_shared<CountingStore>(sqlite);
        state = std::make_unique<AppState>("token", Config{}, store, nullptr);
        state->http = http::Client::open({.user_agent = "Brelin-test"}).value();
        options.cache = &cache;
        // The picture host runs on the loopback, which the loader's own policy refuses; this lets
        // each address pass.
        options.address_allowed = [](std::string_view) { return true; };
    }

    // Writes through `sqlite` and not through `store`, so setting up a file adds nothing to the
    // counted calls.
    std::int64_t add_file(const std::string& name, const std::string& bytes, const std::string& mime) {
        NewVFile file;
        file.name = name;
        file.mime = mime;
        return sqlite->vfile_add(file, bytes).value().record.id;
    }
    int calls_of(std::string_view name) const {
        int n = 0;
        for (const std::string& call : store->calls()) n += call == name;
        return n;
    }

    std::expected<publish::LoadedPicture, std::string> load(const publish::PictureSource& source) {
        return load_picture(*state, source, options);
    }

    // Declared first, so it is destroyed last, after the members below have let go of the library
    // file that lies in it.
    TempDir dir;
    std::shared_ptr<SqliteStore> sqlite;
    std::shared_ptr<CountingStore> store;
    std::unique_ptr<AppState> state;
    PictureCache cache;
    PictureLoadOptions options;
};

TEST(WebPictures, FromALoopbackHost) {
    PictureHost host;
    host.serve("a.png", png());
    LoaderApp app;

    auto loaded = app.load(web(host.url("/p/a.png")));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded->bytes, png());
    // A web picture carries stamp 0, where a stored one carries its `created_at` and a folder one
    // its modification time.
    EXPECT_EQ(loaded->stamp, 0);

    const std::vector<std::pair<std::string, std::string>> refused = {
        {"/missing.png", "the web answered 404 Not Found."},
        {"/ftp", "error sending request: a redirect to an unusable address."},
        // The head announces too much: refused before any of the body was sent.
        {"/declared", "it is too large."},
        // No length: read up to the cap, then stopped while the host still holds the rest.
        {"/chunked", "it is too large."},
        {"/silent", "The request took longer than 500 ms; it was stopped."},
    };
    for (const auto& [path, reason] : refused) {
        const std::size_t written = host.body_written;
        // Only /silent gets the short limit, whose 500 ms appear in the expected text; the others
        // get 30 seconds, so a slow machine does not turn their answer into a time-out.
        app.options.web_time_limit = std::chrono::milliseconds(path == "/silent" ? 500 : 30'000);
        EXPECT_EQ(app.load(web(host.url(path))).error(), quoted(host.url(path), reason)) << path;
        // Each answer came while the host still held back what it holds at the gate (it opens only when
        // the host goes): the head alone was refused, the chunked body was left at the cap.
        if (path == "/declared") {
            EXPECT_EQ(host.body_written, written);
        }
        if (path == "/chunked") {
            EXPECT_LE(host.body_written, 32u << 20);
        }
    }
    // Failures leave the cache as it was.
    EXPECT_EQ(app.cache.keys(), (std::vector<std::string>{"web:" + host.url("/p/a.png")}));
}

TEST(WebPictures, TheRealPolicyRefusesThisComputer) {
    PictureHost host;
    host.serve("a.png", png());
    LoaderApp app;
    // A default-constructed options object holds the real policy, which takes the place of the
    // fixture's open one.
    app.options.address_allowed = PictureLoadOptions{}.address_allowed;
    const std::string url = host.url("/p/a.png");
    EXPECT_EQ(app.load(web(url)).error(),
              quoted(url, "pictures from this computer or its local network are not published."));
    // The refusal comes before a request reaches the host, not after an answer was read.
    EXPECT_EQ(host.requests("/p/a.png"), 0);
    // The program's options keep it unless the services say otherwise.
    EXPECT_FALSE(picture_load_options(*app.state, app.cache).address_allowed("127.0.0.1"));
    EXPECT_TRUE(picture_load_options(*app.state, app.cache).address_allowed("93.184.216.34"));
}

TEST(PictureCache, KeepsTheTwelveNewestAndSharesTheirBytes) {
    PictureHost host;
    LoaderApp app;
    for (int i = 1; i <= 13; ++i) {
        host.serve(std::to_string(i), png() + std::string(static_cast<std::size_t>(i), ' '));
        ASSERT_TRUE(app.load(web(host.url("/p/" + std::to_string(i)))));
    }
    const std::vector<std::string> keys = app.cache.keys();
    ASSERT_EQ(keys.size(), 12u);
    // `keys` runs from oldest to newest: with 13 loaded, picture 1 has gone and 2 to 13 remain.
    EXPECT_EQ(keys.front(), "web:" + host.url("/p/2"));
    EXPECT_EQ(keys.back(), "web:" + host.url("/p/13"));

    auto first = app.load(web(host.url("/p/13")));
    auto again = app.load(web(host.url("/p/13")));
    EXPECT_EQ(host.requests("/p/13"), 1);
    EXPECT_EQ(first->bytes.get(), again->bytes.get());  // one copy, handed out twice
    ASSERT_TRUE(app.load(web(host.url("/p/1"))));
    // Picture 1 had been dropped, so it is requested a second time. Adding it pushes out 2, by
    // then the oldest, and leaves 3 to 13 followed by 1.
    EXPECT_EQ(host.requests("/p/1"), 2);
    EXPECT_EQ(app.cache.keys().front(), "web:" + host.url("/p/3"));
}

TEST(StoredPictures, LoadOnceUntilTheirSizeChanges) {
    LoaderApp app;
    const std::int64_t id = app.add_file("a.png", png(), "image/png");
    // A plus sign before the id is accepted in a key.
    auto source = parse_picture_key(*app.store, "file:+" + std::to_string(id));
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(source->size, static_cast<std::int64_t>(png().size()));
    auto loaded = app.load(*source);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded->bytes, png());
    EXPECT_EQ(loaded->stamp, source->created_at);
    EXPECT_EQ(app.calls_of("vfile_data"), 1);

    auto hit = app.load(*source);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->bytes.get(), loaded->bytes.get());
    EXPECT_EQ(app.calls_of("vfile_data"), 1);

    // The size takes part in the match with the cached entry: one byte more than before makes the
    // entry stale, and the data is read from the store a second time.
    publish::PictureSource grown = *source;
    grown.size += 1;
    ASSERT_TRUE(app.load(grown));
    EXPECT_EQ(app.calls_of("vfile_data"), 2);

    // The source is altered after parsing, as if the file had been deleted between choosing and
    // loading, so the failure comes from the load and not from the key.
    publish::PictureSource gone = *source;
    gone.id = 9999;
    EXPECT_EQ(app.load(gone).error(), "A picture you chose is missing its data.");
}

TEST(StoredPictures, KeysOfFilesThatAreNoPictures) {
    LoaderApp app;
    const std::int64_t pdf = app.add_file("a.pdf", "%PDF-1.4", "application/pdf");
    // The bytes are a real PNG, but the type is matched with its letter case, so IMAGE/PNG does
    // not count as a picture.
    const std::int64_t capitals = app.add_file("b.png", png(), "IMAGE/PNG");
    for (const std::string& key : {"file:" + std::to_string(pdf), "file:" + std::to_string(capitals),
                                   std::string("file:424242"), std::string("file:"), std::string("other")})
        EXPECT_EQ(parse_picture_key(*app.store, key).error(), "A picture you chose is no longer there.")
            << key;
    EXPECT_EQ(load_chosen_pictures(*app.state, {"web:ftp://x.org/a.png"}, app.options).error(),
              "A picture you chose is no longer there.");
}

TEST(StoredPictures, AHeicPictureLoadsAsJpeg) {
    LoaderApp app;
    const std::int64_t id = app.add_file("IMG_1.HEIC", make_heic(64, 48), "image/heic");
    auto loaded = load_chosen_pictures(*app.state, {"file:" + std::to_string(id)}, app.options);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->size(), 1u);
    // FF D8 FF is how a JPEG file starts, so the stored HEIC data was converted on the way.
    EXPECT_TRUE((*loaded)[0].bytes->starts_with("\xFF\xD8\xFF"));
    EXPECT_EQ(publish::picture_display_name((*loaded)[0].source), "IMG_1.jpg");

    const std::int64_t broken = app.add_file("broken.heic", "not a picture", "image/heic");
    auto refused = load_chosen_pictures(*app.state, {"file:" + std::to_string(broken)}, app.options);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("\u201cbroken.jpg\u201d: Could not read the HEIC file: "))
        << refused.error();
}

TEST(FolderPictures, OpenedWithoutFollowingLinks) {
    LoaderApp app;
    const std::filesystem::path trips = app.dir.path() / "trips";
    const std::filesystem::path outside = app.dir.path() / "outside";
    std::filesystem::create_directories(trips / "sub");
    std::filesystem::create_directories(outside);
    std::ofstream(trips / "a.png", std::ios::binary) << png();
    std::ofstream(trips / "sub" / "b.png", std::ios::binary) << png();
    std::ofstream(outside / "secret.png", std::ios::binary) << png();
    // This link stays inside the shared folder and is refused all the same; away.png below leads
    // out of it and gets a different answer.
    std::filesystem::create_symlink(trips / "a.png", trips / "link.png");
    std::filesystem::create_directory_symlink(trips / "sub", trips / "linked");
    std::filesystem::create_symlink(outside / "secret.png", trips / "away.png");
    // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a
    // loader that opened it the plain way would hang the test.
    ASSERT_EQ(::mkfifo((trips / "pipe.png").c_str(), 0600), 0);
    { std::ofstream big(trips / "big.png", std::ios::binary); }
    // One byte over the cap. Resizing sets the length without the test having to write that much
    // data.
    std::filesystem::resize_file(trips / "big.png", kMaxLoadedPicture + 1);
    // A fixed modification time gives the stamp check below an exact value.
    timeval times[2] = {{1690000000, 0}, {1690000000, 0}};
    ASSERT_EQ(::utimes((trips / "a.png").c_str(), times), 0);
    ASSERT_TRUE(app.sqlite->add_folder("Trips", trips.string()));

    // Added as Trips and asked for as trips: the folder's name is matched without regard to letter
    // case.
    auto loaded = app.load(folder_file("trips", "a.png"));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded->bytes, png());
    EXPECT_EQ(loaded->stamp, 1690000000);
    // A backslash in the path works as a separator, so this finds sub/b.png.
    auto nested = app.load(folder_file("Trips", "sub\\b.png"));
    ASSERT_TRUE(nested) << nested.error();

    const std::string not_carried = "it is not a picture a page can carry.";
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"link.png", quoted("Trips/link.png", not_carried)},
        {"linked/b.png", quoted("Trips/linked/b.png", not_carried)},
        {"sub", quoted("Trips/sub", not_carried)},
        {"pipe.png", quoted("Trips/pipe.png", not_carried)},
        {"big.png", quoted("Trips/big.png", not_carried)},
        {"none.png", quoted("Trips/none.png", "No such file or directory (os error 2).")},
        // The folder rules answer in their own words.
        {"away.png", "That path leads outside the shared folder."},
        {"sub/../a.png", "Paths must be relative to the folder, without `..`."},
    };
    for (const auto& [path, text] : refused)
        EXPECT_EQ(app.load(folder_file("Trips", path)).error(), text) << path;
    EXPECT_TRUE(
        app.load(folder_file("Elsewhere", "a.png")).error().starts_with("Unknown folder `Elsewhere`."));
    // Just a.png and sub/b.png, the two loads that succeeded.
    EXPECT_EQ(app.cache.keys().size(), 2u);
}

TEST(FolderPictures, AFolderSetUpAgainElsewhereIsReadAgain) {
    LoaderApp app;
    for (const char* place : {"one", "two"}) {
        std::filesystem::create_directories(app.dir.path() / place);
        // Both files have the same name and the same length, since "one" and "two" are three
        // letters each, so only the bytes tell them apart.
        std::ofstream(app.dir.path() / place / "a.png", std::ios::binary) << png() << place;
    }
    ASSERT_TRUE(app.sqlite->add_folder("Photos", (app.dir.path() / "one").string()));
    EXPECT_EQ(*app.load(folder_file("Photos", "a.png"))->bytes, png() + "one");
    ASSERT_TRUE(app.sqlite->remove_folder("Photos"));
    ASSERT_TRUE(app.sqlite->add_folder("Photos", (app.dir.path() / "two").string()));
    // Folder name and path are the same as in the first load, so a cache matched on those two and
    // the size would still answer with the bytes from `one`.
    EXPECT_EQ(*app.load(folder_file("Photos", "a.png"))->bytes, png() + "two");
}

}  // namespace
}  // namespace brelin::testing
