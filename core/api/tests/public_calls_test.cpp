// The gallery calls against a loopback fake server: a page of the listing with the server's paging (the query
// it is sent) and without it (filtered, sorted and cut here), one public app to open, its information with
// and without paging, its picture (awaited), and the readers of the gallery's records.
#include "core/api/public_calls.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/api/record_reader.hpp"
#include "core/api/tests/fake_server.hpp"

namespace brelin::api {
namespace {

using testing::FakeApiServer;
using testing::Reply;

// Differs from the baseline health answer only by public_pages, the flag that makes a connected
// client use the server's paging. Tests that leave the baseline in place get the path that fetches
// the whole list.
constexpr std::string_view kPagedHealth =
    R"({"name":"moxalt-server","version":"1.4.0","protocol":2,"public_pages":true})";
// Serves as a lone info answer and as an element of a list. It also holds a null category and an
// unknown member, which the reader has to accept.
constexpr std::string_view kClock =
    R"({"owner":"u-7","owner_name":"Grace","id":12,"title":"Clock","prompt":"a clock","updated":50,)"
    R"("created_at":40,"rating":4.5,"ratings":2,"category":null,"extra":[1]})";

// ASSERT_TRUE cannot be used in a function that returns a value, so a failed connection is
// recorded with EXPECT_TRUE and returned as nullptr.
std::shared_ptr<ApiClient> connect(FakeApiServer& server, std::string token) {
    auto made = connect_api_server(server.base_url(), std::move(token));
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return made ? *made : nullptr;
}

TEST(PublicApp, ReadsDefaultsAndRefusesMissingFields) {
    auto app = read_from_text(kClock, public_app_from_json);
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(app->owner_name, "Grace");
    EXPECT_EQ(app->created_at, 40);
    EXPECT_DOUBLE_EQ(app->rating, 4.5);
    EXPECT_EQ(app->ratings, 2);
    EXPECT_FALSE(app->mine);
    // An explicit null reads the same as an absent category.
    EXPECT_EQ(app->category, std::nullopt);

    // Only the required members are present here; created_at and rating must then read as 0.
    auto bare =
        read_from_text(R"({"owner":"u","owner_name":"G","id":1,"title":"T","prompt":"p","updated":0})",
                       public_app_from_json);
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->created_at, 0);
    EXPECT_EQ(bare->rating, 0.0);

    EXPECT_EQ(
        read_from_text(R"({"owner":"u","id":1,"title":"T","prompt":"p","updated":0})", public_app_from_json)
            .error(),
        "missing field `owner_name`");
    // A default stands in for an absent member only: a rating of the wrong type fails the read
    // instead of becoming 0.
    EXPECT_FALSE(read_from_text(
        R"({"owner":"u","owner_name":"G","id":1,"title":"T","prompt":"p","updated":0,"rating":"high"})",
        public_app_from_json));
}

// With paging, one app's information comes from its own info route. The test separates the
// possible outcomes: a record, an empty optional for 404, and an error for another status or an
// incomplete record.
TEST(PublicCalls, InfoOfAPagingServer) {
    FakeApiServer server;
    server.set_health(Reply::json(200, std::string(kPagedHealth)));
    const std::string token = server.issue_token();
    server.on_signed_in("GET", "/v1/public/apps/u-7/12/info", Reply::json(200, std::string(kClock)));
    auto client = connect(server, token);
    ASSERT_TRUE(client && client->public_pages);

    // The outer layer says whether the call worked, the inner one whether the app is public, so
    // both are checked before the record is read.
    auto info = client->public_app_info("u-7", 12);
    ASSERT_TRUE(info) << info.error();
    ASSERT_TRUE(*info);
    EXPECT_EQ((*info)->owner_name, "Grace");
    EXPECT_EQ(server.calls().back().header("Authorization"), "Bearer " + token);

    // No route: the fake answers 404, which is an app that is no longer public.
    info = client->public_app_info("u-7", 13);
    ASSERT_TRUE(info) << info.error();
    EXPECT_FALSE(*info);

    // The owner stays one path segment, whatever it holds.
    server.on_signed_in("GET", "/v1/public/apps/..%2Fadmin%3Fx%3D1%20%23/5/info",
                        Reply::json(200, std::string(kClock)));
    // The characters that would end or split the segment are escaped: / as %2F, ? as %3F, = as
    // %3D, the space as %20 and # as %23. The dots stay as they are, which is harmless here
    // because the slash after them no longer separates.
    info = client->public_app_info("../admin?x=1 #", 5);
    ASSERT_TRUE(info && *info) << (info ? "none" : info.error());
    EXPECT_EQ(server.calls().back().target, "/v1/public/apps/..%2Fadmin%3Fx%3D1%20%23/5/info");

    // Only 404 means "not public"; a 500 must stay an error, or an outage would look like a
    // removed app.
    server.on_signed_in("GET", "/v1/public/apps/u-7/14/info", Reply::json(500, R"({"error":"down"})"));
    info = client->public_app_info("u-7", 14);
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().starts_with("the API server at " + server.base_url() + " answered 500"))
        << info.error();

    server.on_signed_in("GET", "/v1/public/apps/u-7/15/info", Reply::json(200, R"({"owner":"u-7"})"));
    info = client->public_app_info("u-7", 15);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "Failed to read JSON: missing field `owner_name`");
}

// Without paging there is no info route to ask, so the client fetches the whole list and looks for
// the app in it. Both records have id 12, so a match on id alone would return Grace's clock
// instead of Ada's app.
TEST(PublicCalls, InfoFromTheWholeListWithoutPaging) {
    FakeApiServer server;
    const std::string token = server.issue_token();
    server.on_signed_in("GET", "/v1/public/apps",
                        Reply::json(200, "[" + std::string(kClock) +
                                             R"(,{"owner":"u-8","owner_name":"Ada","id":12,"title":"Other",)"
                                             R"("prompt":"p","updated":1}])"));
    auto client = connect(server, token);
    ASSERT_TRUE(client && !client->public_pages);
    auto info = client->public_app_info("u-8", 12);
    ASSERT_TRUE(info && *info) << (info ? "none" : info.error());
    EXPECT_EQ((*info)->owner_name, "Ada");
    info = client->public_app_info("u-8", 13);
    ASSERT_TRUE(info);
    // An app that is not in the list gives the same empty optional as a 404 from a paging server.
    EXPECT_FALSE(*info);
    EXPECT_EQ(server.calls().back().target, "/v1/public/apps");

    // Refused: the session is marked expired (rule B).
    auto stranger = connect(server, "not-issued");
    // The route answers 401 to a token it did not issue. The call then fails with a signed_out
    // error, and the client itself stops counting as signed in.
    info = stranger->public_app_info("u-8", 12);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "signed_out: not signed in to the API server at " + server.base_url());
    EXPECT_FALSE(stranger->is_signed_in());
}

TEST(PublicCalls, ASessionWithoutAGalleryAnswersAnError) {
    class Bare : public ServerSession {
      public:
        // Overriding this one method is enough to create the class, so the call below reaches the
        // base's own public_app_info, which answers an error.
        bool is_signed_in() const override { return true; }
    } bare;
    EXPECT_FALSE(bare.public_app_info("u", 1));
}

// ---- the listing ----

TEST(PublicQuery, TheServerIsSentTheLimitAndOnlyTheMembersThatHoldSomething) {
    struct Case {
        const char* name;
        PublicQuery query;
        std::string_view target;
    };
    // The limit is sent every time, kept within 1 to 100 and 100 when unset: 0 becomes 1 and 250
    // becomes 100. An empty cursor and a false hide_mine are left out like unset members. In the
    // query a space is written as +, unlike the %20 used in paths.
    const Case cases[] = {
        {"empty", {}, "/v1/public/apps?limit=100"},
        {"limit 0", {.limit = 0}, "/v1/public/apps?limit=1"},
        {"limit 250", {.limit = 250}, "/v1/public/apps?limit=100"},
        {"limit 40", {.limit = 40}, "/v1/public/apps?limit=40"},
        {"hide_mine false",
         {.limit = 5, .cursor = std::string(), .hide_mine = false},
         "/v1/public/apps?limit=5"},
        {"everything",
         {.limit = 10,
          .cursor = "c 1",
          .q = " cats & dogs",
          .category = "games",
          .design = "ds:x/y",
          .owner = "a/b?c",
          .sort = "rating",
          .hide_mine = true},
         "/v1/public/"
         "apps?limit=10&cursor=c+1&q=+cats+%26+dogs&category=games&design=ds%3Ax%2Fy&owner=a%2Fb%3Fc"
         "&sort=rating&hide_mine=true"},
    };
    for (const Case& c : cases) EXPECT_EQ(public_apps_target(c.query), c.target) << c.name;
}

TEST(PublicCalls, APagingServerAnswersThePageAsItIs) {
    FakeApiServer server;
    server.set_health(Reply::json(200, std::string(kPagedHealth)));
    // The route includes the query, so the page is found only if exactly limit=2&q=clock is sent.
    server.on("GET", "/v1/public/apps?limit=2&q=clock",
              Reply::json(200, "{\"apps\":[" + std::string(kClock) +
                                   R"(],"next":"n2","total":7,"all":9,"mine":1,"designs":["d"]})"));
    auto client = connect(server, "");
    auto page = fetch_public_apps(*client, PublicQuery{.limit = 2, .q = "clock"});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->apps.size(), 1u);
    EXPECT_EQ(page->next, "n2");
    // The numbers are the server's own: total is 7 although the page holds one app, since nothing
    // is counted again on this side.
    EXPECT_EQ(page->total, 7u);
    EXPECT_EQ(page->designs, std::vector<std::string>{"d"});

    // Here all, mine and designs are absent; the page is refused as a whole, and the first of them
    // is the one named.
    server.on("GET", "/v1/public/apps?limit=3", Reply::json(200, R"({"apps":[],"total":0})"));
    page = fetch_public_apps(*client, PublicQuery{.limit = 3});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), "Failed to read JSON: missing field `all`");
}

// Builds an app with just enough set for the listing. When updated is left at 0, every such app
// ties on time, and the order then falls to owner and id.
PublicApp listed(std::string owner, std::int64_t id, std::string title, std::int64_t updated = 0) {
    PublicApp app;
    app.owner = std::move(owner);
    app.owner_name = "Someone";
    app.id = id;
    app.title = std::move(title);
    app.prompt = "made";
    app.updated = updated;
    return app;
}

std::vector<std::int64_t> ids_of(const PublicPage& page) {
    std::vector<std::int64_t> ids;
    for (const PublicApp& app : page.apps) ids.push_back(app.id);
    return ids;
}

// The end is not included: range(40, 45) gives 40 to 44.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

TEST(LocalListing, CursorsCutTheSortedMatchesIntoPages) {
    // 45 apps, newest first by id order: app i was updated at 1000 - i.
    std::vector<PublicApp> apps;
    // The update time falls as the id rises, so the default order, latest first, is 0 to 44 and an
    // id equals its position in the list.
    for (std::int64_t i = 0; i < 45; ++i) apps.push_back(listed("u", i, "App", 1000 - i));
    struct Case {
        std::optional<std::string> cursor;
        std::vector<std::int64_t> ids;
        std::optional<std::string> next;
    };
    // A cursor is a decimal position in the sorted matches, and next is that position plus the
    // limit while matches remain: 30 + 10 = 40 is below 45, so "40"; 40 + 10 = 50 is not, so there
    // is none. "+5" counts as 5, but a negative, malformed or overflowing cursor starts again at
    // 0. A position at or past the end gives an empty page.
    const Case cases[] = {
        {std::nullopt, range(0, 10), "10"},
        {"30", range(30, 40), "40"},
        {"40", range(40, 45), std::nullopt},
        {"+5", range(5, 15), "15"},
        {"-1", range(0, 10), "10"},
        {"x", range(0, 10), "10"},
        {"+", range(0, 10), "10"},
        {"4x", range(0, 10), "10"},
        {"99999999999999999999", range(0, 10), "10"},
        {"45", {}, std::nullopt},
        {"50", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        const PublicPage page = page_public_apps(apps, PublicQuery{.limit = 10, .cursor = c.cursor});
        EXPECT_EQ(ids_of(page), c.ids) << c.cursor.value_or("none");
        EXPECT_EQ(page.next, c.next) << c.cursor.value_or("none");
        // The total covers all matches, not the page, so it stays 45 even for the empty pages.
        EXPECT_EQ(page.total, 45u);
        EXPECT_EQ(page.all, 45u);
    }
}

// Each app is set up to be caught by some filters and missed by others; back() changes the app
// just added.
TEST(LocalListing, FiltersByDesignCategoryOwnerWordsAndOwnApps) {
    std::vector<PublicApp> apps;
    apps.push_back(listed("ann", 1, "Cat Quiz"));
    apps.back().design_system = "x";
    apps.back().category = "games";
    apps.push_back(listed("bob", 2, "Dog walker"));
    apps.back().design_system = "y";
    apps.back().mine = true;
    apps.push_back(listed("ann", 3, "Plain"));
    // The words sit in the prompt here, in capitals and as part of "cats", so the search has to
    // look beyond the title, ignore case and match inside words.
    apps.back().prompt = "a QUIZ about cats";
    apps.push_back(listed("cy", 4, "Timer"));
    apps.back().owner_name = "Catherine";
    apps.back().category = "other";
    apps.push_back(listed("dee", 5, "x"));
    apps.back().design_system = "x";
    struct Case {
        const char* name;
        PublicQuery query;
        std::vector<std::int64_t> ids;
    };
    // All update times are 0, so results come by owner, then id: ann 1 and 3, bob 2, cy 4, dee 5.
    // "none" picks apps without a design, and a design id needs its ds: prefix. "other" takes in
    // apps with no category, hence 3, 2 and 5 beside 4. Every word must be found: "dog cat" fails
    // because app 2 has only "dog" and apps 1, 3 and 4 only "cat".
    const Case cases[] = {
        {"no filter: by owner then id", {}, {1, 3, 2, 4, 5}},
        {"design none", {.design = "none"}, {3, 4}},
        {"design ds:x", {.design = "ds:x"}, {1, 5}},
        {"bare design id", {.design = "x"}, {}},
        {"category other", {.category = "other"}, {3, 2, 4, 5}},
        {"category games", {.category = "games"}, {1}},
        {"owner", {.owner = "ann"}, {1, 3}},
        {"owner is exact", {.owner = "an"}, {}},
        {"hide mine", {.hide_mine = true}, {1, 3, 4, 5}},
        {"two mixed-case words", {.q = "  qUiZ    CAT "}, {1, 3}},
        {"a word in the owner's name", {.q = "catherine"}, {4}},
        {"only one of two words", {.q = "dog cat"}, {}},
    };
    for (const Case& c : cases) {
        const PublicPage page = page_public_apps(apps, c.query);
        EXPECT_EQ(ids_of(page), c.ids) << c.name;
        // Only total follows the filters. The other figures describe the whole list, so mine stays
        // 1 even when hide_mine drops that app, and designs names x once although two apps use it.
        EXPECT_EQ(page.total, c.ids.size()) << c.name;
        EXPECT_EQ(page.all, 5u) << c.name;
        EXPECT_EQ(page.mine, 1u) << c.name;
        EXPECT_EQ(page.designs, (std::vector<std::string>{"x", "y"})) << c.name;
    }
}

TEST(LocalListing, TheGalleryOrderAndItsTies) {
    auto rated = [](std::string owner, std::int64_t id, double rating, std::int64_t ratings,
                    std::int64_t updated) {
        PublicApp app = listed(std::move(owner), id, "t", updated);
        app.rating = rating;
        app.ratings = ratings;
        return app;
    };
    // The values make each tie-break decide something: c1 leads the 4.0 group with 3 ratings, c2
    // follows by its update at 20, and a1, a2 and b1 tie on everything but owner and id. The owner
    // "ab" has the best average but the fewest ratings, so it moves from first to last between the
    // two sorts.
    const std::vector<PublicApp> apps = {
        rated("b", 1, 4.0, 2, 10), rated("a", 2, 4.0, 2, 10), rated("a", 1, 4.0, 2, 10),
        rated("c", 1, 4.0, 3, 5),  rated("c", 2, 4.0, 2, 20), rated("ab", 9, 4.5, 1, 1),
    };
    auto order = [&](std::string sort) {
        std::vector<std::string> out;
        for (const PublicApp& app : page_public_apps(apps, PublicQuery{.sort = sort}).apps)
            out.push_back(app.owner + std::to_string(app.id));
        return out;
    };
    // Same average: more ratings, then the later update, then owner bytes, then id.
    EXPECT_EQ(order("rating"), (std::vector<std::string>{"ab9", "c1", "c2", "a1", "a2", "b1"}));
    // Same count: the average, then owner and id, never the update time.
    EXPECT_EQ(order("ratings"), (std::vector<std::string>{"c1", "a1", "a2", "b1", "c2", "ab9"}));
    // Another sort text, whatever its case, goes by update time.
    EXPECT_EQ(order("Rating"), (std::vector<std::string>{"c2", "a1", "a2", "b1", "c1", "ab9"}));
    // No sort text at all gives the same order as an unknown one.
    EXPECT_EQ(order(""), order("Rating"));

    std::vector<PublicApp> named = {listed("u", 1, "beta"), listed("u", 2, "Alpha"), listed("u", 3, "ÉCLAIR"),
                                    listed("u", 4, "alpha")};
    std::vector<std::int64_t> ids = ids_of(page_public_apps(named, PublicQuery{.sort = "name"}));
    // Case is ignored, so "Alpha" and "alpha" tie and go by id, 2 before 4. The title that starts
    // with a non-ASCII letter comes after the plain ones.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 4, 1, 3}));
}

TEST(PublicCalls, WithoutPagingTheWholeListIsFetchedForEveryPage) {
    FakeApiServer server;
    std::string list = "[";
    // Twelve apps with falling update times, so the default order is again 0 to 11. The doubled
    // braces are fmt's escape for literal ones, and every record but the first brings its own
    // leading comma.
    for (int i = 0; i < 12; ++i)
        list +=
            fmt::format(R"({}{{"owner":"u","owner_name":"U","id":{},"title":"T","prompt":"p","updated":{}}})",
                        i == 0 ? "" : ",", i, 100 - i);
    server.on("GET", "/v1/public/apps", Reply::json(200, list + "]"));
    auto client = connect(server, "");
    // The search text "t" matches all twelve titles "T". From position 10 only two are left, and
    // 10 + 5 is past 12, so there is no next cursor.
    auto page = fetch_public_apps(*client, PublicQuery{.limit = 5, .cursor = "10", .q = "t"});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(ids_of(*page), (std::vector<std::int64_t>{10, 11}));
    EXPECT_EQ(page->next, std::nullopt);
    // Neither the limit, the cursor nor the search text is sent; they are applied to the list
    // after it arrives.
    EXPECT_EQ(server.calls().back().target, "/v1/public/apps");
}

// ---- one public app ----

TEST(PublicCalls, OnePublicAppToOpen) {
    FakeApiServer server;
    server.set_health(Reply::json(200, std::string(kPagedHealth)));
    const std::string token = server.issue_token();
    // The owner "a/b?c" has to arrive escaped as one segment; unescaped, the ? would begin the
    // query and the request would miss this route.
    server.on_signed_in("GET", "/v1/public/apps/a%2Fb%3Fc/9",
                        Reply::json(200, R"({"id":9,"title":"Quiz","html":"<p>q</p>",)"
                                         R"("windows":{"extra":[],"columns":4},"pictures":[]})"));
    auto client = connect(server, token);
    auto app = get_public_app(*client, "a/b?c", 9);
    ASSERT_TRUE(app && *app) << (app ? "none" : app.error());
    EXPECT_EQ((*app)->title, "Quiz");
    EXPECT_EQ((*app)->html, "<p>q</p>");
    EXPECT_EQ(server.calls().back().target, "/v1/public/apps/a%2Fb%3Fc/9");

    // An unknown app is an empty result and not an error, as with the information call.
    app = get_public_app(*client, "a/b?c", 10);  // 404
    ASSERT_TRUE(app) << app.error();
    EXPECT_FALSE(*app);

    // Percent-encoding leaves dots alone, so "." and ".." would still act as path steps, and an
    // empty owner would leave an empty segment. Both calls refuse these names before sending,
    // which the unchanged request count proves.
    const std::size_t before = server.calls().size();
    for (std::string_view owner : {"..", ".", ""}) {
        app = get_public_app(*client, owner, 9);
        ASSERT_FALSE(app) << owner;
        EXPECT_EQ(app.error(), "That name cannot be part of a server address.");
        EXPECT_FALSE(get_public_app_info(*client, owner, 9)) << owner;
    }
    EXPECT_EQ(server.calls().size(), before);
}

// Runs the awaitable to its end on an io_context of its own. The client and the owner are moved
// into the call by value, so nothing in it refers to the caller's variables.
std::expected<std::optional<std::string>, std::string> thumb_of(std::shared_ptr<ApiClient> client,
                                                                std::string owner, std::int64_t id) {
    asio::io_context here;
    auto done =
        asio::co_spawn(here, get_public_app_thumb(std::move(client), std::move(owner), id), asio::use_future);
    // This must come before get(): the coroutine makes progress only while this context runs, and
    // waiting on the future first would block for good. run() returns once no work is left.
    here.run();
    return done.get();
}

TEST(PublicCalls, AThumbnailIsAwaitedAndItsAbsenceIsNoFailure) {
    FakeApiServer server;
    const std::string token = server.issue_token();
    server.on_signed_in("GET", "/v1/public/apps/o%20x/9/thumb",
                        Reply::text(200, "text/plain", "data:image/png;base64,AAAA"));
    auto client = connect(server, token);
    auto thumb = thumb_of(client, "o x", 9);
    ASSERT_TRUE(thumb && *thumb) << (thumb ? "none" : thumb.error());
    EXPECT_EQ(**thumb, "data:image/png;base64,AAAA");
    EXPECT_EQ(server.calls().back().header("Authorization"), "Bearer " + token);

    // A missing picture is a success with nothing in it, and it must leave the session signed in,
    // unlike the 401 below.
    thumb = thumb_of(client, "o x", 10);  // 404: no picture
    ASSERT_TRUE(thumb) << thumb.error();
    EXPECT_FALSE(*thumb);
    EXPECT_TRUE(client->is_signed_in());

    // The client still holds the token, so only the server's answer can tell it that the session
    // ended. The same picture that loaded above now gives 401, which fails the call and marks the
    // client signed out.
    server.revoke(token);
    thumb = thumb_of(client, "o x", 9);
    ASSERT_FALSE(thumb);
    EXPECT_EQ(thumb.error(), "signed_out: not signed in to the API server at " + server.base_url());
    EXPECT_FALSE(client->is_signed_in());

    // Signed out, the request still goes out.
    server.on("GET", "/v1/public/apps/o/1/thumb", Reply::text(200, "text/plain", "pic"));
    // An empty token connects without a session. The route above is set with on() because
    // on_signed_in() would answer such a request with 401.
    auto anonymous = connect(server, "");
    thumb = thumb_of(anonymous, "o", 1);
    ASSERT_TRUE(thumb && *thumb);
    EXPECT_EQ(**thumb, "pic");
}

// A null next reads as no further page, and a negative total is refused rather than wrapped into a
// huge count.
TEST(GalleryRecords, PageAndRatingReaders) {
    auto page = read_from_text(R"({"apps":[],"next":null,"total":0,"all":3,"mine":0,"designs":[]})",
                               public_page_from_json);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->next, std::nullopt);
    EXPECT_EQ(page->all, 3u);
    EXPECT_FALSE(
        read_from_text(R"({"apps":[],"total":-1,"all":3,"mine":0,"designs":[]})", public_page_from_json));

    // Only the name, stars and update time are given, so user_id and comment read as empty text
    // and mine as false. Stars have no default: without them the rating is refused.
    auto rating = read_from_text(R"({"user_name":"Ann","stars":4,"updated":7})", app_rating_from_json);
    ASSERT_TRUE(rating) << rating.error();
    EXPECT_EQ(rating->user_id, "");
    EXPECT_EQ(rating->comment, "");
    EXPECT_FALSE(rating->mine);
    EXPECT_EQ(read_from_text(R"({"user_name":"Ann","updated":7})", app_rating_from_json).error(),
              "missing field `stars`");
}

}  // namespace
}  // namespace brelin::api
