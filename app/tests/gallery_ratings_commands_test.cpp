// Ratings, the rating bar of the app on screen, reports, blocks and terms through the IPC entry, against a
// loopback fake Brelin server, with the exact texts the page recognises.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/tests/gallery_fixture.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

using api::testing::Reply;
using testing::GalleryServer;
using Library = GalleryServer::Library;

// Each test picks where the library lives and whether anyone is signed in, since those two choices
// decide which commands may reach the server and which refuse or answer empty on their own. The
// server's recorded requests are checked as closely as the answers: an empty list proves a refusal
// was made locally, and the last entry shows the method and body sent. Rating bars are reached in
// two ways, from a copy's stored origin or from the gallery app just opened. This health answer
// differs from the fixture's default only in switching ratings off.
constexpr std::string_view kNoRatingsHealth =
    R"({"name":"moxalt-server","version":"1.4.0","protocol":2,"public_pages":true,"ratings":false})";
// The stars add up to 5 + 4 + 4 + 2 = 15, an average of 3.75 over four ratings. The second entry
// is marked as the person's own, and the last two have no user_id.
constexpr std::string_view kFourRatings =
    R"([{"user_id":"u5","user_name":"Cy","stars":5,"updated":1},)"
    R"({"user_id":"u-1","user_name":"Ada","stars":4,"comment":"mine","updated":2,"mine":true},)"
    R"({"user_name":"Di","stars":4,"updated":3},{"user_name":"Ed","stars":2,"updated":4}])";
// Its 4.5 from 2 ratings differs on purpose from the 3.75 from 4 of the list above, so a bar's
// numbers show which of the two they were taken from.
constexpr std::string_view kInfo =
    R"({"owner":"o","owner_name":"Ann","id":9,"title":"Quiz","prompt":"p","updated":1,"rating":4.5,"ratings":2})";

// ---- list_app_ratings, rate_public_app ----

TEST(ListAppRatings, EmptyWhenUnratedSignedOutOrSwitchedOff) {
    {
        GalleryServer g(Library::server_signed_in);
        g.server.on_signed_in("GET", "/v1/public/apps/o/9/ratings", Reply::json(200, "[]"));
        EXPECT_EQ(g.call("list_app_ratings", {{"owner", "o"}, {"id", 9}}).json(), OrderedJson::array());
        // Replaces the empty list registered above for the same target, so the next call sees four
        // ratings.
        g.server.on_signed_in("GET", "/v1/public/apps/o/9/ratings",
                              Reply::json(200, std::string(kFourRatings)));
        auto list = g.call("list_app_ratings", {{"owner", "o"}, {"id", 9}});
        ASSERT_TRUE(list.ok()) << list.error();
        ASSERT_EQ(list.json().size(), 4u);
        EXPECT_EQ(
            list.json()[1].dump(),
            R"({"user_id":"u-1","user_name":"Ada","stars":4,"comment":"mine","updated":2,"mine":true})");
        // A rating without a user_id gets an empty string, so the page finds the key in every
        // entry.
        EXPECT_EQ(list.json()[2]["user_id"], "");
    }
    // Three reasons to answer an empty list: no session on the server library, a library on this
    // computer even with a web session, and ratings switched off by the server.
    for (auto [where, health] : {std::pair{Library::server_signed_out, testing::kGalleryHealth},
                                 std::pair{Library::local_signed_in, testing::kGalleryHealth},
                                 std::pair{Library::server_signed_in, kNoRatingsHealth}}) {
        GalleryServer g(where, health);
        // A full list is offered without a session, so a command that asked anyway would return
        // four ratings. The empty list and the untouched server together show that it did not ask.
        g.server.on("GET", "/v1/public/apps/o/9/ratings", Reply::json(200, std::string(kFourRatings)));
        EXPECT_EQ(g.call("list_app_ratings", {{"owner", "o"}, {"id", 9}}).json(), OrderedJson::array());
        EXPECT_TRUE(g.server.calls().empty());
    }
}

TEST(RatePublicApp, TheTextsAndTheRemovalOfARating) {
    // Zero stars stands for removing the rating, and the comment then plays no part. The refusals
    // below come in the order of their causes: no server library, ratings switched off, no
    // session.
    const OrderedJson args = {{"owner", "o"}, {"id", 9}, {"stars", 0}, {"comment", ""}};
    EXPECT_EQ(GalleryServer(Library::local_signed_in).call("rate_public_app", args).error(),
              "Ratings need a Brelin server.");
    EXPECT_EQ(
        GalleryServer(Library::server_signed_in, kNoRatingsHealth).call("rate_public_app", args).error(),
        "Ratings are turned off on this server.");
    EXPECT_EQ(GalleryServer(Library::server_signed_out).call("rate_public_app", args).error(), "signed_out");

    GalleryServer g(Library::server_signed_in);
    auto removed = g.call("rate_public_app", args);  // never rated: the server's 404 counts as done
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(removed.json(), nullptr);
    EXPECT_EQ(g.server.calls().back().method, "DELETE");

    g.server.on_signed_in("PUT", "/v1/public/apps/o/9/ratings", api::testing::no_content());
    // A copy of the arguments, because the originals have to keep their zero stars for removal.
    // Any rating above zero is sent with PUT, and owner and id travel in the path rather than in
    // the body.
    OrderedJson rate = args;
    rate["stars"] = 5;
    rate["comment"] = "great";
    ASSERT_TRUE(g.call("rate_public_app", rate).ok());
    EXPECT_EQ(g.server.calls().back().body, R"({"comment":"great","stars":5})");
}

// ---- current_app_public, current_app_rating ----

std::int64_t add_app(GalleryServer& g, const std::string& html) {
    // Puts an app straight into the store without going through a command, so no origin or
    // conversation comes with it. Tests that need those add them by hand. The HTML differs between
    // apps to keep them separate.
    return g.app->store->insert_app("p", "App", html, "test", "", "").value();
}

TEST(CurrentAppPublic, NullWithoutAnAppElseTheLibrarysFlag) {
    GalleryServer g(Library::local_signed_in);
    // Null means no app is on screen, which the page must be able to tell from false, an app that
    // is private.
    EXPECT_EQ(g.call("current_app_public", {{"task", 1}}).json(), nullptr);
    const std::int64_t id = add_app(g, "<p>1</p>");
    g.app->open(1, id);
    EXPECT_EQ(g.call("current_app_public", {{"task", 1}}).json(), false);
    ASSERT_TRUE(g.app->store->set_app_public(id, true));
    EXPECT_EQ(g.call("current_app_public", {{"task", 1}}).json(), true);
}

// The average and count are worked out from the list of ratings, while the owner's name comes from
// the public information. Both requests are needed for a complete bar.
TEST(CurrentAppRating, ACopyOfSomeoneElsesAppWithItsRatings) {
    GalleryServer g(Library::server_signed_in);
    g.server.on_signed_in("GET", "/v1/public/apps/o/9/ratings", Reply::json(200, std::string(kFourRatings)));
    g.server.on_signed_in("GET", "/v1/public/apps/o/9/info", Reply::json(200, std::string(kInfo)));
    EXPECT_EQ(g.call("current_app_rating", {{"task", 1}}).json(), nullptr);

    const std::int64_t id = add_app(g, "<p>copy</p>");
    // Writes the origin by hand in the form that opening a gallery app stores, owner, slash, id.
    // That alone makes this app a copy of the public app 9.
    g.app->store->meta_set("origin." + std::to_string(id), "o/9");
    g.app->open(1, id);
    auto bar = g.call("current_app_rating", {{"task", 1}});
    ASSERT_TRUE(bar.ok()) << bar.error();
    // 15 stars over four ratings give 3.75, not the 4.5 of the public information. "mine" is the
    // entry the server marked as such, passed on whole, and "own" is false because the owner is
    // someone else.
    EXPECT_EQ(bar.json().dump(),
              R"({"owner":"o","id":9,"rating":3.75,"ratings":4,"mine":{"user_id":"u-1","user_name":"Ada",)"
              R"("stars":4,"comment":"mine","updated":2,"mine":true},"own":false,"owner_name":"Ann"})");
}

TEST(CurrentAppRating, ThePersonsOwnPublicAppAndWhatShowsNothing) {
    GalleryServer g(Library::server_signed_in);
    // The person's identity is needed to build the address of their own app: the owner in the path
    // is u-1 and the id is the library's.
    g.server.on_signed_in(
        "GET", "/v1/auth/me",
        Reply::json(200, R"({"id":"u-1","email":"ada@example.com","name":"Ada","role":"user"})"));
    const std::int64_t own = add_app(g, "<p>own</p>");
    g.server.on_signed_in("GET", "/v1/public/apps/u-1/" + std::to_string(own) + "/ratings",
                          Reply::json(200, "[]"));
    g.app->open(1, own);
    // A private app has no bar even though the server would answer its ratings, as the reply for
    // them is already registered.
    EXPECT_EQ(g.call("current_app_rating", {{"task", 1}}).json(), nullptr);  // private
    ASSERT_TRUE(g.app->store->set_app_public(own, true));
    auto bar = g.call("current_app_rating", {{"task", 1}});
    ASSERT_TRUE(bar.ok()) << bar.error();
    // An own public app that nobody has rated still gets a bar, with zeros and no "mine". Null is
    // kept for apps that have no bar at all.
    EXPECT_EQ(bar.json().dump(),
              fmt::format(R"({{"owner":"u-1","id":{},"rating":0.0,"ratings":0,"mine":null,)"
                          R"("own":true,"owner_name":null}})",
                          own));

    // A wrong reading of these would find ratings here.
    for (const char* id : {"0", "12", "9223372036854775807"})
        g.server.on_signed_in("GET", std::string("/v1/public/apps/o/") + id + "/ratings",
                              Reply::json(200, "[]"));
    // Each origin is malformed in its own way: letters after the number, no slash, no number, a
    // number too large for 64 bits, a space inside. Lenient reading would turn "o/12a" or "o/1 2"
    // into 12, "o/" into 0 and the long number into the largest 64-bit value, which are the three
    // ids registered above. Null shows that none of them was accepted.
    for (const char* origin : {"o/12a", "o12", "o/", "o/99999999999999999999", "o/1 2"}) {
        const std::int64_t copy = add_app(g, std::string("<p>") + origin + "</p>");
        g.app->store->meta_set("origin." + std::to_string(copy), origin);
        g.app->open(2, copy);
        EXPECT_EQ(g.call("current_app_rating", {{"task", 2}}).json(), nullptr) << origin;
    }
    // Ratings that fail to load show nothing rather than an error.
    const std::int64_t copy = add_app(g, "<p>failing</p>");
    g.app->store->meta_set("origin." + std::to_string(copy), "o/+7");
    g.server.on("GET", "/v1/public/apps/o/7/ratings", Reply::json(500, "down"));
    // A third task keeps this case apart from the ones above. The command must succeed and answer
    // null, which is why success is checked before the value.
    g.app->open(3, copy);
    auto failed = g.call("current_app_rating", {{"task", 3}});
    ASSERT_TRUE(failed.ok()) << failed.error();
    EXPECT_EQ(failed.json(), nullptr);
}

// Both libraries get the same replies and the same open call, so the difference in the answer
// comes from where the library lives alone.
TEST(CurrentAppRating, SignedOutFromThePublicInformationOnAServerLibraryOnly) {
    for (Library where : {Library::server_signed_out, Library::local_signed_out}) {
        GalleryServer g(where);
        g.server.on("GET", "/v1/public/apps/o/9/info", Reply::json(200, std::string(kInfo)));
        g.server.on("GET", "/v1/public/apps/o/9",
                    Reply::json(200, R"({"id":9,"title":"Quiz","html":"<p>q</p>",)"
                                     R"("windows":{"extra":[],"columns":4}})"));
        // Opening the app is what tells the task which public app it shows. On the signed-out
        // server library nothing is stored, so the bar has to rely on what the conversation
        // remembers.
        ASSERT_TRUE(
            g.call("open_public_app", {{"task", 1}, {"owner", "o"}, {"id", 9}, {"prompt", "p"}}).ok());
        auto bar = g.call("current_app_rating", {{"task", 1}});
        ASSERT_TRUE(bar.ok()) << bar.error();
        // A library on this computer has no rating bar even though the public information is there
        // to be read.
        if (where == Library::local_signed_out) {
            EXPECT_EQ(bar.json(), nullptr);
            continue;
        }
        // The 4.5 and 2 come from the public information, since the list of ratings needs a
        // session. With nobody signed in, "mine" is null and "own" is false.
        EXPECT_EQ(bar.json().dump(),
                  R"({"owner":"o","id":9,"rating":4.5,"ratings":2,"mine":null,"own":false,)"
                  R"("owner_name":"Ann"})");
    }
}

// ---- reports and blocks ----

TEST(ReportPublicApp, WhatIsSentAndTheRefusalTexts) {
    GalleryServer g(Library::server_signed_in);
    g.server.on_signed_in("POST", "/v1/public/apps/o/9/report", api::testing::no_content());
    OrderedJson args = {{"owner", "o"}, {"id", 9}, {"reason", "spam"}, {"message", "buy"}};
    ASSERT_TRUE(g.call("report_public_app", args).ok());
    // Only the reason and message are in the body; owner and id are in the path. Without a userId
    // the report is about the app itself.
    EXPECT_EQ(g.server.calls().back().body, R"({"message":"buy","reason":"spam"})");
    // An empty userId counts as absent and must not be sent as an empty user_id. A filled one,
    // further down, is sent and makes the report about that person's rating or comment.
    args["userId"] = "";
    ASSERT_TRUE(g.call("report_public_app", args).ok());
    EXPECT_EQ(g.server.calls().back().body, R"({"message":"buy","reason":"spam"})");
    args["userId"] = "u5";
    ASSERT_TRUE(g.call("report_public_app", args).ok());
    EXPECT_EQ(g.server.calls().back().body, R"({"message":"buy","reason":"spam","user_id":"u5"})");

    args["id"] = 10;
    // A 404 gets a fixed text of the app's own. For a 422 the server's words are shown instead,
    // with the spaces and the line break around them trimmed.
    g.server.on("POST", "/v1/public/apps/o/10/report", Reply::text(404, "text/plain", ""));
    EXPECT_EQ(g.call("report_public_app", args).error(), "That app is no longer public.");
    g.server.on("POST", "/v1/public/apps/o/10/report",
                Reply::text(422, "text/plain", "  Already reported.\n"));
    EXPECT_EQ(g.call("report_public_app", args).error(), "Already reported.");
}

TEST(BlockPerson, BlockingUnblockingAndRefusedNames) {
    GalleryServer g(Library::server_signed_in);
    // The slash in the name is escaped to %2F, so both methods address one person and not a path
    // below "a".
    g.server.on_signed_in("PUT", "/v1/blocks/a%2Fb", api::testing::no_content());
    g.server.on_signed_in("DELETE", "/v1/blocks/a%2Fb", api::testing::no_content());
    EXPECT_EQ(g.call("block_person", {{"user", "a/b"}, {"block", true}}).json(), nullptr);
    EXPECT_EQ(g.call("block_person", {{"user", "a/b"}, {"block", false}}).json(), nullptr);
    EXPECT_EQ(g.server.calls().back().method, "DELETE");
    EXPECT_EQ(g.server.calls().back().target, "/v1/blocks/a%2Fb");
    // Remembers the number of requests so far, to show afterwards that none of the refused names
    // reached the server.
    const std::size_t before = g.server.calls().size();
    // Names that could climb out of the path, or begin a query or fragment, are refused before an
    // address is built. A single dot passes this check and is stopped by a later one with a
    // different text.
    for (std::string user : {"..", "a?b", "x#", "../groups"})
        EXPECT_EQ(g.call("block_person", {{"user", user}, {"block", true}}).error(), "Not a groups call.")
            << user;
    EXPECT_EQ(g.call("block_person", {{"user", "."}, {"block", true}}).error(),
              "That name cannot be part of a server address.");
    EXPECT_EQ(g.server.calls().size(), before);
    // Unblocking someone the server does not know is an error, unlike removing a rating that was
    // never given, where the same not-found reply counts as done.
    EXPECT_EQ(g.call("block_person", {{"user", "nobody"}, {"block", false}}).error(), "Not found.");

    g.server.on_signed_in("GET", "/v1/blocks", Reply::json(200, "[]"));
    EXPECT_EQ(g.call("blocked_people").json(), OrderedJson::array());
}

// Reports and blocks need a session but not a server library: a web session beside a library on
// this computer is enough, where ratings would be refused.
TEST(Moderation, AWebSessionOnALocalLibraryAndNoSessionAtAll) {
    GalleryServer web(Library::local_signed_in);
    web.server.on_signed_in("GET", "/v1/blocks", Reply::json(200, R"([{"id":"u5","name":"Cy","at":7}])"));
    auto listed = web.call("blocked_people");
    ASSERT_TRUE(listed.ok()) << listed.error();
    // The entries come back with their keys in alphabetical order, not in the order the server
    // sent them, so the expected text starts with "at".
    EXPECT_EQ(listed.json().dump(), R"([{"at":7,"id":"u5","name":"Cy"}])");

    for (Library where : {Library::local_signed_out, Library::server_signed_out}) {
        GalleryServer g(where);
        EXPECT_EQ(g.call("blocked_people").error(), "Sign in to report or block.");
        EXPECT_EQ(g.call("block_person", {{"user", "u5"}, {"block", true}}).error(),
                  "Sign in to report or block.");
        EXPECT_EQ(
            g.call("report_public_app", {{"owner", "o"}, {"id", 9}, {"reason", "spam"}, {"message", ""}})
                .error(),
            "Sign in to report or block.");
        // The sign-in text is given without asking the server, for each of the three commands and
        // both kinds of library.
        EXPECT_TRUE(g.server.calls().empty());
    }
}

// ---- terms ----

TEST(Terms, StateAndAgreement) {
    {
        // Without a session the state is null, so the page has nothing to ask, while agreeing is
        // an error because it was an explicit wish that cannot be met.
        GalleryServer g(Library::local_signed_out);
        EXPECT_EQ(g.call("terms_state").json(), nullptr);
        EXPECT_EQ(g.call("agree_to_terms").error(), "Sign in to agree to the Terms of Service.");
        EXPECT_TRUE(g.server.calls().empty());
    }
    GalleryServer g(Library::server_signed_in);
    // A server without terms: null, and agreeing sends no PUT.
    EXPECT_EQ(g.call("terms_state").json(), nullptr);
    EXPECT_EQ(g.call("agree_to_terms").json(), nullptr);
    // Agreeing first reads the current terms and sends PUT only when there are some. With none
    // registered the reading finds nothing, and only GET requests remain.
    for (const auto& request : g.server.calls()) EXPECT_EQ(request.method, "GET");

    g.server.on_signed_in("GET", "/v1/account/terms",
                          Reply::json(200, R"({"current":"v3","accepted":"v2","agreed":false})"));
    // Only the agreed flag is passed on; the version names v3 and v2 stay behind the command.
    EXPECT_EQ(g.call("terms_state").json().dump(), R"({"agreed":false})");
    g.server.on("PUT", "/v1/account/terms", Reply::text(409, "text/plain", ""));
    EXPECT_EQ(g.call("agree_to_terms").error(), "The terms have changed since. Read them again to agree.");
    // The version sent is the current one just read, v3, and not the accepted v2. A 409 then means
    // the terms changed between reading and agreeing, so the person is asked to read them again.
    EXPECT_EQ(g.server.calls().back().body, R"({"version":"v3"})");
}

}  // namespace
}  // namespace brelin
