// The gallery's commands through the IPC entry, against a loopback fake Brelin server: a page of the listing,
// a card's picture, a stranger's app copied into the library and opened, and the whole gallery as one ZIP.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/commands/gallery.hpp"
#include "app/tests/gallery_fixture.hpp"
#include "base/file.hpp"
#include "core/publishing/page_files.hpp"
#include "core/publishing/today.hpp"
#include "core/zip_archive.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

using api::testing::Reply;
using testing::GalleryServer;
using Library = GalleryServer::Library;

// Each test builds a GalleryServer, registers replies on its loopback server, runs a command
// through the token-checked entry, then compares the answer with what the server recorded and what
// the store, screen or dialogs now hold. Replies are matched by their full target, query string
// included, so a wrongly built query shows up as a failed call. A target with no reply registered
// answers as not found, and several tests use that as the withdrawn app. The export tests add
// helpers that generate listings and app pages from the same numbering, so titles agree on both
// sides. Only the limit test goes past the entry and calls the archive builder directly.
constexpr std::string_view kQuizPage = R"({"id":9,"title":"Quiz","html":"<html><body>quiz</body></html>",)"
                                       R"("windows":{"extra":[],"columns":4},"pictures":[]})";

// Builds one listing entry with only the keys a server must send here; ratings, category and
// picture revision are left out, so readers have to fill them in.
std::string listed_app(std::string_view owner, int id, std::string_view title, std::string_view prompt) {
    return OrderedJson({{"owner", owner},
                        {"owner_name", "Ann"},
                        {"id", id},
                        {"title", title},
                        {"prompt", prompt},
                        {"updated", 5}})
        .dump();
}

// ---- list_public_apps ----

TEST(ListPublicApps, AnswersThePageWithRatingsAndWhetherReportsAreOffered) {
    // The signed-in local library matters for can_report below: the same client is signed out
    // halfway through, and only that flag is expected to change.
    GalleryServer g(Library::local_signed_in);
    g.server.on(
        "GET", "/v1/public/apps?limit=40&q=cats",
        Reply::json(200, R"({"apps":[{"owner":"o","owner_name":"Ann","id":3,"title":"Cat","prompt":"p",)"
                         R"("updated":5,"thumb_rev":null,"description":"A cat"}],)"
                         R"("next":"n","total":1,"all":4,"mine":0,"designs":[]})"));
    // The array form: limit, cursor, search.
    auto page = g.call("list_public_apps", {{"query", OrderedJson::array({40, nullptr, "cats"})}});
    ASSERT_TRUE(page.ok()) << page.error();
    // The reply left out mine, created_at, rating, ratings, category and design_system; the
    // command fills them with false, 0 or null. The outer "ratings":true comes from the health
    // answer, not from the listing.
    EXPECT_EQ(page.json().dump(),
              R"({"apps":[{"owner":"o","owner_name":"Ann","mine":false,"id":3,"title":"Cat","prompt":"p",)"
              R"("updated":5,"created_at":0,"rating":0.0,"ratings":0,"thumb_rev":null,"category":null,)"
              R"("design_system":null,"description":"A cat"}],"next":"n","total":1,"all":4,"mine":0,)"
              R"("designs":[],"ratings":true,"can_report":true})");

    // After sign-out the page still lists apps, but nothing can be reported.
    g.client->set_session_token("");
    // The object form must lead to the same target as the array form, limit=40&q=cats. A null
    // cursor and a false hide_mine therefore add nothing to the query.
    page = g.call("list_public_apps", {{"query", {{"limit", 40}, {"q", "cats"}, {"hide_mine", false}}}});
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page.json()["can_report"], false);

    // An array that does not fit the query is refused while the arguments are read. Only the start
    // of the text is compared, since the rest is the decoder's own detail.
    EXPECT_TRUE(g.call("list_public_apps", {{"query", OrderedJson::array({1, 2, 3, 4, 5, 6, 7, 8, 9})}})
                    .error()
                    .starts_with("invalid args `query`"));
    // An empty query still asks for limit=100, so the default is visible in the target registered
    // here. A failing status is passed on with the server's address, the status and the body.
    g.server.on("GET", "/v1/public/apps?limit=100", Reply::json(503, "busy"));
    EXPECT_EQ(g.call("list_public_apps", {{"query", OrderedJson::object()}}).error(),
              "the API server at " + g.server.base_url() + " answered 503 busy");
}

// ---- public_app_thumb ----

TEST(PublicAppThumb, TheBodyNullWithoutAPictureAndSignedOutAfterA401) {
    GalleryServer g(Library::local_signed_in);
    // The slash in the owner must travel as %2F. Sent raw, "a/b" would become two path segments
    // and name a different route.
    g.server.on_signed_in("GET", "/v1/public/apps/a%2Fb/9/thumb",
                          Reply::text(200, "text/plain", "data:image/webp;base64,UklG"));
    auto thumb = g.call("public_app_thumb", {{"owner", "a/b"}, {"id", 9}});
    ASSERT_TRUE(thumb.ok()) << thumb.error();
    EXPECT_EQ(thumb.json(), "data:image/webp;base64,UklG");

    // Nothing is registered for app 10, so the server's not-found reply turns into null rather
    // than an error, and it must not cost the person their session.
    thumb = g.call("public_app_thumb", {{"owner", "a/b"}, {"id", 10}});
    ASSERT_TRUE(thumb.ok()) << thumb.error();
    EXPECT_EQ(thumb.json(), nullptr);
    EXPECT_TRUE(g.client->is_signed_in());

    // Revoking the token on the server's side leaves the client believing it is signed in until
    // the next request is refused. That refusal must both give the signed_out text and drop the
    // session in the client.
    g.server.revoke(g.token);
    EXPECT_EQ(g.call("public_app_thumb", {{"owner", "a/b"}, {"id", 9}}).error(),
              "signed_out: not signed in to the API server at " + g.server.base_url());
    EXPECT_FALSE(g.client->is_signed_in());
    // A ".." segment would change the path it is placed in, so the name itself is refused. The
    // session is already gone here, yet the answer is about the name and not about signing in.
    EXPECT_EQ(g.call("public_app_thumb", {{"owner", ".."}, {"id", 9}}).error(),
              "That name cannot be part of a server address.");
}

// ---- open_public_app ----

OrderedJson open_args(std::string prompt, std::optional<std::string> thumb = std::nullopt) {
    // An absent picture leaves the key out altogether instead of sending null, as the "no picture"
    // case below needs.
    OrderedJson args = {{"task", 1}, {"owner", "o"}, {"id", 9}, {"prompt", std::move(prompt)}, {"by", "Ann"}};
    if (thumb) args["thumb"] = *thumb;
    return args;
}

// Reads the gallery app remembered by a task's conversation, as a copy taken while the task lock
// is held. The task must be idle and its lock free: the result of try_lock is used directly, so
// callers let go of their own hold first.
std::optional<GalleryApp> gallery_app_of(AppState& state, std::uint64_t task) {
    auto entry = task_state(state, task);
    auto held = entry->task_lock.try_lock();
    return entry->conversation(*held).gallery_app;
}

// Opening the same app twice must leave one library entry but show it twice. The page's HTML is
// what identifies the copy, which is why the store is searched by it.
TEST(OpenPublicApp, CopiesTheAppOnceAndOpensIt) {
    GalleryServer g(Library::local_signed_in);
    g.server.on("GET", "/v1/public/apps/o/9", Reply::json(200, std::string(kQuizPage)));
    const std::string thumb = "data:image/png;base64,iVBO";
    // The prompt is a chain of requests joined by arrows. Splitting and trimming " A quiz → make
    // it harder →  " gives "A quiz" and "make it harder", and the empty piece after the last arrow
    // is dropped. The first piece becomes the app's prompt, while the whole chain is kept under
    // shared_prompts.
    auto opened = g.call("open_public_app", open_args(" A quiz \u2192 make it harder \u2192  ", thumb));
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened.json().dump(), R"({"title":"Quiz","prompt":"A quiz","path":""})");
    auto again = g.call("open_public_app", open_args(" A quiz \u2192 make it harder \u2192  ", thumb));
    ASSERT_TRUE(again.ok()) << again.error();

    Store& store = *g.app->store;
    // Two opens, one app: the second call finds the existing copy instead of inserting another.
    ASSERT_EQ(g.app->apps(), 1);
    const std::int64_t id = store.find_by_html("<html><body>quiz</body></html>").value().value();
    EXPECT_EQ(store.versions(id)->versions.at(0).provider, "shared");
    EXPECT_EQ(store.meta(id)->prompt, "A quiz");
    // The origin is kept as owner, slash, id. The rating bar later reads this text to find which
    // public app a copy came from.
    EXPECT_EQ(store.meta_get("origin." + std::to_string(id)), "o/9");
    EXPECT_EQ(store.meta_get("shared_prompts." + std::to_string(id)),
              R"({"by":"Ann","prompts":["A quiz","make it harder"]})");
    EXPECT_EQ(store.app_thumb(id).value(), thumb);
    // Reusing the stored copy must not skip the screen: each open sends its own render and done
    // pair, so four events are expected.
    EXPECT_EQ(g.app->screen->event_names(),
              (std::vector<std::string>{"agent://render", "agent://done", "agent://render", "agent://done"}));
    EXPECT_EQ(g.app->screen->events().back().payload["text"],
              "Copied from a shared app. It is in your library now.");
    // The task now has the library's copy as its app and also remembers the gallery app it came
    // from. The two ids are separate: one belongs to the store, the 9 to the public listing.
    EXPECT_EQ(g.app->call_with_token("task_app", {{"task", 1}}).json(), OrderedJson(id));
    EXPECT_EQ(gallery_app_of(*g.app->state, 1), (GalleryApp{"o", 9}));
}

// Each case follows one prompt and one picture to what the answer and the store keep. A picture
// that is not accepted is dropped quietly; the app still opens.
TEST(OpenPublicApp, TheRequestChainAndThePictureThatAreKept) {
    struct Case {
        const char* name;
        std::string prompt;
        std::optional<std::string> thumb;
        std::string request;
        std::optional<std::string> shared_prompts;
        bool thumb_kept;
    };
    // The prefix "data:image/png;base64," is 22 characters long, so this string is exactly 300,000
    // characters, the longest picture kept. The third case adds one "A" and must lose its picture.
    const std::string biggest = "data:image/png;base64," + std::string(300'000 - 22, 'A');
    // With only spaces no request is left after trimming, so the page's title "Quiz" stands in as
    // the prompt and no shared_prompts record is written, not even an empty one.
    const Case cases[] = {
        {"one request", "  a clock  ", "data:image/png;base64,AA", "a clock",
         R"({"by":"Ann","prompts":["a clock"]})", true},
        {"spaces only", "   ", biggest, "Quiz", std::nullopt, true},
        {"300,001 characters", "p", biggest + "A", "p", R"({"by":"Ann","prompts":["p"]})", false},
        {"not a data URL", "p", "https://example.com/a.png", "p", R"({"by":"Ann","prompts":["p"]})", false},
        {"no picture", "p", std::nullopt, "p", R"({"by":"Ann","prompts":["p"]})", false},
    };
    for (const Case& c : cases) {
        // A new fixture for each case gives an empty library. With a shared one, the second case
        // would find the first case's copy by its HTML and check the wrong record.
        GalleryServer g(Library::local_signed_in);
        g.server.on("GET", "/v1/public/apps/o/9", Reply::json(200, std::string(kQuizPage)));
        auto opened = g.call("open_public_app", open_args(c.prompt, c.thumb));
        ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error();
        EXPECT_EQ(opened.json()["prompt"], c.request) << c.name;
        const std::int64_t id = g.app->store->find_by_html("<html><body>quiz</body></html>").value().value();
        EXPECT_EQ(g.app->store->meta(id)->prompt, c.request) << c.name;
        EXPECT_EQ(g.app->store->meta_get("shared_prompts." + std::to_string(id)), c.shared_prompts) << c.name;
        EXPECT_EQ(g.app->store->app_thumb(id).value().has_value(), c.thumb_kept) << c.name;
    }
}

TEST(OpenPublicApp, BusyWithdrawnAndRefusedAppsStoreNothing) {
    GalleryServer g(Library::local_signed_in);
    // Holds task 1 in a running turn until release is answered, so the next call meets a busy task
    // at a known moment.
    auto release = g.app->start_turn(1);
    EXPECT_EQ(g.call("open_public_app", open_args("p")).error(),
              "Still working on the previous request. Press Esc to stop it.");
    release->answer(true);
    // The busy refusal must come before any request. The list is checked here because the calls
    // further down do reach the server.
    EXPECT_TRUE(g.server.calls().empty());
    // Answering the turn does not mean it has ended yet. Without this wait the next call could
    // still get the busy text instead of the one under test.
    while (task_is_busy(*task_state(*g.app->state, 1)))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // No reply is registered yet, so the server answers not found and the app counts as withdrawn.
    // A 500 is a different matter and keeps the server's own text.
    EXPECT_EQ(g.call("open_public_app", open_args("p")).error(), "That app is no longer public.");
    g.server.on("GET", "/v1/public/apps/o/9", Reply::json(500, "oops"));
    EXPECT_EQ(g.call("open_public_app", open_args("p")).error(),
              "the API server at " + g.server.base_url() + " answered 500 oops");
    // After all three refusals the library is empty and the conversation names no gallery app, so
    // a failed open leaves no half-made state.
    EXPECT_EQ(g.app->apps(), 0);
    EXPECT_EQ(gallery_app_of(*g.app->state, 1), std::nullopt);
}

// With no session there is nowhere to store a copy, yet the public page can still be read through
// the separate web-app client. The answer has the same shape as for a stored copy, so the page
// need not tell them apart.
TEST(OpenPublicApp, ASignedOutServerLibraryShowsTheAppWithoutStoringIt) {
    GalleryServer g(Library::server_signed_out);
    g.server.on("GET", "/v1/public/apps/o/9", Reply::json(200, std::string(kQuizPage)));
    auto opened = g.call("open_public_app", open_args("a quiz \u2192 more", "data:image/png;base64,AA"));
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened.json().dump(), R"({"title":"Quiz","prompt":"a quiz","path":""})");
    // Only the page was asked for: nothing went to the library server's RPC.
    for (const auto& request : g.server.calls()) EXPECT_EQ(request.path, "/v1/public/apps/o/9");

    auto entry = task_state(*g.app->state, 1);
    auto held = entry->task_lock.try_lock();
    const Conversation& conversation = entry->conversation(*held);
    // Nothing was stored, so there is no library app on the task. The conversation still takes the
    // first request of the chain, without "more", and the gallery app's identity.
    EXPECT_EQ(conversation.current_app, std::nullopt);
    EXPECT_EQ(conversation.requests, std::vector<std::string>{"a quiz"});
    EXPECT_EQ(conversation.gallery_app, (GalleryApp{"o", 9}));
    // Looks through every block of every message, as the position of the tool call is not part of
    // what is promised. One call whose id begins with the public prefix is enough.
    bool shown_as_public = false;
    for (const llm::ChatMessage& message : conversation.messages)
        for (const llm::AnswerBlock& block : message.content)
            if (auto* call = std::get_if<llm::ToolCall>(&block.value))
                shown_as_public = shown_as_public || call->id.starts_with("toolu_public_moxalt-");
    EXPECT_TRUE(shown_as_public);
}

TEST(OpenPublicApp, ANewConversationForgetsTheGalleryApp) {
    GalleryServer g(Library::local_signed_in);
    g.server.on("GET", "/v1/public/apps/o/9", Reply::json(200, std::string(kQuizPage)));
    ASSERT_TRUE(g.call("open_public_app", open_args("p")).ok());
    // Makes sure the gallery app was set at all; otherwise the final check for its absence would
    // pass without proving anything.
    ASSERT_TRUE(gallery_app_of(*g.app->state, 1));
    auto entry = task_state(*g.app->state, 1);
    {
        // The hold lives only in this block. gallery_app_of takes the same lock itself, so keeping
        // it any longer would make that attempt fail.
        auto held = entry->task_lock.try_lock();
        entry->start_new_conversation(*held);
    }
    EXPECT_EQ(gallery_app_of(*g.app->state, 1), std::nullopt);
}

// ---- export_gallery_zip ----

std::string page_of(int from, int to, std::optional<std::string> next) {
    // Lists the apps from "from" up to but not including "to", with the next cursor or null. Apps
    // 0 and 1 are named "Quiz" and "quiz" to clash when case is ignored, and app 0 alone has a
    // follow-up request in its prompt. The totals stay at 250 whatever the range, so a caller that
    // trusted them instead of the entries would miscount.
    std::string apps;
    for (int i = from; i < to; ++i) {
        if (!apps.empty()) apps += ",";
        apps += listed_app("o", i, i == 0 ? "Quiz" : (i == 1 ? "quiz" : "App " + std::to_string(i)),
                           i == 0 ? "A quiz \u2192 make it harder" : "made");
    }
    return fmt::format(R"({{"apps":[{}],"next":{},"total":250,"all":250,"mine":0,"designs":[]}})", apps,
                       next ? "\"" + *next + "\"" : "null");
}

// Registers the page of each app from 0 to count - 1, with the same titles as page_of. A single
// page can be replaced afterwards, since a later reply for the same target takes over.
void serve_apps(api::testing::FakeApiServer& server, int count) {
    for (int i = 0; i < count; ++i)
        server.on(
            "GET", "/v1/public/apps/o/" + std::to_string(i),
            Reply::json(
                200, OrderedJson({{"id", i},
                                  {"title", i == 0 ? "Quiz" : (i == 1 ? "quiz" : "App " + std::to_string(i))},
                                  {"html", "<p>app " + std::to_string(i) + "</p>"},
                                  {"windows", {{"extra", OrderedJson::array()}, {"columns", 4}}}})
                         .dump()));
}

// Counts listing pages only: the path is compared without its query, so every cursor counts, while
// a request for one app has a longer path and does not.
int listing_requests(const api::testing::FakeApiServer& server) {
    int n = 0;
    for (const auto& request : server.calls())
        if (request.path == "/v1/public/apps") ++n;
    return n;
}

// Pages of 100, 100 and 50 apps have to be joined through the cursors c1 and c2, and the null
// cursor ends the reading.
TEST(ExportGalleryZip, TwoHundredFiftyAppsInThreePagesAsOneArchive) {
    GalleryServer g(Library::local_signed_in);
    g.server.on("GET", "/v1/public/apps?limit=100", Reply::json(200, page_of(0, 100, "c1")));
    g.server.on("GET", "/v1/public/apps?limit=100&cursor=c1", Reply::json(200, page_of(100, 200, "c2")));
    g.server.on("GET", "/v1/public/apps?limit=100&cursor=c2",
                Reply::json(200, page_of(200, 250, std::nullopt)));
    serve_apps(g.server, 250);
    const std::filesystem::path path = g.app->dir.path() / "gallery.zip";
    // The dialog's answer has to be in place before the command runs; with nothing scripted it
    // counts as cancelled.
    g.app->dialogs->script(path);
    auto exported = g.call("export_gallery_zip");
    ASSERT_TRUE(exported.ok()) << exported.error();
    EXPECT_EQ(exported.json().dump(), OrderedJson({{"path", path.string()}, {"n", 250}}).dump());
    EXPECT_EQ(listing_requests(g.server), 3);
    EXPECT_EQ(g.app->dialogs->shown().at(0).title, "Export gallery");
    EXPECT_EQ(g.app->dialogs->shown().at(0).suggested_name, "Brelin gallery.zip");

    const std::string bytes = read_regular_file(path, 64 << 20).value();
    auto zip = ZipArchive::open(bytes).value();
    ASSERT_EQ(zip->count(), 250u);
    // Names are made unique without regard to case, since "Quiz.html" and "quiz.html" would
    // overwrite each other when unpacked on a file system that ignores case. The first keeps its
    // name and the second gets " (2)". Entries keep the listing's order.
    EXPECT_EQ(zip->entry(0)->raw_name, "Quiz.html");
    EXPECT_EQ(zip->entry(1)->raw_name, "quiz (2).html");
    EXPECT_EQ(zip->entry(249)->raw_name, "App 249.html");
    EXPECT_EQ(zip->entry(249)->modified_at, 315532800);  // 1980-01-01 00:00
    const std::string first = zip->read(0, 1 << 20).value();
    // The exported page carries the first request but not the follow-up after the arrow, along
    // with the current UTC date and the app's own HTML.
    EXPECT_NE(first.find("A quiz"), std::string::npos);
    EXPECT_EQ(first.find("make it harder"), std::string::npos);
    EXPECT_NE(first.find(today_utc_date()), std::string::npos);
    EXPECT_NE(first.find("<p>app 0</p>"), std::string::npos);
}

TEST(ExportGalleryZip, WithdrawnAppsFailuresCancellingAndEmptyGalleries) {
    {  // a withdrawn app is left out and not counted; cursors c1, c2, c1 end the reading
        // The third page names c1 again, a cursor already followed, so reading stops after three
        // requests instead of circling. Five apps are listed and app 3 answers 404, which leaves n
        // at 4.
        GalleryServer g(Library::local_signed_in);
        g.server.on("GET", "/v1/public/apps?limit=100", Reply::json(200, page_of(0, 2, "c1")));
        g.server.on("GET", "/v1/public/apps?limit=100&cursor=c1", Reply::json(200, page_of(2, 4, "c2")));
        g.server.on("GET", "/v1/public/apps?limit=100&cursor=c2", Reply::json(200, page_of(4, 5, "c1")));
        serve_apps(g.server, 5);
        g.server.on("GET", "/v1/public/apps/o/3", Reply::json(404, ""));
        g.app->dialogs->script(g.app->dir.path() / "g.zip");
        auto exported = g.call("export_gallery_zip");
        ASSERT_TRUE(exported.ok()) << exported.error();
        EXPECT_EQ(exported.json()["n"], 4);
        EXPECT_EQ(listing_requests(g.server), 3);
    }
    {  // a failed page answers its text and writes nothing
        GalleryServer g(Library::local_signed_in);
        g.server.on("GET", "/v1/public/apps?limit=100", Reply::json(200, page_of(0, 2, "c1")));
        // The first page succeeds and only the second fails, so an export of the apps read so far
        // would be possible; the whole export must fail instead.
        g.server.on("GET", "/v1/public/apps?limit=100&cursor=c1", Reply::json(500, "down"));
        serve_apps(g.server, 2);
        g.app->dialogs->script(g.app->dir.path() / "g.zip");
        EXPECT_EQ(g.call("export_gallery_zip").error(),
                  "the API server at " + g.server.base_url() + " answered 500 down");
        EXPECT_FALSE(std::filesystem::exists(g.app->dir.path() / "g.zip"));
    }
    {  // cancelling asks nothing of the server
        // No dialog answer is scripted, so the person has cancelled. An untouched server shows
        // that the place to save is asked for before any reading starts.
        GalleryServer g(Library::local_signed_in);
        auto exported = g.call("export_gallery_zip");
        ASSERT_TRUE(exported.ok()) << exported.error();
        EXPECT_EQ(exported.json(), nullptr);
        EXPECT_TRUE(g.server.calls().empty());
    }
    {  // an empty gallery
        GalleryServer g(Library::local_signed_in);
        // This reply has no "next" key at all, which must be read as the last page just like null.
        g.server.on("GET", "/v1/public/apps?limit=100",
                    Reply::json(200, R"({"apps":[],"total":0,"all":0,"mine":0,"designs":[]})"));
        g.app->dialogs->script(g.app->dir.path() / "g.zip");
        EXPECT_EQ(g.call("export_gallery_zip").error(), "The gallery has no public apps.");
        EXPECT_FALSE(std::filesystem::exists(g.app->dir.path() / "g.zip"));
    }
    {  // a folder that cannot be written
        GalleryServer g(Library::local_signed_in);
        g.server.on("GET", "/v1/public/apps?limit=100", Reply::json(200, page_of(0, 1, std::nullopt)));
        serve_apps(g.server, 1);
        const std::filesystem::path folder = g.app->dir.path() / "locked";
        std::filesystem::create_directory(folder);
        // Without write permission no file can be created in the folder, while it can still be
        // listed for the check that it stayed empty.
        std::filesystem::permissions(folder,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        g.app->dialogs->script(folder / "g.zip");
        const std::string error = g.call("export_gallery_zip").error();
        // Permissions come back before the checks, so that a failing check cannot leave a folder
        // behind that the temporary directory is unable to clear.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        // Root may write despite the permission bits, so the export would succeed there and the
        // error can be expected only for other users.
        if (::geteuid() != 0) {
            EXPECT_TRUE(error.starts_with("Could not export: ")) << error;
            EXPECT_TRUE(std::filesystem::is_empty(folder));
        }
    }
}

// A listing whose every page names a new cursor: page n answers one app and the cursor c<n+1>.
void serve_endless_listing(api::testing::FakeApiServer& server, int n = 0) {
    // The handler registers the reply for page n + 1 while answering page n, so the listing grows
    // only as far as it is read. It holds the server by reference, which must outlive its replies,
    // and n by value.
    const std::string target =
        n == 0 ? "/v1/public/apps?limit=100" : "/v1/public/apps?limit=100&cursor=c" + std::to_string(n);
    server.on("GET", target, [&server, n](const api::testing::Recorded&) {
        serve_endless_listing(server, n + 1);
        return Reply::json(200, page_of(n, n + 1, "c" + std::to_string(n + 1)));
    });
}

// Every cursor is new here, so the check for repeated cursors never fires and only the page limit
// can end the reading, after exactly 500 requests.
TEST(ExportGalleryZip, AListingWithoutEndStopsAfterItsLastAllowedPage) {
    GalleryServer g(Library::local_signed_in);
    serve_endless_listing(g.server);
    serve_apps(g.server, 1);
    g.app->dialogs->script(g.app->dir.path() / "g.zip");
    EXPECT_EQ(g.call("export_gallery_zip").error(),
              "The gallery's listing did not come to an end, so it cannot be exported. Nothing was saved.");
    EXPECT_EQ(listing_requests(g.server), 500);
    EXPECT_FALSE(std::filesystem::exists(g.app->dir.path() / "g.zip"));
}

// Calls the archive builder with small limits of its own, so the edges can be reached with 200
// apps. It returns the entries without writing a file.
TEST(ExportGalleryZip, TooManyAppsOrTooManyBytesAreRefusedBeforeAnythingIsWritten) {
    GalleryServer g(Library::local_signed_in);
    g.server.on("GET", "/v1/public/apps?limit=100", Reply::json(200, page_of(0, 100, "c1")));
    g.server.on("GET", "/v1/public/apps?limit=100&cursor=c1",
                Reply::json(200, page_of(100, 200, std::nullopt)));
    serve_apps(g.server, 200);
    const std::string refused =
        "The gallery is too large to export in one file (more than 150 apps or 1 MB). Nothing was saved.";
    EXPECT_EQ(gallery_archive_entries(*g.app->state, {.pages = 10, .apps = 150, .bytes = 1 << 20}).error(),
              refused);
    // The first page's 100 apps are within 150; the second brings them to 200 and over the limit.
    // Both pages therefore have to be read before the refusal.
    EXPECT_EQ(listing_requests(g.server), 2);
    auto all = gallery_archive_entries(*g.app->state, {.pages = 10, .apps = 200, .bytes = 1 << 20});
    ASSERT_TRUE(all.has_value()) << all.error();
    ASSERT_EQ(all->size(), 200u);
    // Measures the real size of all entries to place the byte limit exactly. A limit of total - 1
    // is refused and total is accepted, so a limit is the largest amount allowed, as with 200 apps
    // under a limit of 200.
    std::uint64_t total = 0;
    for (const ZipFileEntry& entry : *all) total += entry.bytes.size();
    EXPECT_EQ(gallery_archive_entries(*g.app->state, {.pages = 10, .apps = 200, .bytes = total - 1}).error(),
              "The gallery is too large to export in one file (more than 200 apps or " +
                  publish::megabytes_text(total - 1) + "). Nothing was saved.");
    EXPECT_TRUE(
        gallery_archive_entries(*g.app->state, {.pages = 10, .apps = 200, .bytes = total}).has_value());
    // One page is allowed, but that page names c1 as the next. Stopping there would export only
    // 100 of 200 apps, so it is an error rather than a shorter archive.
    EXPECT_EQ(gallery_archive_entries(*g.app->state, {.pages = 1, .apps = 200, .bytes = 1 << 20}).error(),
              "The gallery's listing did not come to an end, so it cannot be exported. Nothing was saved.");
}

}  // namespace
}  // namespace brelin
