// Ratings, reports and the terms agreement against a loopback fake server: what each sends, and the texts of
// the statuses they treat apart.
#include "core/api/rating_calls.hpp"

#include <gtest/gtest.h>

#include "core/api/tests/signed_in_client.hpp"

namespace brelin::api {
namespace {

using testing::Reply;
using testing::SignedInClient;

// The client turns the JSON array into AppRating values, and the list keeps the order in which the
// server wrote the entries.
TEST(RatingCalls, TheRatingsOfAnAppInTheServersOrder) {
    SignedInClient s;
    s.server.on_signed_in(
        "GET", "/v1/public/apps/o/9/ratings",
        Reply::json(200, R"([{"user_id":"u2","user_name":"Bo","stars":2,"comment":"meh",)"
                         R"("updated":5,"mine":true},{"user_name":"Ann","stars":5,"updated":3}])"));
    auto ratings = get_app_ratings(*s.client, "o", 9);
    ASSERT_TRUE(ratings) << ratings.error();
    ASSERT_EQ(ratings->size(), 2u);
    EXPECT_EQ((*ratings)[0], (AppRating{"u2", "Bo", 2, "meh", 5, true}));
    // Ann's entry has no user_id, comment or mine; they read as two empty strings and false
    // instead of failing the call.
    EXPECT_EQ((*ratings)[1], (AppRating{"", "Ann", 5, "", 3, false}));
    EXPECT_EQ(s.server.calls().back().header("Authorization"), "Bearer " + s.token);

    // A user_name has no default, unlike the user_id above, so an entry without one makes the call
    // an error even though the server answered 200.
    s.server.on_signed_in("GET", "/v1/public/apps/o/8/ratings", Reply::json(200, R"([{"stars":1}])"));
    EXPECT_EQ(get_app_ratings(*s.client, "o", 8).error(), "Failed to read JSON: missing field `user_name`");
}

// The star count picks the request: 4 goes out as a PUT with a JSON body, 0 as a DELETE with an
// empty body.
TEST(RatingCalls, RatingPutsAndZeroStarsDeletes) {
    SignedInClient s;
    s.server.on_signed_in("PUT", "/v1/public/apps/o/9/ratings", testing::no_content());
    ASSERT_TRUE(put_app_rating(*s.client, "o", 9, 4, "nice \"one\""));
    // The body is compared as exact text, so the keys must stay in this order, comment before
    // stars, and quotes inside the comment must be escaped.
    EXPECT_EQ(s.last_body(), R"({"comment":"nice \"one\"","stars":4})");
    EXPECT_EQ(s.server.calls().back().header("Content-Type"), "application/json");

    // Never rated: the server's 404 to the removal counts as done.
    ASSERT_TRUE(put_app_rating(*s.client, "o", 9, 0, ""));
    EXPECT_EQ(s.server.calls().back().method, "DELETE");
    EXPECT_EQ(s.server.calls().back().body, "");

    // A 404 to a rating is a failure, as is a refused session (which then expires).
    auto refused = put_app_rating(*s.client, "o", 10, 3, "");
    ASSERT_FALSE(refused);
    // Only the start is compared, which leaves the text after the status free. App 10 has no route
    // here, so even a rating of 3 stars gets the 404.
    EXPECT_TRUE(refused.error().starts_with("the API server at " + s.server.base_url() + " answered 404"));
    s.server.revoke(s.token);
    // App 9 still has its PUT route, so this refusal comes from the revoked token and not from a
    // missing path.
    EXPECT_EQ(put_app_rating(*s.client, "o", 9, 5, "").error(),
              "signed_out: not signed in to the API server at " + s.server.base_url());
    EXPECT_FALSE(s.client->is_signed_in());
}

TEST(RatingCalls, ReportsAndTheirRefusals) {
    SignedInClient s;
    s.server.on_signed_in("POST", "/v1/public/apps/o/9/report", testing::no_content());
    // An empty user id leaves the user_id key out of the body, whereas an empty message is still
    // sent as an empty string, as the second report shows.
    ASSERT_TRUE(post_app_report(*s.client, "o", 9, "spam", "buy now", ""));
    EXPECT_EQ(s.last_body(), R"({"message":"buy now","reason":"spam"})");
    ASSERT_TRUE(post_app_report(*s.client, "o", 9, "offensive", "", "u-3"));
    EXPECT_EQ(s.last_body(), R"({"message":"","reason":"offensive","user_id":"u-3"})");

    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // For 400, 404 and 422 the server's own words become the error once the white space around
    // them is trimmed. A body that is empty after trimming, such as the 400 with only blanks,
    // falls back to the fixed sentence.
    const Case cases[] = {
        {404, "", "That app is no longer public."},
        {422, "  Already reported.\n", "Already reported."},
        {400, " \n\t", "That app is no longer public."},
        {400, "Reason unknown.", "Reason unknown."},
    };
    for (const Case& c : cases) {
        // Each round registers the same path again and relies on the newest reply replacing the
        // one before.
        s.server.on("POST", "/v1/public/apps/o/7/report", Reply::text(c.status, "text/plain", c.body));
        auto sent = post_app_report(*s.client, "o", 7, "spam", "", "");
        ASSERT_FALSE(sent) << c.status;
        EXPECT_EQ(sent.error(), c.error) << c.status;
    }
    // A 500 is outside that group: its body is not shown alone but follows the server's address
    // and the status.
    s.server.on("POST", "/v1/public/apps/o/7/report", Reply::text(500, "text/plain", "broken"));
    EXPECT_EQ(post_app_report(*s.client, "o", 7, "spam", "", "").error(),
              "the API server at " + s.server.base_url() + " answered 500 broken");
}

// Agreeing takes two requests: a GET to learn the current version, then a PUT that sends it back.
TEST(RatingCalls, AgreeingToTheTermsNamesTheCurrentVersion) {
    SignedInClient s;
    // No terms on this server: nothing is sent after the look.
    ASSERT_TRUE(put_terms_agreement(*s.client));
    // A count of one also relies on the signed-in fixture starting with no recorded calls.
    EXPECT_EQ(s.server.calls().size(), 1u);
    EXPECT_EQ(s.server.calls().back().method, "GET");

    s.server.on_signed_in("GET", "/v1/account/terms",
                          Reply::json(200, R"({"current":"2026-03","agreed":false})"));
    s.server.on_signed_in("PUT", "/v1/account/terms", testing::no_content());
    ASSERT_TRUE(put_terms_agreement(*s.client));
    EXPECT_EQ(s.last_body(), R"({"version":"2026-03"})");

    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {409, "", "The terms have changed since. Read them again to agree."},
        {422, " Too late. ", "Too late."},
        {400, "\n", "The terms have changed since. Read them again to agree."},
    };
    // The GET route set above still answers in each round, so the call gets as far as the PUT
    // whose reply is being varied.
    for (const Case& c : cases) {
        s.server.on("PUT", "/v1/account/terms", Reply::text(c.status, "text/plain", c.body));
        EXPECT_EQ(put_terms_agreement(*s.client).error(), c.error) << c.status;
    }
    s.server.on("GET", "/v1/account/terms", Reply::json(500, "down"));
    // The count is taken before the call so that one more request proves the failed GET ended it
    // and no PUT followed.
    const std::size_t before = s.server.calls().size();
    EXPECT_EQ(put_terms_agreement(*s.client).error(),
              "the API server at " + s.server.base_url() + " answered 500 down");
    EXPECT_EQ(s.server.calls().size(), before + 1);
}

// The owner becomes one segment of the request path, where an empty string, a single dot or a
// double dot would change which address is meant. The check therefore has to come before the
// request is sent.
TEST(RatingCalls, AnOwnerThatCannotBeOneSegmentSendsNothing) {
    SignedInClient s;
    EXPECT_EQ(get_app_ratings(*s.client, "..", 1).error(), "That name cannot be part of a server address.");
    EXPECT_FALSE(put_app_rating(*s.client, ".", 1, 3, ""));
    EXPECT_FALSE(post_app_report(*s.client, "", 1, "spam", "", ""));
    EXPECT_TRUE(s.server.calls().empty());
}

}  // namespace
}  // namespace brelin::api
