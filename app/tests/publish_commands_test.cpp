// Publishing through the real IPC entry: the publish dialog's status, publishing the app on screen, the
// site's name, taking a page down, the shared-data identity, the published pages and their apps; on a
// library file with a session at a loopback fake of the maker's server.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "app/account/site.hpp"
#include "app/account/web_app_client.hpp"
#include "app/pages/widget_pages.hpp"
#include "app/tests/counting_store.hpp"
#include "app/tests/picture_host.hpp"
#include "app/tests/server_app.hpp"
#include "app/tools/exec/fs.hpp"
#include "base/hash.hpp"
#include "base/sealed.hpp"
#include "core/appfile.hpp"
#include "core/http/client.hpp"
#include "core/picture.hpp"
#include "core/publishing/picture_metadata.hpp"
#include "core/publishing/shown.hpp"
#include "core/tests/fixtures/file_fixtures.hpp"
#include "core/tests/fixtures/picture_records.hpp"

namespace brelin::testing {
namespace {

using api::testing::Recorded;
using api::testing::Reply;

// Health reply of a server that has a shared-data relay. The relay address and arbiter key come
// back word for word in the gun_identity test, and their presence is what makes `gun` true in the
// publish status, so a change here must be carried into those expectations.
constexpr std::string_view kRelayHealth =
    R"({"name":"moxalt-server","version":"1.4.0","protocol":2,"gun_relay":"wss://relay.example/gun",)"
    R"("gun_arbiter":"arb-key"})";
// Default answer about the signed-in person's site: a handle, an address ending in a slash, no
// pages and no suggested name. PublishedPages replaces it with replies that do hold pages.
constexpr std::string_view kSite =
    R"({"handle":"ann","site":"https://pages.example/","pages":[],"handle_suggestion":null})";
// The element by which a page declares shared data; the status test reads its collection `answers`
// back. A page gets a shared space when it carries this block and the server also has a relay, and
// the tests take away one or the other to see the space refused.
constexpr std::string_view kSharedBlock =
    R"(<script type="application/json" id="brelin-shared">{"answers":{"write":"visitors"}}</script>)";

// The program on a library file whose library server is the fake (with or without a shared-data relay),
// with a memory credential store.
class PublishApp {
  public:
    // Builds the chain from the server inwards: health reply, client, store, state, dispatcher.
    // The health reply is set before the client connects, so the client meets the right server
    // whether it looks at connecting or later. Pass false for a server that names no relay.
    explicit PublishApp(bool relay = true) {
        if (relay) server.set_health(Reply::json(200, std::string(kRelayHealth)));
        client = api::connect_api_server(server.base_url(), server.issue_token()).value();
        sqlite = open_sqlite_store((dir.path() / "library.sqlite").string()).value();
        // The commands work through the counting wrapper, while the tests seed and inspect the
        // library through `sqlite` beneath it. Seeding therefore neither shows up in the wrapper's
        // counts nor meets the refusals a test switches on there.
        store = std::make_shared<CountingStore>(sqlite);
        state = std::make_unique<AppState>(std::string(kTestToken), Config{}, store, client);
        // The account id `u-1` has to agree with the id in `kMe` and with the one in `pair_entry`,
        // or the identity tests would look up another account's key pair.
        state->user.set(AuthUser{"u-1", "ada@example.com", "Ada", Role::User});
        state->services.credentials = credentials.store;
        CommandRegistry registry;
        register_all_commands(registry, state->services);
        // The executor runs the work it is given at once, on the calling thread, so no worker
        // thread of the dispatcher has to be waited for.
        dispatcher =
            Dispatcher::create(std::move(registry), [](std::function<void()> work) { work(); }).value();
        // Default replies that let a plain status or publish go through: a site with a handle, and
        // a server that keeps page files and already has all it is asked about. A test registers
        // the same method and path again to change an answer, so the later registration must win.
        server.on_signed_in("GET", "/v1/site/me", Reply::json(200, std::string(kSite)));
        server.on_signed_in("POST", "/v1/site/files/missing", Reply::json(200, R"({"missing":[]})"));
    }

    // Runs a command by name through the dispatcher with the test token, as the real entry does.
    // Without `args` the command receives an empty object rather than null.
    Answer call(const std::string& name, OrderedJson args = OrderedJson::object()) {
        return call_with_test_token(*dispatcher, state.get(), name, std::move(args));
    }

    // Stores an app and makes it the one on screen for a task, the state that publish_status,
    // publish_current_app, publish_preview and current_app_pages start from. Tests open task 1 and
    // ask for task 2 when they want a task with no app.
    std::int64_t open_app(const std::string& title, const std::string& page, std::uint64_t task = 1) {
        const std::int64_t id = sqlite->insert_app("make it", title, page, "p", "m", "en").value();
        auto entry = task_state(*state, task);
        // The conversation is reached through the held lock, so the lock has to be taken first.
        // Nothing else runs on this task during set-up, which is why a single try is enough and a
        // failure counts as an error.
        auto held = entry->task_lock.try_lock();
        EXPECT_TRUE(held);
        entry->conversation(*held).current_app = CurrentApp{id, title};
        return id;
    }

    // Stores bytes under the name and type given, without checking that they agree. Tests use this
    // to plant text, PDF, SVG and mislabelled files as well. The returned id is the number in a
    // `file:<id>` picture key.
    std::int64_t add_picture(const std::string& name, const std::string& bytes, const std::string& mime) {
        NewVFile file;
        file.name = name;
        file.mime = mime;
        return sqlite->vfile_add(file, bytes).value().record.id;
    }

    // Reads a library entry past the counting wrapper; an absent key gives an empty optional,
    // which the tests use to show that a link was not written or was removed.
    std::optional<std::string> meta(const std::string& key) { return sqlite->meta_get(key); }

    // Members are destroyed in reverse order: dispatcher, state, stores and client go first, then
    // the credentials, the directory and the server. Keep what is used above its users, so that
    // the library is let go before its directory and the client before its server.
    api::testing::FakeApiServer server;
    TempDir dir;
    ScopedCredentialStore credentials;
    std::shared_ptr<api::ApiClient> client;
    std::shared_ptr<SqliteStore> sqlite;
    std::shared_ptr<CountingStore> store;
    std::unique_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;
};

// A small red picture, made once and kept, so that each use in a test has the same bytes and hence
// the same hash after cleaning.
const std::string& png_a() {
    static const std::string bytes = make_picture(4, 4, {200, 10, 10}, ".png");
    return bytes;
}
// The green counterpart of `png_a`. The other colour gives it another content hash, so a test can
// have one picture missing on the server and the other present.
const std::string& png_b() {
    static const std::string bytes = make_picture(4, 4, {10, 200, 10}, ".png");
    return bytes;
}

// Collects the picture keys in the order of the answer, so a comparison checks the order of the
// list as well as its members.
std::vector<std::string> picture_keys(const OrderedJson& status) {
    std::vector<std::string> keys;
    for (const auto& p : status["pictures"]) keys.push_back(p["key"].get<std::string>());
    return keys;
}

TEST(PublishStatus, FindsThePicturesTheAppNamesAndShowed) {
    PublishApp app;
    const std::int64_t a = app.add_picture("a.png", png_a(), "image/png");
    const std::int64_t b = app.add_picture("b.png", png_b(), "image/png");
    // The added space makes these bytes differ from a.png, so the two stored files are not copies
    // of one another.
    const std::int64_t beach = app.add_picture("beach.png", png_a() + " ", "image/png");
    // The page names its pictures in different ways: picture a by a read call and again by an
    // id-like variable, b by a variable ending in Pic, and beach.png by its file name in an
    // address. Picture a is named twice but must be listed once.
    const std::string page = "<script>files.read(" + std::to_string(a) +
                             "); const photoId: " + std::to_string(a) + "; heroPic=" + std::to_string(b) +
                             "; img.src = '/beach.png';</script>";
    const std::int64_t id = app.open_app("My Quiz!", page);
    const std::filesystem::path trips = app.dir.path() / "trips";
    std::filesystem::create_directories(trips);
    std::ofstream(trips / "sea.png", std::ios::binary) << png_b();
    ASSERT_TRUE(app.sqlite->add_folder("Trips", trips.string()));
    // The record says which folder and web pictures the app showed while running. It is bound to
    // the page text by its content key, so it counts for exactly this page; the last part of the
    // test changes that key.
    publish::ShownRecord record{
        publish::content_key(page),
        {publish::ShownFolder{"Trips", "sea.png"}, publish::ShownWeb{"https://x.org/w.png"}}};
    app.sqlite->meta_set(publish::shown_key(id), publish::shown_record_text(record));

    Answer status = app.call("publish_status", {{"task", 1}});
    ASSERT_TRUE(status.ok()) << status.error();
    OrderedJson s = status.json();
    // The answer keeps its members in insertion order, so this pins the order of the fields as
    // well as their names. A new field in the status has to be added here in its place.
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"handle", "suggested", "handle_suggestion", "title", "pages", "site",
                                        "pictures", "choose", "left_out", "kept", "limit", "shared", "gun"}));
    EXPECT_EQ(s["handle"], "ann");
    // The suggested address comes from the title: "My Quiz!" is put in lower case, its space
    // becomes a hyphen and the exclamation mark is dropped.
    EXPECT_EQ(s["suggested"], "my-quiz");
    EXPECT_EQ(s["title"], "My Quiz!");
    const std::string folder_key = R"(folder:["Trips","sea.png"])";
    // Stored pictures come first, in the order a, b, beach, followed by the folder picture and
    // then the web picture from the record. The folder key holds a JSON array, which keeps folder
    // name and path apart.
    EXPECT_EQ(picture_keys(s), (std::vector<std::string>{
                                   "file:" + std::to_string(a), "file:" + std::to_string(b),
                                   "file:" + std::to_string(beach), folder_key, "web:https://x.org/w.png"}));
    // Compared as text to fix the member order. The size is that of the stored bytes, not of the
    // cleaned picture that would be uploaded.
    EXPECT_EQ(to_json_text(s["pictures"][0]), R"({"key":"file:)" + std::to_string(a) +
                                                  R"(","kind":"file","name":"a.png","size":)" +
                                                  std::to_string(png_a().size()) + R"(,"checked":true})");
    EXPECT_EQ(s["pictures"][3]["size"], png_b().size());
    EXPECT_EQ(s["pictures"][3]["name"], "Trips/sea.png");
    // The folder picture has its file size, but the web picture has null: the status names it
    // without giving a size.
    EXPECT_TRUE(s["pictures"][4]["size"].is_null());
    EXPECT_EQ(s["choose"], false);
    EXPECT_EQ(s["left_out"], 0);
    EXPECT_EQ(s["kept"], true);
    // 52,428,800 is 50 times 1024 times 1024 bytes, the limit for a server that keeps page files.
    // Without page files it drops to 5,242,880, a tenth of that.
    EXPECT_EQ(s["limit"], 52428800);
    EXPECT_TRUE(s["shared"].is_null());
    EXPECT_EQ(s["gun"], true);

    // A server without page files: the folder and web pictures are left out and counted.
    app.server.on_signed_in("POST", "/v1/site/files/missing", Reply::text(405, "text/plain", ""));
    s = app.call("publish_status", {{"task", 1}}).json();
    // The 405 on the question about missing files is what marks the server as one without page
    // files. Of the five pictures the three stored ones stay and the two others are counted in
    // `left_out`.
    EXPECT_EQ(s["kept"], false);
    EXPECT_EQ(s["limit"], 5242880);
    EXPECT_EQ(s["left_out"], 2);
    EXPECT_EQ(s["pictures"].size(), 3u);

    // A record made for another version of the page is ignored.
    app.server.on_signed_in("POST", "/v1/site/files/missing", Reply::json(200, R"({"missing":[]})"));
    // One added space gives another content key, so the record no longer belongs to the page on
    // screen.
    record.version = publish::content_key(page + " ");
    app.sqlite->meta_set(publish::shown_key(id), publish::shown_record_text(record));
    s = app.call("publish_status", {{"task", 1}}).json();
    EXPECT_EQ(s["pictures"].size(), 3u);
    // A record that is ignored is not the same as pictures left out: the server keeps files again,
    // so its two entries are neither listed nor counted.
    EXPECT_EQ(s["left_out"], 0);
}

TEST(PublishStatus, AnAppThatReadsFilesWithoutNamingThemOffersTheStockUnticked) {
    PublishApp app(false);
    app.add_picture("a.png", png_a(), "image/png");
    app.add_picture("notes.txt", "text", "text/plain");
    app.add_picture("b.png", png_b(), "image/png");
    // The page lists files but names none, so the program cannot tell which pictures it needs. The
    // title has no Latin letters to build an address from, which leads to the fallback `my-app`
    // below.
    app.open_app("日本語",
                 std::string("<script>files.list().then(show)</script>") + std::string(kSharedBlock));
    Answer status = app.call("publish_status", {{"task", 1}});
    ASSERT_TRUE(status.ok()) << status.error();
    OrderedJson s = status.json();
    EXPECT_EQ(s["suggested"], "my-app");
    EXPECT_EQ(s["choose"], true);
    // Three files are stored but two are offered, because notes.txt is not a picture. Both come
    // unticked, with `choose` set, so the person has to pick.
    ASSERT_EQ(s["pictures"].size(), 2u);
    EXPECT_EQ(s["pictures"][0]["checked"], false);
    // The page declares shared data, yet `gun` is false since this server was built without a
    // relay. The declaration itself is still reported.
    EXPECT_EQ(s["gun"], false);
    EXPECT_TRUE(s["shared"]["collections"].contains("answers"));

    EXPECT_EQ(error_of(app.call("publish_status", {{"task", 2}})), "Open or build an app first.");
    // Signed out of the library server: its guard answers before anything else.
    app.client->set_session_token("");
    EXPECT_EQ(error_of(app.call("publish_status", {{"task", 1}})), "signed_out");
}

TEST(PublishCurrentApp, UploadsWhatIsMissingAndRecordsThePage) {
    PublishApp app;
    const std::int64_t a = app.add_picture("a.png", png_a(), "image/png");
    const std::int64_t b = app.add_picture("b.png", png_b(), "image/png");
    const std::int64_t id = app.open_app("My Quiz!", "<p>quiz</p>" + std::string(kSharedBlock));
    // The server knows a picture by the SHA-256 of its cleaned bytes, so the expected names are
    // computed after stripping metadata. Hashing the stored bytes would give another name whenever
    // cleaning changes something.
    const std::string hash_a = sha256_hex(publish::strip_picture_metadata(png_a()).value());
    const std::string hash_b = sha256_hex(publish::strip_picture_metadata(png_b()).value());
    // The server says that it lacks picture b alone, so a must not be uploaded although both
    // belong to the page.
    app.server.on_signed_in("POST", "/v1/site/files/missing",
                            Reply::json(200, R"({"missing":[")" + hash_b + R"("]})"));
    app.server.on_signed_in("PUT", "/v1/site/files/" + hash_b, Reply::json(200, "{}"));
    app.server.on_signed_in(
        "PUT", "/v1/site/apps/My-Quiz",
        Reply::json(200,
                    R"({"slug":"My-Quiz","title":"My Quiz!","published_at":77,"url":"https://p/ann/My-Quiz",)"
                    R"("gun":{"owner":"OWN","uid":"x"}})"));
    // The slug ends in a space while the reply is registered for `My-Quiz`; the publish reaches it
    // because the slug is trimmed and its capitals are kept.
    const OrderedJson args = {{"task", 1},
                              {"slug", "My-Quiz "},
                              {"pictures", {"file:" + std::to_string(a), "file:" + std::to_string(b)}},
                              {"gunOwner", "OWN"}};
    Answer published = app.call("publish_current_app", args);
    ASSERT_TRUE(published.ok()) << published.error();
    // The identifier is made during the publish, so the test reads it back from the library and
    // puts it into the texts it expects.
    const std::string uid = app.meta("app-uid:" + std::to_string(id)).value();
    // The answer is the server's reply with two changes: `app` adds the app's own identifier, and
    // the `gun` object is reduced to true.
    EXPECT_EQ(
        to_json_text(published.json()),
        R"({"slug":"My-Quiz","title":"My Quiz!","published_at":77,"url":"https://p/ann/My-Quiz","app":")" +
            uid + R"(","gun":true})");
    auto calls = app.server.calls();
    // Three requests in a fixed order: ask which files are missing, send picture b, then put the
    // page. The page goes last, when the files it refers to are there.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].body, R"({"files":[")" + hash_a + R"(",")" + hash_b + R"("]})");
    EXPECT_EQ(calls[1].target, "/v1/site/files/" + hash_b);
    Json body = parse_json(calls[2].body).value();
    // The page lists both pictures, including the one that was not uploaded now; the list says
    // what the page uses, not what was sent.
    EXPECT_EQ(body["files"], Json::array({hash_a, hash_b}));
    // The identifier sent is the one kept in the library. The `x` in the server's reply plays no
    // part in it.
    EXPECT_EQ(to_json_text(body["shared"]), R"({"gun":{"owner":"OWN","uid":")" + uid + R"("}})");
    // The links run both ways. From page to app the key holds the slug in lower case, so `My-Quiz`
    // is found under `my-quiz`; from app to page the value keeps the slug as written. The third
    // entry joins owner and identifier with a slash.
    EXPECT_EQ(app.meta("published:my-quiz"), std::to_string(id));
    EXPECT_EQ(app.meta("published-app:" + std::to_string(id)), "My-Quiz");
    EXPECT_EQ(app.meta("published-gun:my-quiz"), "OWN/" + uid);

    // Again, with every picture on the server: nothing uploaded, the same identifier.
    app.server.on_signed_in("POST", "/v1/site/files/missing", Reply::json(200, R"({"missing":[]})"));
    const std::size_t before = app.server.calls().size();
    ASSERT_TRUE(app.call("publish_current_app", args).ok());
    // Two more requests, the question about missing files and the page itself. No upload stands
    // between them because the server now has both pictures.
    EXPECT_EQ(app.server.calls().size(), before + 2);
    EXPECT_EQ(app.meta("app-uid:" + std::to_string(id)), uid);

    // The name taken and a signed-out session: the server's text, nothing written.
    app.sqlite->meta_delete("published:my-quiz");
    app.server.on_signed_in("PUT", "/v1/site/apps/My-Quiz",
                            Reply::text(409, "text/plain", "That name is taken."));
    EXPECT_NE(error_of(app.call("publish_current_app", args)).find("That name is taken."), std::string::npos);
    EXPECT_FALSE(app.meta("published:my-quiz"));
    app.server.revoke(app.client->session_token());
    // The first call still reaches the server and carries the server's words after `signed_out:`.
    // The next one gives the bare `signed_out` of the guard, as a client without a session does.
    // Neither writes a link.
    EXPECT_TRUE(error_of(app.call("publish_current_app", args)).starts_with("signed_out:"));
    EXPECT_EQ(error_of(app.call("publish_current_app", args)), "signed_out");
    EXPECT_FALSE(app.meta("published:my-quiz"));
}

TEST(PublishCurrentApp, WithoutADeclarationOrRelayThereIsNoSpace) {
    // Each round lacks one of the two conditions for a shared space. With the relay the page has
    // no declaration; without the relay the page has one. Both must end in the same result.
    for (const bool relay : {true, false}) {
        PublishApp app(relay);
        const std::int64_t id =
            app.open_app("Plain", relay ? "<p>plain</p>" : "<p>x</p>" + std::string(kSharedBlock));
        app.server.on_signed_in("PUT", "/v1/site/apps/plain",
                                Reply::json(200, R"({"slug":"plain","title":"Plain","published_at":1})"));
        // A space left over from an earlier publish under the same slug. Publishing without a
        // space has to remove it, or the page would stay linked to data it no longer uses.
        app.sqlite->meta_set("published-gun:plain", "old/space");
        Answer published =
            app.call("publish_current_app", {{"task", 1}, {"slug", "plain"}, {"gunOwner", "OWN"}});
        ASSERT_TRUE(published.ok()) << published.error();
        EXPECT_EQ(published.json()["gun"], false);
        // The absence of a space is sent as an explicit null inside `shared`, not by leaving the
        // member out.
        EXPECT_EQ(to_json_text(parse_json(app.server.calls().back().body).value()["shared"]),
                  R"({"gun":null})");
        EXPECT_FALSE(app.meta("published-gun:plain"));
        EXPECT_EQ(app.meta("published:plain"), std::to_string(id));
    }
}

TEST(PublishCurrentApp, AServerWithoutFilesCarriesStoredPicturesInThePage) {
    PublishApp app;
    const std::int64_t a = app.add_picture("a.png", png_a(), "image/png");
    app.open_app("Inline", "<p>i</p>");
    // With 405 here the program falls back to carrying pictures inside the page, as the empty
    // `files` list and the `data` member in the HTML show below.
    app.server.on_signed_in("POST", "/v1/site/files/missing", Reply::text(405, "text/plain", ""));
    app.server.on_signed_in("PUT", "/v1/site/apps/inline",
                            Reply::json(200, R"({"slug":"inline","title":"Inline","published_at":1})"));
    // `files` stands in for missing `pictures`.
    Answer published = app.call("publish_current_app", {{"task", 1}, {"slug", "inline"}, {"files", {a}}});
    ASSERT_TRUE(published.ok()) << published.error();
    Json body = parse_json(app.server.calls().back().body).value();
    EXPECT_EQ(body["files"], Json::array());
    EXPECT_NE(body["html"].get<std::string>().find("\"data\""), std::string::npos);
    // `file:x` has no number after the colon. It gets the same sentence as a picture that has been
    // removed, and the publish fails instead of skipping it.
    EXPECT_EQ(error_of(app.call("publish_current_app",
                                {{"task", 1}, {"slug", "inline"}, {"pictures", {"file:x"}}})),
              "A picture you chose is no longer there.");
}

// ---- a photo with the place it was taken ----

std::string jpeg_segment(unsigned char marker, const std::string& payload) {
    // The length field counts its own two bytes but not the marker. The 13 characters of "taken at
    // home" give 15, written high byte first as 00 0F. Two bytes hold at most 65,535, so a payload
    // may have no more than 65,533 bytes.
    const auto length = static_cast<std::uint32_t>(payload.size() + 2);
    return std::string("\xFF") + char(marker) + char(length >> 8) + char(length) + payload;
}

// The GPS latitude 52° 22′ 12.34″ as the three big-endian rationals an Exif record holds.
const std::string kLatitude =
    std::string("\0\0\0\x34\0\0\0\x01\0\0\0\x16\0\0\0\x01\0\0\x04\xD2\0\0\0\x64", 24);

// An Exif record as a camera writes it: the first directory points to a GPS directory with the latitude.
std::string exif_with_gps() {
    using namespace std::string_literals;
    // A big-endian TIFF header of eight bytes whose last four give the offset of the first
    // directory, 8. The `s` suffix matters throughout: without it a string would end at its first
    // zero byte.
    std::string tiff = "MM\0\x2A\0\0\0\x08"s;
    // The directory takes 2 bytes for the count, 12 for its one entry and 4 for the next-directory
    // offset, 18 in all. Starting at 8 it ends at 26, the 0x1A written in the entry as the place
    // of the GPS directory.
    tiff += "\0\x01"s + "\x88\x25\0\x04\0\0\0\x01\0\0\0\x1A"s + "\0\0\0\0"s;  // GPSInfo at 26
    // Two entries: the hemisphere N, short enough to stand in the entry itself, and the latitude,
    // which is three rationals and so lies elsewhere. The directory takes 2 + 24 + 4 = 30 bytes,
    // so from 26 the next free offset is 56, or 0x38. Adding an entry moves these offsets.
    tiff += "\0\x02"s + "\0\x01\0\x02\0\0\0\x02N\0\0\0"s + "\0\x02\0\x05\0\0\0\x03\0\0\0\x38"s + "\0\0\0\0"s;
    tiff += kLatitude;  // at 56
    // The offsets above count from the TIFF header, not from the segment, so the six-byte Exif
    // prefix can be put in front without changing them.
    return jpeg_segment(0xE1, "Exif\0\0"s + tiff);
}

// A phone's photo: a comment, Exif with GPS, XMP with the place and a JFXX thumbnail before the picture,
// and behind its scan a second Exif record and a comment where the end marker should be.
std::string photo_with_place() {
    using namespace std::string_literals;
    // The width of 24 is checked again in `expect_no_metadata`, so the two must change together.
    const std::string jpeg = make_picture(24, 16, {30, 90, 200}, ".jpg", true);
    const std::string xmp =
        jpeg_segment(0xE1,
                     "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta><exif:GPSLatitude>52,22.2N</exif:GPSLatitude>"
                     "</x:xmpmeta>"s);
    const std::string before = jpeg_segment(0xFE, "taken at home") + exif_with_gps() + xmp +
                               jpeg_segment(0xE0, "JFXX\0\x10\xFF\xD8 uncropped thumbnail"s);
    // A second set of records for the place after the scan, where a cleaner that stops looking at
    // the first scan would miss them.
    const std::string after = exif_with_gps() + jpeg_segment(0xFE, "taken at home");
    // The first two bytes, the start marker, stay in front. The middle part leaves out those two
    // and the last two, the end marker, so 1,000 bytes would give 996. The finished photo
    // therefore has no end marker of its own, and the cleaned picture must still close with one.
    return jpeg.substr(0, 2) + before + jpeg.substr(2, jpeg.size() - 4) + after;
}

// The markers of a JPEG's segments up to its first scan and between its scans, read as a viewer reads them.
std::vector<int> jpeg_markers(const std::string& b) {
    std::vector<int> markers;
    // Starts behind the two-byte start marker, which has no length. The walk ends at the first
    // place where a segment should begin but no 0xFF stands, or where the data runs out.
    std::size_t pos = 2;
    while (pos + 2 <= b.size() && static_cast<std::uint8_t>(b[pos]) == 0xFF) {
        const int marker = static_cast<std::uint8_t>(b[pos + 1]);
        markers.push_back(marker);
        // The end marker 0xD9 has no length field, so the walk stops there. It also stops when
        // fewer than four bytes remain, since the length could not be read; the marker itself has
        // already been noted.
        if (marker == 0xD9 || pos + 4 > b.size()) break;
        // The length leaves out the marker's two bytes, so they are added. A segment at 2 with the
        // length 16 is followed by the next one at 20.
        pos += 2 + (static_cast<std::uint8_t>(b[pos + 2]) << 8 | static_cast<std::uint8_t>(b[pos + 3]));
        if (marker != 0xDA) continue;
        // After a scan header come coded bytes without a length, so the next marker has to be
        // searched for. 0xFF followed by 0 is a data byte and 0xFF followed by 0xD0 to 0xD7 is a
        // restart mark inside the scan; any other 0xFF pair ends the search.
        while (pos + 1 < b.size() &&
               !(static_cast<std::uint8_t>(b[pos]) == 0xFF && static_cast<std::uint8_t>(b[pos + 1]) != 0 &&
                 (static_cast<std::uint8_t>(b[pos + 1]) & 0xF8) != 0xD0))
            ++pos;
    }
    return markers;
}

// What left the computer holds the picture and nothing of where or by whom it was taken.
void expect_no_metadata(const std::string& sent) {
    // The picture must still decode, otherwise an empty or damaged body would pass all the
    // searches below. A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(decode_picture(sent).has_value());
    EXPECT_EQ(decode_picture(sent)->width(), 24);
    // The search covers all the bytes, so it finds a record behind the scan too. JFXX needs this
    // search because its segment type, 0xE0, is allowed in the marker check below.
    for (std::string_view gone : {"Exif", "xmpmeta", "GPSLatitude", "taken at home", "JFXX", "thumbnail"})
        EXPECT_EQ(sent.find(gone), std::string::npos) << gone;
    // The latitude is stored as binary numbers, which none of the words above would find.
    EXPECT_EQ(sent.find(kLatitude), std::string::npos);
    const std::vector<int> markers = jpeg_markers(sent);
    ASSERT_FALSE(markers.empty());
    // The planted photo lacks its end marker, so this also shows that the cleaned file was closed
    // properly.
    EXPECT_EQ(markers.back(), 0xD9);
    for (int marker : markers) {
        // Application segments 0xE1 to 0xEF must be gone, among them Exif and XMP. 0xE0 stays
        // allowed because an ordinary JFIF header uses it.
        EXPECT_FALSE(marker >= 0xE1 && marker <= 0xEF) << "an application record " << marker;
        EXPECT_NE(marker, 0xFE) << "a comment";
    }
}

// Cuts the JSON out of the element in which a page carries its pictures, from the end of the
// opening tag to the next closing tag. The opening tag has to match exactly, including the order
// of its attributes.
Json files_element(const std::string& html) {
    const std::string open = R"(<script type="application/json" id="brelin-files">)";
    const std::size_t start = html.find(open);
    EXPECT_NE(start, std::string::npos);
    const std::size_t from = start + open.size();
    return parse_json(html.substr(from, html.find("</script>", from) - from)).value();
}

TEST(PublishCurrentApp, APhotosPlaceNeverLeavesAsAnUploadOrInsideThePage) {
    const std::string photo = photo_with_place();
    // Shows that the place really is in the photo beforehand; without this the checks for its
    // absence could pass on a photo that never had it.
    ASSERT_NE(photo.find(kLatitude), std::string::npos);
    {  // a server that keeps page files: the picture goes up as its own body
        PublishApp app;
        const std::int64_t id = app.add_picture("beach.jpg", photo, "image/jpeg");
        app.open_app("Beach", "<p>beach</p>");
        // The upload address is derived from the cleaned bytes. An uncleaned body would have
        // another hash and fail the comparison of address and body below.
        const std::string hash = sha256_hex(publish::strip_picture_metadata(photo).value());
        app.server.on_signed_in("POST", "/v1/site/files/missing",
                                Reply::json(200, R"({"missing":[")" + hash + R"("]})"));
        app.server.on_signed_in("PUT", "/v1/site/files/" + hash, Reply::json(200, "{}"));
        app.server.on_signed_in("PUT", "/v1/site/apps/beach",
                                Reply::json(200, R"({"slug":"beach","title":"Beach","published_at":1})"));
        Answer published =
            app.call("publish_current_app",
                     {{"task", 1}, {"slug", "beach"}, {"pictures", {"file:" + std::to_string(id)}}});
        ASSERT_TRUE(published.ok()) << published.error();
        std::size_t uploads = 0;
        for (const Recorded& call : app.server.calls()) {
            if (call.method != "PUT" || !call.path.starts_with("/v1/site/files/")) continue;
            ++uploads;
            // Hashes what was actually received, so the name in the address is shown to belong to
            // the body, not merely to match the expected name.
            EXPECT_EQ(call.path, "/v1/site/files/" + sha256_hex(call.body));
            expect_no_metadata(call.body);
        }
        // Without this count the loop above would also pass when nothing had been uploaded at all.
        EXPECT_EQ(uploads, 1u);
        // The last request is the page itself, which must not carry the Exif record either.
        EXPECT_EQ(app.server.calls().back().body.find("Exif"), std::string::npos);
    }
    {  // a server without page files: the picture travels inside the page, in Base64
        PublishApp app;
        const std::int64_t id = app.add_picture("beach.jpg", photo, "image/jpeg");
        app.open_app("Beach", "<p>beach</p>");
        app.server.on_signed_in("POST", "/v1/site/files/missing", Reply::text(405, "text/plain", ""));
        app.server.on_signed_in("PUT", "/v1/site/apps/beach",
                                Reply::json(200, R"({"slug":"beach","title":"Beach","published_at":1})"));
        Answer published =
            app.call("publish_current_app",
                     {{"task", 1}, {"slug", "beach"}, {"pictures", {"file:" + std::to_string(id)}}});
        ASSERT_TRUE(published.ok()) << published.error();
        const Json body = parse_json(app.server.calls().back().body).value();
        const Json element = files_element(body["html"].get<std::string>());
        ASSERT_EQ(element["files"].size(), 1u);
        // The Base64 text has to be decoded before the check, since the words searched for would
        // not be visible in its encoded form.
        const auto sent = base64_decode(element["files"][0]["data"].get<std::string>());
        ASSERT_TRUE(sent.has_value());
        expect_no_metadata(*sent);
    }
}

// Everything exiftool reads in a file, unknown tags and duplicates too: "Group:Tag" to its value as text.
std::map<std::string, std::string> exiftool_reads(const std::filesystem::path& file) {
    std::map<std::string, std::string> tags;
    // The options ask for JSON, duplicate and unknown tags, and the group in front of each tag
    // name. Error output is joined to the normal output, so a failure message shows what the tool
    // said, for example that it is not installed.
    FILE* pipe = popen(("exiftool -j -a -u -G1 -s '" + file.string() + "' 2>&1").c_str(), "r");
    // If the command cannot be started the map is empty and no failure is recorded here. The
    // caller notices because it expects `Composite:ImageSize` to be present.
    if (!pipe) return tags;
    std::string out;
    char buffer[4096];
    // Reads until nothing is left before closing, because closing waits for the tool to end and
    // gives its exit status.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int rc = pclose(pipe);
    auto parsed = parse_json(out);
    EXPECT_EQ(rc, 0) << out;
    // The tool answers with an array of one object per file, so for a single file the first
    // element holds all the tags. Anything else is reported as a failure and gives an empty map.
    if (!parsed || !parsed->is_array() || parsed->empty()) {
        ADD_FAILURE() << "exiftool (libimage-exiftool-perl, scripts/deps.sh --tests) read nothing: " << out;
        return tags;
    }
    // Text is taken as it is, without quotation marks; numbers and other values are written out,
    // so 24 becomes "24". The caller can then search each value as plain text.
    for (const auto& [key, value] : (*parsed)[0].items())
        tags[key] = value.is_string() ? value.get<std::string>() : value.dump();
    return tags;
}

// What a published picture may still say: how large it is and how its colours look, nothing more.
bool size_or_colour(const std::string& tag) {
    // A list of what is allowed rather than of what is forbidden, so a tag nobody thought of fails
    // the test. A tag added here is accepted by name alone; the fields that could name a device or
    // a date are checked for their values by the caller.
    static const std::set<std::string> kAllowed = {"SourceFile",
                                                   "Composite:ImageSize",
                                                   "Composite:Megapixels",
                                                   "PNG:ImageWidth",
                                                   "PNG:ImageHeight",
                                                   "PNG:BitDepth",
                                                   "PNG:ColorType",
                                                   "PNG:Compression",
                                                   "PNG:Filter",
                                                   "PNG:Interlace",
                                                   "PNG:ProfileName",
                                                   "PNG:SRGBRendering",
                                                   "PNG:Gamma",
                                                   "PNG-pHYs:PixelsPerUnitX",
                                                   "PNG-pHYs:PixelsPerUnitY",
                                                   "PNG-pHYs:PixelUnits",
                                                   "File:FileType",
                                                   "File:FileTypeExtension",
                                                   "File:MIMEType",
                                                   "File:ImageWidth",
                                                   "File:ImageHeight",
                                                   "File:EncodingProcess",
                                                   "File:BitsPerSample",
                                                   "File:ColorComponents",
                                                   "File:YCbCrSubSampling",
                                                   "ExifTool:ExifToolVersion",
                                                   "JFIF:JFIFVersion",
                                                   "JFIF:ResolutionUnit",
                                                   "JFIF:XResolution",
                                                   "JFIF:YResolution",
                                                   "Adobe:DCTEncodeVersion",
                                                   "Adobe:APP14Flags0",
                                                   "Adobe:APP14Flags1",
                                                   "Adobe:ColorTransform",
                                                   "GIF:GIFVersion",
                                                   "GIF:ImageWidth",
                                                   "GIF:ImageHeight",
                                                   "GIF:HasColorMap",
                                                   "GIF:ColorResolutionDepth",
                                                   "GIF:BitsPerPixel",
                                                   "GIF:BackgroundColor",
                                                   "GIF:AnimationIterations",
                                                   "GIF:FrameCount",
                                                   "GIF:Duration",
                                                   "GIF:TransparentColor",
                                                   "RIFF:VP8Version",
                                                   "RIFF:ImageWidth",
                                                   "RIFF:ImageHeight",
                                                   "RIFF:HorizontalScale",
                                                   "RIFF:VerticalScale",
                                                   "RIFF:WebP_Flags",
                                                   "RIFF:AnimationLoopCount",
                                                   "RIFF:BackgroundColor",
                                                   "RIFF:Duration",
                                                   "RIFF:FrameCount",
                                                   "RIFF:ImageXOffset",
                                                   "RIFF:ImageYOffset",
                                                   "RIFF:FrameDuration",
                                                   "RIFF:Blend",
                                                   "RIFF:Dispose",
                                                   "ICC-header:ProfileCMMType",
                                                   "ICC-header:ProfileVersion",
                                                   "ICC-header:ProfileClass",
                                                   "ICC-header:ColorSpaceData",
                                                   "ICC-header:ProfileConnectionSpace",
                                                   "ICC-header:ProfileDateTime",
                                                   "ICC-header:ProfileFileSignature",
                                                   "ICC-header:PrimaryPlatform",
                                                   "ICC-header:CMMFlags",
                                                   "ICC-header:DeviceManufacturer",
                                                   "ICC-header:DeviceModel",
                                                   "ICC-header:DeviceAttributes",
                                                   "ICC-header:RenderingIntent",
                                                   "ICC-header:ConnectionSpaceIlluminant",
                                                   "ICC-header:ProfileCreator",
                                                   "ICC-header:ProfileID",
                                                   "ICC_Profile:MediaWhitePoint",
                                                   "ICC_Profile:RedMatrixColumn",
                                                   "ICC_Profile:GreenMatrixColumn",
                                                   "ICC_Profile:BlueMatrixColumn",
                                                   "ICC_Profile:RedTRC",
                                                   "ICC_Profile:GreenTRC",
                                                   "ICC_Profile:BlueTRC",
                                                   "ICC_Profile:ChromaticAdaptation",
                                                   "ICC_Profile:MediaBlackPoint"};
    return kAllowed.contains(tag) || tag.starts_with("System:");  // the file as stored here
}

// Pictures carrying the device in their colour profile, Exif inside an animation frame, GIF plain text and
// unknown extensions, APP14 and reserved segments: published through the command, each upload read back by
// exiftool says nothing but its size and colours.
TEST(PublishCurrentApp, APublishedPictureSaysNothingButItsSizeAndColours) {
    PublishApp app;
    // One picture for each way of hiding something, across PNG, JPEG, GIF and WebP. Name and type
    // belong to the stored file, and the order here is the order of the keys in the publish.
    const std::tuple<const char*, const char*, std::string> pictures[] = {
        {"profile.png", "image/png", testing::png_with_device_profile()},
        {"records.jpg", "image/jpeg", testing::jpeg_with_device_records()},
        {"extensions.gif", "image/gif", testing::gif_with_extensions()},
        {"frame.webp", "image/webp", testing::webp_with_nested_records()},
        {"place.jpg", "image/jpeg", photo_with_place()},
    };
    OrderedJson keys = OrderedJson::array();
    std::vector<std::string> hashes;
    // Stores each picture, notes its key and prepares the server for the cleaned bytes under their
    // hash. The bytes sent must match this hash, or the upload meets no prepared reply.
    for (const auto& [name, mime, bytes] : pictures) {
        keys.push_back("file:" + std::to_string(app.add_picture(name, bytes, mime)));
        hashes.push_back(sha256_hex(publish::strip_picture_metadata(bytes).value()));
        app.server.on_signed_in("PUT", "/v1/site/files/" + hashes.back(), Reply::json(200, "{}"));
    }
    // Registered after the loop because the answer needs all the hashes. Naming the five as
    // missing forces an upload of each, so each can be read back.
    app.server.on_signed_in("POST", "/v1/site/files/missing",
                            Reply::json(200, nlohmann::json{{"missing", hashes}}.dump()));
    app.server.on_signed_in("PUT", "/v1/site/apps/album",
                            Reply::json(200, R"({"slug":"album","title":"Album","published_at":1})"));
    app.open_app("Album", "<p>album</p>");
    Answer published = app.call("publish_current_app", {{"task", 1}, {"slug", "album"}, {"pictures", keys}});
    ASSERT_TRUE(published.ok()) << published.error();

    std::size_t uploads = 0;
    for (const Recorded& call : app.server.calls()) {
        if (call.method != "PUT" || !call.path.starts_with("/v1/site/files/")) continue;
        SCOPED_TRACE(call.path);
        ++uploads;
        ASSERT_TRUE(decode_picture(call.body).has_value());
        // Numbered names keep the uploads apart in the temporary directory and give away nothing
        // about the picture's type.
        const std::filesystem::path file = app.dir.path() / ("upload-" + std::to_string(uploads));
        std::ofstream(file, std::ios::binary) << call.body;
        const auto tags = exiftool_reads(file);
        // Proof that the tool recognised a picture. An empty or nearly empty set of tags would
        // otherwise pass the loop below without a finding.
        EXPECT_TRUE(tags.contains("Composite:ImageSize"));
        for (const auto& [tag, value] : tags) {
            EXPECT_TRUE(size_or_colour(tag)) << tag << " = " << value;
            // These three tags tell where the test put the file, not what the picture says, so
            // their values are not searched for planted texts.
            if (tag == "SourceFile" || tag == "System:Directory" || tag == "System:FileName") continue;
            for (std::string_view planted : testing::kPlantedTexts)
                EXPECT_EQ(value.find(planted), std::string::npos) << tag << " = " << value;
        }
        // The colour profile may stay, so these tags are allowed by name, but their values must be
        // blank. A profile that is missing altogether is accepted too.
        for (const char* blank :
             {"ICC-header:DeviceManufacturer", "ICC-header:DeviceModel", "ICC-header:ProfileCreator"}) {
            if (tags.contains(blank)) {
                EXPECT_EQ(tags.at(blank), "") << blank;
            }
        }
        if (tags.contains("ICC-header:ProfileDateTime")) {
            // The date field has a fixed place in the profile header, so it cannot be left out; it
            // has to be all zeros instead.
            EXPECT_EQ(tags.at("ICC-header:ProfileDateTime"), "0000:00:00 00:00:00");
        }
    }
    // All five pictures must have gone up. Fewer uploads would mean that some were not examined in
    // the loop above.
    EXPECT_EQ(uploads, std::size(pictures));
}

// The fixture's program with the HTTP client, a shared folder "Trips" holding sea.png and a picture host on
// the loopback, which the loader's address policy lets through for these tests.
struct PictureSources {
    // Fills the two sources outside the library, a shared folder and a web host, with the same
    // green picture, so tests can see that equal pictures from different places share one hash.
    explicit PictureSources(PublishApp& app) {
        app.state->http = http::Client::open({.user_agent = "Brelin-test"}).value();
        // Accepts any address, because the picture host runs on the loopback. It is set on this
        // test program's services alone.
        app.state->services.picture_address_allowed = [](std::string_view) { return true; };
        const std::filesystem::path trips = app.dir.path() / "trips";
        std::filesystem::create_directories(trips);
        std::ofstream(trips / "sea.png", std::ios::binary) << png_b();
        EXPECT_TRUE(app.sqlite->add_folder("Trips", trips.string()));
        host.serve("w.png", png_b());
    }
    // Built on demand from the host's own address, so no test has to know where the host listens.
    std::string web_key() const { return "web:" + host.url("/p/w.png"); }
    PictureHost host;
    // The folder's shared name and the path inside it, written as a JSON array. It must agree with
    // the folder and the file set up in the constructor.
    const std::string folder_key = R"(folder:["Trips","sea.png"])";
};

// Lists member names in their insertion order, so comparing the result also fixes the order in
// which an answer's fields are written.
std::vector<std::string> keys_of(const OrderedJson& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The `data` text expected for a picture in a page: metadata is stripped first and the result
// encoded in Base64. Bytes that cannot be cleaned make `value()` fail, so pass real pictures.
std::string cleaned_data(const std::string& bytes) {
    return base64_text(publish::strip_picture_metadata(bytes).value());
}

TEST(PublishCurrentApp, PicturesFromFoldersAndTheWebGoUpWithThePage) {
    PublishApp app;
    PictureSources sources(app);
    app.open_app("Trip", "<p>trip</p>");
    const std::string hash = sha256_hex(publish::strip_picture_metadata(png_b()).value());
    app.server.on_signed_in("POST", "/v1/site/files/missing",
                            Reply::json(200, R"({"missing":[")" + hash + R"("]})"));
    app.server.on_signed_in("PUT", "/v1/site/files/" + hash, Reply::json(200, "{}"));
    app.server.on_signed_in("PUT", "/v1/site/apps/trip",
                            Reply::json(200, R"({"slug":"trip","title":"Trip","published_at":1})"));
    Answer published =
        app.call("publish_current_app",
                 {{"task", 1}, {"slug", "trip"}, {"pictures", {sources.folder_key, sources.web_key()}}});
    ASSERT_TRUE(published.ok()) << published.error();
    auto calls = app.server.calls();
    // Counted from the end: the question about missing files, one upload, then the page. The hash
    // appears once in the question although two keys lead to it.
    EXPECT_EQ(calls[calls.size() - 3].body, R"({"files":[")" + hash + R"("]})");
    Json body = parse_json(calls.back().body).value();
    EXPECT_EQ(body["files"], Json::array({hash}));
    const std::string html = body["html"].get<std::string>();
    // The page still gets a separate entry for each source, so the app can find the picture by its
    // folder path and by its web address even though the file is shared.
    EXPECT_NE(html.find(R"("folders":[{"folder":"Trips")"), std::string::npos) << html;
    EXPECT_NE(html.find(R"("fetched":[{"mime":"image/png")"), std::string::npos) << html;
}

TEST(PublishPreview, NoPicturesGiveAnIdAndThreeEmptyLists) {
    PublishApp app;
    const std::string page = "<p>quiz</p>";
    // The stored app begins with a header made from its title and prompt. Comparing the registered
    // page with the bare text below shows that the header is taken off.
    app.open_app("Quiz", app_file_text(Meta{"Quiz", "make it", ""}, page));
    Answer preview = app.call("publish_preview", {{"task", 1}});
    ASSERT_TRUE(preview.ok()) << preview.error();
    OrderedJson answer = preview.json();
    // The three lists are present even when they are empty, so the preview can read them without
    // checking for absence.
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"id", "files", "folders", "fetched"}));
    for (const char* list : {"files", "folders", "fetched"}) EXPECT_EQ(answer[list], OrderedJson::array());
    // The page is registered without its app-file header, for the preview frame only.
    const std::string id = answer["id"].get<std::string>();
    EXPECT_EQ(app.state->widget_pages.find_widget_page(id), page);
    // The page is served when host and path both carry its id, the host as a subdomain of
    // localhost.
    EXPECT_EQ(serve_widget_request(app.state.get(), id + ".localhost", "/" + id).status, 200);
    // A preview without pictures works locally and sends the library server no request.
    EXPECT_TRUE(app.server.calls().empty());

    // A second preview retires the first one's page.
    Answer second = app.call("publish_preview", {{"task", 1}, {"kept", true}});
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_NE(second.json()["id"], answer["id"]);
    // The first address now answers 404 while the second answers 200, so repeated previews do not
    // leave old pages reachable.
    EXPECT_EQ(serve_widget_request(app.state.get(), id + ".localhost", "/" + id).status, 404);
    const std::string second_id = second.json()["id"].get<std::string>();
    EXPECT_EQ(serve_widget_request(app.state.get(), second_id + ".localhost", "/" + second_id).status, 200);

    EXPECT_EQ(error_of(app.call("publish_preview", {{"task", 2}})), "Open or build an app first.");
}

TEST(PublishPreview, KeptListsEveryKindWithItsCleanedData) {
    PublishApp app;
    PictureSources sources(app);
    const std::int64_t a = app.add_picture("a.png", png_a(), "image/png");
    // A second stored file with the same bytes as a.png but another name. It must keep its own
    // entry even though the cleaned picture is the same.
    const std::int64_t copy = app.add_picture("copy.png", png_a(), "image/png");
    app.open_app("Trip", "<p>trip</p>");
    const OrderedJson pictures = {"file:" + std::to_string(a), sources.folder_key, sources.web_key(),
                                  "file:" + std::to_string(copy)};

    // Without `kept` the site carries stored pictures only: the folder picture is refused by name.
    EXPECT_EQ(error_of(app.call("publish_preview", {{"task", 1}, {"pictures", pictures}})),
              "\u201cTrips/sea.png\u201d: this server cannot carry pictures from shared folders or the web. "
              "Untick it.");

    Answer preview = app.call("publish_preview", {{"task", 1}, {"pictures", pictures}, {"kept", true}});
    ASSERT_TRUE(preview.ok()) << preview.error();
    OrderedJson answer = preview.json();
    const std::string hash_a = sha256_hex(publish::strip_picture_metadata(png_a()).value());
    const std::string hash_b = sha256_hex(publish::strip_picture_metadata(png_b()).value());
    ASSERT_EQ(answer["files"].size(), 2u);
    const OrderedJson& file = answer["files"][0];
    EXPECT_EQ(keys_of(file),
              (std::vector<std::string>{"id", "name", "mime", "size", "created_at", "sha256", "data"}));
    EXPECT_EQ(file["id"], a);
    EXPECT_EQ(file["name"], "a.png");
    EXPECT_EQ(file["mime"], "image/png");
    EXPECT_EQ(file["sha256"], hash_a);
    EXPECT_EQ(file["data"], cleaned_data(png_a()));
    // Two keys with one cleaned picture carry the same bytes.
    EXPECT_EQ(answer["files"][1]["id"], copy);
    EXPECT_EQ(answer["files"][1]["data"], file["data"]);

    ASSERT_EQ(answer["folders"].size(), 1u);
    const OrderedJson& folder = answer["folders"][0];
    EXPECT_EQ(keys_of(folder),
              (std::vector<std::string>{"folder", "path", "mime", "size", "modified", "sha256", "data"}));
    EXPECT_EQ(folder["folder"], "Trips");
    EXPECT_EQ(folder["path"], "sea.png");
    EXPECT_EQ(folder["sha256"], hash_b);
    EXPECT_EQ(folder["data"], cleaned_data(png_b()));
    EXPECT_GT(folder["modified"].get<std::int64_t>(), 0);

    ASSERT_EQ(answer["fetched"].size(), 1u);
    const OrderedJson& fetched = answer["fetched"][0];
    EXPECT_EQ(keys_of(fetched), (std::vector<std::string>{"url", "mime", "size", "sha256", "data"}));
    EXPECT_EQ(fetched["url"], sources.host.url("/p/w.png"));
    // The folder and web pictures start from the same bytes, so their cleaned data must agree
    // although they were loaded by different routes.
    EXPECT_EQ(fetched["data"], folder["data"]);
    EXPECT_TRUE(app.server.calls().empty());  // a preview publishes nothing
}

TEST(PublishPreview, StoredPicturesTravelInsideThePage) {
    PublishApp app;
    const std::int64_t a = app.add_picture("a.png", png_a(), "image/png");
    // HEIC is not a format a published page carries, so this file has to be converted; its new
    // name and type are checked below.
    const std::int64_t heic = app.add_picture("IMG_7.HEIC", make_heic(64, 48), "image/heic");
    app.open_app("Photos", "<p>photos</p>");
    // No `kept` here, so the pictures are prepared for a server that has no page files and their
    // entries have no hash.
    Answer preview = app.call("publish_preview", {{"task", 1}, {"files", {a, heic}}});
    ASSERT_TRUE(preview.ok()) << preview.error();
    OrderedJson files = preview.json()["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(keys_of(files[0]),
              (std::vector<std::string>{"id", "name", "mime", "size", "created_at", "data"}));
    EXPECT_EQ(files[0]["data"], cleaned_data(png_a()));
    EXPECT_EQ(files[1]["id"], heic);
    // Converting changes the extension along with the type, from HEIC to jpg, but keeps the stored
    // id, so a page that reads the picture by id still finds it.
    EXPECT_EQ(files[1]["name"], "IMG_7.jpg");
    EXPECT_EQ(files[1]["mime"], "image/jpeg");
    // The three bytes give the bits 111111 111101 100011 111111, which are 63, 61, 35 and 63,
    // written in Base64 as `/9j/`.
    EXPECT_TRUE(files[1]["data"].get<std::string>().starts_with("/9j/"));  // FF D8 FF

    // With `pictures` given, `files` is not read.
    Answer chosen =
        app.call("publish_preview", {{"task", 1}, {"files", {a, heic}}, {"pictures", OrderedJson::array()}});
    ASSERT_TRUE(chosen.ok()) << chosen.error();
    EXPECT_EQ(chosen.json()["files"], OrderedJson::array());
    // A number followed by a letter is not read as 7; the whole key is refused.
    EXPECT_EQ(error_of(app.call("publish_preview", {{"task", 1}, {"pictures", {"file:7a"}}})),
              "A picture you chose is no longer there.");
}

// An SVG drawing reaches publishing by every road a picture takes; each answers the same sentence, naming it.
TEST(PublishPictures, AnSvgDrawingIsRefusedWithItsOwnSentence) {
    PublishApp app;
    PictureSources sources(app);
    const std::string svg =
        "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"><rect/></svg>";
    // The drawing is put into the shared folder and on the web host as well, beside the picture
    // `PictureSources` placed there.
    std::ofstream(app.dir.path() / "trips" / "map.svg", std::ios::binary) << svg;
    sources.host.serve("logo.svg", svg);
    // Three ways in which a stored drawing is recognised: by its type, by its extension in
    // capitals under a general type, and by a type with a parameter when the name has no
    // extension.
    const std::int64_t stored = app.add_picture("logo.svg", svg, "image/svg+xml");
    const std::int64_t named = app.add_picture("plan.SVG", svg, "application/octet-stream");
    const std::int64_t typed = app.add_picture("plan", svg, "image/svg+xml; charset=utf-8");
    app.open_app("Map", "<p>map</p>");
    app.server.on_signed_in("POST", "/v1/site/files/missing", Reply::json(200, R"({"missing":[]})"));
    // Builds the expected sentence around the name shown to the person. The rows below use the
    // file name for stored files, folder and path joined by a slash for folder files, and the full
    // address for web pictures.
    const auto sentence = [](const std::string& name) {
        return "\u201c" + name +
               "\u201d: it is an SVG drawing, and a published page carries only PNG, JPEG, GIF and WebP "
               "pictures.";
    };
    const std::string web = sources.host.url("/p/logo.svg");
    const std::pair<std::string, std::string> rows[] = {
        {"file:" + std::to_string(stored), sentence("logo.svg")},
        {"file:" + std::to_string(named), sentence("plan.SVG")},
        {"file:" + std::to_string(typed), sentence("plan")},
        {R"(folder:["Trips","map.svg"])", sentence("Trips/map.svg")},
        {"web:" + web, sentence(web)},
    };
    // Each key goes through publishing, the page preview and the preview of a single picture. The
    // same text is expected from all three, so the rule cannot hold in one command and differ in
    // another.
    for (const auto& [key, message] : rows) {
        SCOPED_TRACE(key);
        EXPECT_EQ(
            error_of(app.call("publish_current_app", {{"task", 1}, {"slug", "map"}, {"pictures", {key}}})),
            message);
        EXPECT_EQ(error_of(app.call("publish_preview", {{"task", 1}, {"pictures", {key}}, {"kept", true}})),
                  message);
        EXPECT_EQ(error_of(app.call("publish_picture_preview", {{"key", key}})), message);
    }
    // A stored file that is neither picture nor drawing is still no picture there.
    const std::int64_t pdf = app.add_picture("a.pdf", "%PDF-1.4", "application/pdf");
    EXPECT_EQ(error_of(app.call("publish_picture_preview", {{"key", "file:" + std::to_string(pdf)}})),
              "A picture you chose is no longer there.");
}

TEST(PublishPicturePreview, TheLoadedPictureAsADataAddress) {
    PublishApp app;
    const std::int64_t heic = app.add_picture("IMG_7.HEIC", make_heic(64, 48), "image/heic");
    const std::int64_t a = app.add_picture("a.png", png_a(), "image/png");
    // Three bytes that begin like a JPEG and four million more, 4,000,003 in all. The refusal has
    // to be about size, although the rest is not a real picture.
    const std::int64_t large =
        app.add_picture("large.jpg", "\xFF\xD8\xFF" + std::string(4'000'000, '\x10'), "image/jpeg");
    // A bitmap's first letters under a PNG name and type. The refusal shows that the content
    // decides, not the name or type stored with it.
    const std::string bmp = "BM" + std::string(60, '\0');
    const std::int64_t bitmap = app.add_picture("drawing.png", bmp, "image/png");

    Answer shown = app.call("publish_picture_preview", {{"key", "file:" + std::to_string(heic)}});
    ASSERT_TRUE(shown.ok()) << shown.error();
    // The HEIC file is shown as JPEG here too, so the person sees the converted picture.
    EXPECT_TRUE(shown.json().get<std::string>().starts_with("data:image/jpeg;base64,/9j/"));
    // The bytes as loaded: the host page alone sees them, uncleaned.
    EXPECT_EQ(app.call("publish_picture_preview", {{"key", "file:" + std::to_string(a)}}).json(),
              "data:image/png;base64," + base64_text(png_a()));
    EXPECT_EQ(error_of(app.call("publish_picture_preview", {{"key", "file:" + std::to_string(large)}})),
              "The picture is too large to publish.");
    EXPECT_EQ(error_of(app.call("publish_picture_preview", {{"key", "file:" + std::to_string(bitmap)}})),
              "It is not a PNG, JPEG, GIF or WebP picture.");
    // A folder key needs both a folder and a path; with one element it is treated as a picture
    // that is gone.
    EXPECT_EQ(error_of(app.call("publish_picture_preview", {{"key", "folder:[\"Trips\"]"}})),
              "A picture you chose is no longer there.");
    // A key of the wrong type is refused while the arguments are read. Position 0 means that the
    // message begins with this text.
    EXPECT_EQ(error_of(app.call("publish_picture_preview", {{"key", 5}})).find("invalid args `key`"), 0u);
}

TEST(AppSharedUid, OneIdentifierPerAppEvenAtOnce) {
    TempDir dir;
    auto sqlite = open_sqlite_store((dir.path() / "library.sqlite").string()).value();
    const std::string first = app_shared_uid(*sqlite, 7).value();
    // 36 characters is the length of a UUID written with hyphens: 32 hexadecimal digits and 4
    // hyphens.
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(app_shared_uid(*sqlite, 7).value(), first);
    EXPECT_EQ(sqlite->meta_get("app-uid:7"), first);

    // Sized before the threads start, so each one writes to its own element and the vector is not
    // moved under them.
    std::vector<std::string> made(16);
    {
        // The threads join when this block ends, so the results are complete before they are
        // compared.
        std::vector<std::jthread> callers;
        for (std::size_t i = 0; i < made.size(); ++i)
            callers.emplace_back(
                [&made, &sqlite, i] { made[i] = app_shared_uid(*sqlite, 8).value_or("failed"); });
    }
    for (const std::string& uid : made) EXPECT_EQ(uid, made[0]);
    EXPECT_NE(made[0], first);
    // Compares with the stored value as well. If all the calls had failed, their equal "failed"
    // texts would pass the loop above but not this line.
    EXPECT_EQ(sqlite->meta_get("app-uid:8"), made[0]);

    // A read that fails is not taken for a missing identifier: nothing is made or written.
    CountingStore failing(sqlite);
    failing.refuse_meta_get_checked = true;
    EXPECT_EQ(app_shared_uid(failing, 9).error(), "database is locked");
    // The read is the sole call on the store. If the error were taken for an absent entry, a new
    // identifier could replace the one the app already has, and its shared data would no longer be
    // found under it.
    EXPECT_EQ(failing.calls(), (std::vector<std::string>{"meta_get_checked"}));
    EXPECT_FALSE(sqlite->meta_get("app-uid:9"));
}

TEST(UnpublishPage, TakesThePageDownAndOnlyItsLinks) {
    PublishApp app;
    // The three links a publish writes, for app 7. The page is taken down as `MY-QUIZ`, so the
    // lookup has to work in lower case.
    app.sqlite->meta_set("published:my-quiz", "7");
    app.sqlite->meta_set("published-gun:my-quiz", "o/u");
    app.sqlite->meta_set("published-app:7", "My-Quiz");
    app.server.on_signed_in("DELETE", "/v1/site/apps/MY-QUIZ?data=delete",
                            Reply::text(500, "text/plain", "down"));
    // The server's refusal comes before any link is removed. Had the links gone first, the page
    // would still be online with nothing here to show which app it belongs to.
    EXPECT_FALSE(app.call("unpublish_page", {{"slug", "MY-QUIZ"}, {"deleteData", true}}).ok());
    EXPECT_EQ(app.meta("published:my-quiz"), "7");  // a failure keeps the links

    // The address keeps the spelling the caller gave, and `deleteData` becomes the query that also
    // asks for the shared data to be deleted.
    app.server.on_signed_in("DELETE", "/v1/site/apps/MY-QUIZ?data=delete", api::testing::no_content());
    Answer done = app.call("unpublish_page", {{"slug", "MY-QUIZ"}, {"deleteData", true}});
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_TRUE(done.json().is_null());
    EXPECT_FALSE(app.meta("published:my-quiz"));
    EXPECT_FALSE(app.meta("published-gun:my-quiz"));
    // The reverse link goes too, because its value `My-Quiz` names the same page once capitals are
    // ignored.
    EXPECT_FALSE(app.meta("published-app:7"));

    // A newer page of the same app keeps its reverse link; no query without deleteData.
    app.sqlite->meta_set("published:old", "7");
    app.sqlite->meta_set("published-app:7", "newer");
    app.server.on_signed_in("DELETE", "/v1/site/apps/old", api::testing::no_content());
    ASSERT_TRUE(app.call("unpublish_page", {{"slug", "old"}}).ok());
    EXPECT_EQ(app.server.calls().back().target, "/v1/site/apps/old");
    EXPECT_EQ(app.meta("published-app:7"), "newer");
    // The slash becomes %2F and the question mark %3F, so the slug stays one part of the path.
    // Left as they are, they would address another path and start a query.
    app.server.on_signed_in("DELETE", "/v1/site/apps/a%2Fb%3Fc", api::testing::no_content());
    ASSERT_TRUE(app.call("unpublish_page", {{"slug", "a/b?c"}, {"deleteData", false}}).ok());
    EXPECT_EQ(app.server.calls().back().target, "/v1/site/apps/a%2Fb%3Fc");
}

TEST(PublishSetHandle, AnswersTheHandleTheServerConfirmed) {
    PublishApp app;
    app.server.on_signed_in("PUT", "/v1/site/handle", Reply::json(200, R"({"handle":"ann"})"));
    // The server's spelling wins over what was typed, which is sent untouched, trailing space
    // included.
    EXPECT_EQ(app.call("publish_set_handle", {{"handle", "Ann "}}).json(), "ann");
    EXPECT_EQ(app.server.calls().back().body, R"({"handle":"Ann "})");
    app.server.on_signed_in("PUT", "/v1/site/handle", Reply::json(200, "{}"));
    // A reply without a handle is still a success; the answer is then the text that was sent, with
    // its space.
    EXPECT_EQ(app.call("publish_set_handle", {{"handle", "Ann "}}).json(), "Ann ");
    app.server.on_signed_in("PUT", "/v1/site/handle", Reply::text(409, "text/plain", "taken"));
    EXPECT_FALSE(app.call("publish_set_handle", {{"handle", "bob"}}).ok());
}

// The name under which the key pair of account u-1 is kept for this server. The slashes added to
// the address must not lead to another entry, since the tests find what the program stored by way
// of this name.
const CredentialEntry pair_entry(const PublishApp& app) {
    return {std::string(kCredentialService), gun_pair_entry(app.server.base_url() + "//", "u-1")};
}

// The account behind the session. Its id is the end of `gun-owner:u-1` and part of the name of the
// credential entry.
constexpr std::string_view kMe = R"({"id":"u-1","email":"ada@example.com","name":"Ada","role":"user"})";
// The key pair used on this computer's side. Its `S1` is the text that the refusal test looks for
// in error messages.
constexpr std::string_view kPair = R"({"pub":"P1","priv":"S1","epub":"E1","epriv":"T1"})";

TEST(GunIdentity, TheServersPairWinsAndTheLocalOneIsSentWhenAlone) {
    PublishApp app;
    app.server.on_signed_in("GET", "/v1/auth/me", Reply::json(200, std::string(kMe)));
    // Neither side: a null pair, nothing written.
    Answer first = app.call("gun_identity");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(to_json_text(first.json()),
              R"({"account":"u-1","relay":"wss://relay.example/gun","arbiter":"arb-key","pair":null})");
    EXPECT_EQ(app.credentials.store->writes, 0);

    // Only this computer: sent to the server.
    ASSERT_TRUE(app.credentials.store->write(pair_entry(app), kPair));
    int puts = 0;
    // The handler counts the uploads, so the later parts can show that no further one follows.
    // `puts` must outlive the calls because it is held by reference.
    app.server.on("PUT", "/v1/gun/key", [&puts](const Recorded&) {
        ++puts;
        return Reply::json(200, "{}");
    });
    Answer sent = app.call("gun_identity");
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(puts, 1);
    EXPECT_EQ(sent.json()["pair"]["priv"], "S1");
    // The public key is also noted in the library as the owner for this account.
    EXPECT_EQ(app.meta("gun-owner:u-1"), "P1");

    // The same pair on the server, members in another order: nothing written.
    app.server.on_signed_in("GET", "/v1/gun/pair",
                            Reply::json(200, R"({"epriv":"T1","epub":"E1","priv":"S1","pub":"P1"})"));
    const int writes = app.credentials.store->writes;
    ASSERT_TRUE(app.call("gun_identity").ok());
    EXPECT_EQ(app.credentials.store->writes, writes);
    EXPECT_EQ(puts, 1);

    // Another pair on the server replaces the local one; a broken local entry counts as none.
    for (const std::string local : {std::string(kPair), std::string("{broken"), std::string()}) {
        ASSERT_TRUE(app.credentials.store->write(pair_entry(app), local));
        app.server.on_signed_in("GET", "/v1/gun/pair",
                                Reply::json(200, R"({"pub":"P2","priv":"S2","epub":"E2","epriv":"T2"})"));
        Answer replaced = app.call("gun_identity");
        ASSERT_TRUE(replaced.ok()) << replaced.error();
        EXPECT_EQ(replaced.json()["pair"]["pub"], "P2");
        EXPECT_EQ(parse_json(app.credentials.store->peek(pair_entry(app)).value()).value()["pub"], "P2");
    }
    // Still the single upload from the start: a pair held by the server is taken over and none is
    // sent back.
    EXPECT_EQ(puts, 1);
}

TEST(GunIdentity, RefusalsNeverCarryThePair) {
    PublishApp app;
    app.server.on_signed_in("GET", "/v1/auth/me", Reply::json(200, std::string(kMe)));
    // One refusal. `set_up` runs just before the command and changes the shared program, so its
    // effect lasts for the cases that follow.
    struct Case {
        std::string name;
        std::function<void()> set_up;
        std::string command;
        OrderedJson args;
        std::string error;  // exact, or a prefix when it ends in "…"
    };
    // The control character inside the string makes this invalid JSON. The private text stands
    // right beside the fault, where a message that quotes its input would show it.
    const std::string bad_pair = "{\"pub\":\"P\",\"priv\":\"PRIVATE\x01\"}";
    // The order matters. The failing upload set in "failed send" is used again by "save: failed
    // send", and the session cleared in "signed out" is still absent for the last case. New cases
    // that need a session belong before those two.
    const std::vector<Case> cases = {
        {"pair not JSON", [&] { app.server.on_signed_in("GET", "/v1/gun/pair", Reply::json(200, bad_pair)); },
         "gun_identity", OrderedJson::object(), "Failed to read JSON: …"},
        {"failed send",
         [&] {
             app.server.on("GET", "/v1/gun/pair", Reply::text(404, "text/plain", ""));
             app.server.on("PUT", "/v1/gun/key", Reply::text(500, "text/plain", "no"));
             (void)app.credentials.store->write(pair_entry(app), kPair);
         },
         "gun_identity", OrderedJson::object(), "the API server at …"},
        {"save: priv a number",
         [] {},
         "gun_identity_save",
         {{"pair", {{"pub", "P"}, {"priv", 5}, {"epub", "E"}, {"epriv", "PRIVATE"}}}},
         "That is not a key pair."},
        {"save: not an object", [] {}, "gun_identity_save", {{"pair", "PRIVATE"}}, "That is not a key pair."},
        {"save: failed send",
         [] {},
         "gun_identity_save",
         {{"pair", {{"pub", "P"}, {"priv", "PRIVATE"}, {"epub", "E"}, {"epriv", "PRIVATE"}}}},
         "the API server at …"},
        {"signed out", [&] { app.client->set_session_token(""); }, "gun_identity", OrderedJson::object(),
         "signed_out"},
        {"signed out, save",
         [] {},
         "gun_identity_save",
         {{"pair", {{"pub", "P"}, {"priv", "PRIVATE"}, {"epub", "E"}, {"epriv", "PRIVATE"}}}},
         "signed_out"},
    };
    for (const Case& c : cases) {
        c.set_up();
        const std::string error = error_of(app.call(c.command, c.args));
        if (c.error.ends_with("…"))
            EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << c.name << ": " << error;
        else
            EXPECT_EQ(error, c.error) << c.name;
        // Checked for every case whatever its error: neither the planted private text nor the
        // stored private key may appear in what the caller gets back.
        EXPECT_EQ(error.find("PRIVATE"), std::string::npos) << c.name;
        EXPECT_EQ(error.find("S1"), std::string::npos) << c.name;
    }
}

TEST(GunIdentity, SavingKeepsTheFourMembersAndWithoutARelayNothingIsAsked) {
    PublishApp app;
    app.server.on_signed_in("GET", "/v1/auth/me", Reply::json(200, std::string(kMe)));
    app.server.on_signed_in("PUT", "/v1/gun/key", Reply::json(200, "{}"));
    // The extra member must reach neither the server nor the credential store; both expected texts
    // have the four known members alone.
    Answer saved =
        app.call("gun_identity_save",
                 {{"pair", {{"pub", "P"}, {"priv", "S"}, {"epub", "E"}, {"epriv", "T"}, {"extra", 1}}}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    // The public halves stand beside the pair as well as inside it. The members come in
    // alphabetical order, since this JSON type sorts its keys.
    EXPECT_EQ(app.server.calls().back().body,
              R"({"epub":"E","pair":{"epriv":"T","epub":"E","priv":"S","pub":"P"},"pub":"P"})");
    EXPECT_EQ(app.credentials.store->peek(pair_entry(app)),
              R"({"epriv":"T","epub":"E","priv":"S","pub":"P"})");
    EXPECT_EQ(app.meta("gun-owner:u-1"), "P");

    // A server without a relay has no use for a pair. Relay, arbiter and pair are null, and the
    // account is still named.
    PublishApp bare(false);
    bare.server.on_signed_in("GET", "/v1/auth/me", Reply::json(200, std::string(kMe)));
    Answer identity = bare.call("gun_identity");
    ASSERT_TRUE(identity.ok()) << identity.error();
    EXPECT_EQ(to_json_text(identity.json()), R"({"account":"u-1","relay":null,"arbiter":null,"pair":null})");
    EXPECT_EQ(bare.server.calls().size(), 1u);  // only who is signed in
}

TEST(PublishedPages, LinksEachPageToItsApp) {
    PublishApp app;
    const std::int64_t quiz = app.open_app("Quiz", "<p>q</p>");
    // This app is deleted again but its id stays in a page's link, as happens when someone removes
    // an app whose page is still online.
    const std::int64_t gone = app.sqlite->insert_app("x", "Gone", "<p>g</p>", "p", "m", "en").value();
    ASSERT_TRUE(app.sqlite->delete_app(gone));
    // Link values of several kinds: a plain id, one with a plus sign, texts that are no whole
    // number, and the id of the deleted app. The first two should lead to the quiz and the others
    // to no app.
    app.sqlite->meta_set("published:my-page", std::to_string(quiz));
    app.sqlite->meta_set("published:plus", "+" + std::to_string(quiz));
    app.sqlite->meta_set("published:abc", "12abc");
    app.sqlite->meta_set("published:dec", "1.0");
    app.sqlite->meta_set("published:empty", "");
    app.sqlite->meta_set("published:gone", std::to_string(gone));
    // The replies probe the edges: a slug with spaces and capitals, a page with its own address,
    // pages without one, and a site address that ends in two slashes.
    app.server.on_signed_in(
        "GET", "/v1/site/me",
        Reply::json(
            200,
            R"({"handle":"ann","site":"https://pages.example//","pages":[)"
            R"({"slug":" My-Page ","title":"A","published_at":1,"url":null,"gun":null},)"
            R"({"slug":"plus","title":"B","published_at":2,"url":"https://own/b","gun":{"owner":"o","uid":"u"}},)"
            R"({"slug":"abc","title":"C","published_at":3},{"slug":"dec","title":"D","published_at":4},)"
            R"({"slug":"empty","title":"E","published_at":5},{"slug":"gone","title":"F","published_at":6}],)"
            R"("handle_suggestion":null})"));
    Answer pages = app.call("published_pages");
    ASSERT_TRUE(pages.ok()) << pages.error();
    OrderedJson list = pages.json()["pages"];
    ASSERT_EQ(list.size(), 6u);
    // The link is found under `my-page`, trimmed and in lower case, while the address keeps the
    // slug as the server wrote it. The site's two final slashes become one before the handle is
    // added.
    EXPECT_EQ(to_json_text(list[0]), R"({"slug":" My-Page ","title":"A","published_at":1,)"
                                     R"("url":"https://pages.example/ann/ My-Page ","gun":null,"app_id":)" +
                                         std::to_string(quiz) + "}");
    // An address given by the server is kept; building one is for pages that come without it.
    EXPECT_EQ(list[1]["url"], "https://own/b");
    EXPECT_EQ(list[1]["app_id"], quiz);
    for (std::size_t i = 2; i < 6; ++i) EXPECT_TRUE(list[i]["app_id"].is_null()) << i;

    Answer mine = app.call("current_app_pages", {{"task", 1}});
    ASSERT_TRUE(mine.ok()) << mine.error();
    // Only the pages whose link leads to the app on screen: the first one and `plus`, in the
    // server's order.
    ASSERT_EQ(mine.json().size(), 2u);
    EXPECT_EQ(mine.json()[1]["slug"], "plus");

    // A failing app query counts every named app as present.
    app.store->refuse_apps_by_ids = true;
    EXPECT_EQ(app.call("published_pages").json()["pages"][5]["app_id"], gone);

    // Without a handle a page without an address keeps none.
    app.server.on_signed_in("GET", "/v1/site/me",
                            Reply::json(200, R"({"handle":null,"site":"https://pages.example","pages":[)"
                                             R"({"slug":"x","title":"X","published_at":1}]})"));
    // The built address needs the handle between site and slug, so without a handle there is none
    // to give.
    EXPECT_TRUE(app.call("published_pages").json()["pages"][0]["url"].is_null());

    const std::size_t asked = app.server.calls().size();
    EXPECT_EQ(error_of(app.call("current_app_pages", {{"task", 2}})), "Open or build an app first.");
    // The count has not changed, so a task without an app is refused before the server is asked.
    EXPECT_EQ(app.server.calls().size(), asked);
    app.client->set_session_token("");
    EXPECT_EQ(error_of(app.call("published_pages")), "signed_out");
}

// A library on this computer: the web-app client is the one asked, and without its session every command
// answers its sign-in text before anything is sent.
TEST(PublishGuards, WithoutAWebSessionTheSignInTexts) {
    api::testing::FakeApiServer server;
    TestApp app;
    // The web-app client is connected with an empty token, which is the signed-out state. The
    // server behind it is a real listener, so a request sent by mistake would appear in its log.
    app.state->services.web_app->set(api::connect_api_server(server.base_url(), "").value());
    app.store->insert_app("x", "App", "<p>a</p>", "p", "m", "en").value();
    // Two sentences for two groups of commands: pages and handle speak of publishing, the two
    // identity commands of sharing data.
    const std::string publish = "Sign in to your Brelin account to publish an app.";
    const std::string share = "Sign in to your Brelin account to share data.";
    EXPECT_EQ(error_of(app.call_with_token("published_pages")), publish);
    EXPECT_EQ(error_of(app.call_with_token("publish_set_handle", {{"handle", "ann"}})), publish);
    EXPECT_EQ(error_of(app.call_with_token("unpublish_page", {{"slug", "a"}})), publish);
    EXPECT_EQ(error_of(app.call_with_token("gun_identity")), share);
    EXPECT_EQ(
        error_of(app.call_with_token(
            "gun_identity_save", {{"pair", {{"pub", "P"}, {"priv", "S"}, {"epub", "E"}, {"epriv", "T"}}}})),
        share);
    // None of the five commands reached the server, not even to find out who is signed in.
    EXPECT_TRUE(server.calls().empty());
}

TEST(PageOwners, ReadsOnUpToEightThreadsAndAsksForTheAppsOnce) {
    TempDir dir;
    auto sqlite = open_sqlite_store((dir.path() / "library.sqlite").string()).value();
    const std::int64_t app = sqlite->insert_app("x", "App", "<p>a</p>", "p", "m", "en").value();
    // Number of keys and threads expected. The rows fit one thread for two keys, rounded up: 1 key
    // needs 1, 9 need 5 and 16 need 8, the most allowed.
    for (const auto& [count, threads] :
         std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}, {9, 5}, {16, 8}}) {
        CountingStore store(sqlite);
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < count; ++i) keys.push_back(published_meta_key("p" + std::to_string(i)));
        // Odd positions link to the real app and even ones to 999, which does not exist. They are
        // written past the wrapper, so the threads counted below are those of the reads in
        // `page_owners`.
        for (std::size_t i = 0; i < count; ++i) sqlite->meta_set(keys[i], std::to_string(i % 2 ? app : 999));
        auto owners = page_owners(keys, store);
        ASSERT_EQ(owners.size(), count);
        EXPECT_EQ(store.meta_get_threads().size(), threads) << count;
        // One question for all the keys together, however many threads read the links.
        EXPECT_EQ(store.apps_by_ids_asked().size(), 1u);
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ(owners[i], (PageLink{i % 2 ? app : 999, i % 2 == 1})) << i;
        // Sixteen links hold two different ids, so each id is asked for once, in rising order.
        // With a single key there is just 999, hence the condition.
        if (count > 1) EXPECT_EQ(store.apps_by_ids_asked()[0], (std::vector<std::int64_t>{app, 999}));
    }
    CountingStore store(sqlite);
    // The whole text has to be a number with an optional sign: "+42" is 42 and "-7" is -7, but a
    // lone sign or trailing letters give no app.
    for (const auto& [value, id] : std::vector<std::pair<std::string, std::optional<std::int64_t>>>{
             {"+42", 42}, {"-", std::nullopt}, {"42a", std::nullopt}, {"+", std::nullopt}, {"-7", -7}}) {
        sqlite->meta_set("published:v", value);
        EXPECT_EQ(page_owners({"published:v"}, store)[0].app_id, id) << value;
    }
    EXPECT_TRUE(page_owners({}, store).empty());
    // The no-break space and the tab are trimmed like ordinary spaces, and letters beyond ASCII
    // are put in lower case too. A page is thus found under one key however its slug was typed.
    EXPECT_EQ(published_meta_key(" \u00A0ÀB-Ç\t"), "published:àb-ç");
}

// A site of more pages than the library answers ids at once: asked in sorted batches of 500, answers joined.
TEST(PageOwners, MoreThanFiveHundredAppsAreAskedForInBatches) {
    TempDir dir;
    auto sqlite = open_sqlite_store((dir.path() / "library.sqlite").string()).value();
    const std::int64_t app = sqlite->insert_app("x", "App", "<p>a</p>", "p", "m", "en").value();
    // 1,199 pages of apps that are gone (ids below every real one) and one of the app, last once sorted.
    const std::size_t count = 1200;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < count; ++i) {
        keys.push_back(published_meta_key("p" + std::to_string(i)));
        // Position 7 gets the real app; any other position i gets -(i + 1), so 0 gives -1 and 1199
        // gives -1200. No id occurs twice, which makes 1,200 ids to ask for.
        sqlite->meta_set(keys[i], i == 7 ? std::to_string(app) : "-" + std::to_string(i + 1));
    }
    CountingStore store(sqlite);
    auto owners = page_owners(keys, store);
    ASSERT_EQ(owners.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        // Repeats the rule from the set-up, so each page is checked against its own id and not
        // merely against the number of answers.
        const std::int64_t id = i == 7 ? app : -static_cast<std::int64_t>(i + 1);
        EXPECT_EQ(owners[i], (PageLink{id, i == 7})) << i;
    }
    const auto asked = store.apps_by_ids_asked();
    // 1,200 ids in batches of 500 make 500, 500 and 200. The last batch is smaller and must not be
    // dropped.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].size(), 500u);
    EXPECT_EQ(asked[1].size(), 500u);
    EXPECT_EQ(asked[2].size(), 200u);
    std::vector<std::int64_t> all;
    for (const auto& batch : asked) all.insert(all.end(), batch.begin(), batch.end());
    // Sorted across the joined batches, not just within each one, so the sorting comes before the
    // split.
    EXPECT_TRUE(std::ranges::is_sorted(all));
    EXPECT_EQ(std::set<std::int64_t>(all.begin(), all.end()).size(), count);
    // The real app has the one positive id and so falls into the last, shorter batch. Its page is
    // marked present only if that answer is joined to the others.
    EXPECT_EQ(all.back(), app);

    // Failed batches leave the apps they asked for present, as one failed call does.
    CountingStore refusing(sqlite);
    refusing.refuse_apps_by_ids = true;
    for (const PageLink& owner : page_owners(keys, refusing)) EXPECT_TRUE(owner.present);
    // All three batches are still tried; the failure of the first does not end the asking.
    EXPECT_EQ(refusing.apps_by_ids_asked().size(), 3u);
}

}  // namespace
}  // namespace brelin::testing
