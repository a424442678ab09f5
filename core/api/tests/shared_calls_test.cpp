// The shared-data, groups and invitation calls against a loopback fake: the groups guard (nothing sent for a
// refused call), the answers' forms, and the invitation texts.
#include "core/api/shared_calls.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/api/tests/signed_in_client.hpp"

namespace brelin::api {
namespace {

using testing::Reply;

using Fixture = testing::SignedInClient;

// Makes the groups, shared-data and invitation calls on a signed-in client and checks both what
// each call returns and what the fake server received. A test registers answers by method and
// target, then calls. The server's record grows in call order, so calls().back() is the request
// just made and has to be read before the next one. A call refused on the client's side shows as
// an error with that record unchanged. Results are dereferenced on success and read through
// error() on failure.
TEST(GroupsCall, TheGuardRefusesWithoutSendingAnything) {
    struct Case {
        std::string method, path;
        bool allowed;
    };
    // The allowed names must end at a segment boundary: "/v1/groups2" and "/v1/blocks-all" fail
    // although they begin with an allowed path, while a trailing slash passes. The method is
    // matched by case. Dot segments are refused in plain and percent-encoded form, with hex digits
    // in either case.
    const std::vector<Case> cases = {
        {"GET", "/v1/groups", true},
        {"GET", "/v1/groups/", true},
        {"GET", "/v1/blocks", true},
        {"DELETE", "/v1/blocks/u-1", true},
        {"GET", "/v1/groupsabc", false},
        {"GET", "/v1/groups2", false},
        {"GET", "/v1/blocks-all", false},
        {"GET", "/v1/blocksx/u-1", false},
        {"PATCH", "/v1/groups/g1/members", true},
        {"GET", "/v1/group", false},
        {"get", "/v1/groups", false},
        {"HEAD", "/v1/groups", false},
        {"OPTIONS", "/v1/groups", false},
        {"GET", "/v1/groups/../account", false},
        {"GET", "/v1/groups/%2E%2E/admin", false},
        {"GET", "/v1/groups/%2e%2e/admin", false},
        {"GET", "/v1/groups/a b", false},
        {"GET", "/v1/groups/a\\..\\b", false},
        {"GET", "/v1/groups/a\\b", false},
        {"GET", "/v1/groups/a\tb", false},
        {"GET", "/v1/groups?all=1", false},
        {"GET", "/v1/groups#x", false},
        {"GET", "/v1/account", false},
        {"GET", "https://elsewhere.example/v1/groups", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        EXPECT_EQ(is_groups_call(c.method, c.path), c.allowed);
        // Allowed rows check the predicate alone, since no answer is registered for them.
        if (c.allowed) continue;
        // A fresh fixture for each refused row starts with an empty record, so the emptiness check
        // speaks for this row only.
        Fixture fx;
        auto refused = groups_call(*fx.client, c.method, c.path, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Not a groups call.");
        EXPECT_TRUE(fx.server.calls().empty());
    }
}

// Success bodies take three forms: JSON is parsed, an empty or blank body becomes null, and other
// text becomes a JSON string. Among the failures, 404 gives a fixed text, 422 passes the server's
// text on, and 500 names the server, the status and the body.
TEST(GroupsCall, AnswersAndFailures) {
    Fixture fx;
    fx.server.on_signed_in("GET", "/v1/groups", Reply::json(200, R"([{"id":"g1"}])"));
    fx.server.on_signed_in("DELETE", "/v1/groups/g1", testing::no_content());
    fx.server.on_signed_in("PUT", "/v1/groups/g2", Reply::text(200, "text/plain", "  \n"));
    fx.server.on_signed_in("POST", "/v1/groups/g3", Reply::text(200, "text/plain", "joined"));
    // The body of this 404 must not reach the caller, who gets "Not found." instead of "no such
    // group".
    fx.server.on_signed_in("GET", "/v1/groups/none", Reply::json(404, R"({"error":"no such group"})"));
    fx.server.on_signed_in("POST", "/v1/groups/bad", Reply::text(422, "text/plain", "Name is taken."));
    fx.server.on_signed_in("GET", "/v1/groups/down", Reply::text(500, "text/plain", "oops"));

    EXPECT_EQ(to_json_text(*groups_call(*fx.client, "GET", "/v1/groups", std::nullopt)), R"([{"id":"g1"}])");
    EXPECT_TRUE(groups_call(*fx.client, "DELETE", "/v1/groups/g1", std::nullopt)->is_null());
    // The result is kept in a variable so that a failure prints its error before anything
    // dereferences it. This call also carries a body, which the two checks of the recorded request
    // rely on.
    auto blank = groups_call(*fx.client, "PUT", "/v1/groups/g2", Json{{"name", "x"}});
    ASSERT_TRUE(blank) << blank.error();
    EXPECT_TRUE(blank->is_null()) << blank->dump();
    EXPECT_EQ(fx.server.calls().back().body, R"({"name":"x"})");
    EXPECT_EQ(fx.server.calls().back().header("Content-Type"), "application/json");
    EXPECT_EQ(*groups_call(*fx.client, "POST", "/v1/groups/g3", std::nullopt), Json("joined"));
    // A call with nullopt sends an empty body, not "null" or "{}".
    EXPECT_EQ(fx.server.calls().back().body, "");
    EXPECT_EQ(groups_call(*fx.client, "GET", "/v1/groups/none", std::nullopt).error(), "Not found.");
    EXPECT_EQ(groups_call(*fx.client, "POST", "/v1/groups/bad", std::nullopt).error(), "Name is taken.");
    EXPECT_EQ(groups_call(*fx.client, "GET", "/v1/groups/down", std::nullopt).error(),
              "the API server at " + fx.server.base_url() + " answered 500 oops");
}

TEST(SharedData, KeyPairAndSpaces) {
    Fixture fx;
    fx.server.on_signed_in("PUT", "/v1/gun/key", Reply::json(200, "{}"));
    fx.server.on_signed_in("POST", "/v1/gun/spaces", Reply::json(200, "{}"));
    // The pair travels whole under "pair", with "pub" and "epub" repeated beside it. Parsing and
    // dumping the recorded body sorts its keys, so the comparison does not depend on the order in
    // which they were sent.
    ASSERT_TRUE(put_gun_key(*fx.client, Json{{"pub", "P"}, {"epub", "E"}, {"priv", "secret"}}));
    EXPECT_EQ(parse_json(fx.server.calls().back().body)->dump(),
              R"({"epub":"E","pair":{"epub":"E","priv":"secret","pub":"P"},"pub":"P"})");
    // A value that is not an object is still sent as the pair, with null for the two members that
    // cannot be found in it.
    ASSERT_TRUE(put_gun_key(*fx.client, Json("not a pair")));
    EXPECT_EQ(parse_json(fx.server.calls().back().body)->dump(),
              R"({"epub":null,"pair":"not a pair","pub":null})");
    // The uid goes in the body, so its slashes stay as they are, unlike those of a path segment.
    ASSERT_TRUE(post_gun_space(*fx.client, "space/with/slashes"));
    EXPECT_EQ(fx.server.calls().back().body, R"({"uid":"space/with/slashes"})");

    // A 401 is reported by rule A without expiring the session.
    fx.server.on("POST", "/v1/gun/spaces", Reply::text(401, "text/plain", "no"));
    // The "signed_out:" prefix alone does not prove that the client dropped its session:
    // is_signed_in() stays true after this answer.
    EXPECT_EQ(post_gun_space(*fx.client, "s").error(),
              "signed_out: not signed in to the API server at " + fx.server.base_url());
    EXPECT_TRUE(fx.client->is_signed_in());
}

TEST(Invites, PathsTextsAndRefusedNames) {
    Fixture fx;
    // Targets are registered as they go over the wire: the space in "ada l" is sent as "%20", not
    // as a plus sign.
    fx.server.on_signed_in("GET", "/v1/admin/invites?user=ada%20l", Reply::json(200, R"([{"code":"c1"}])"));
    fx.server.on_signed_in("POST", "/v1/admin/invites/a%2Fb%3Fc/revoke", Reply::json(200, R"({"ok":true})"));
    fx.server.on_signed_in("POST", "/v1/admin/invites/revoke-code", Reply::json(200, R"({"revoked":1})"));
    fx.server.on_signed_in("GET", "/v1/admin/invites/empty", Reply::text(200, "application/json", ""));
    fx.server.on_signed_in("GET", "/v1/admin/invites/blank403", Reply::text(403, "text/plain", " "));
    fx.server.on_signed_in("GET", "/v1/admin/invites/text403",
                           Reply::text(403, "text/plain", " Admins only. "));
    fx.server.on_signed_in("GET", "/v1/admin/invites/blank404", Reply::text(404, "text/plain", "\n"));
    fx.server.on_signed_in("GET", "/v1/admin/invites/text404", Reply::text(404, "text/plain", "  gone \n"));

    EXPECT_TRUE(fetch_invites(*fx.client, "GET", {}, std::pair<std::string, std::string>{"user", "ada l"},
                              std::nullopt));
    // Each list element is one path segment. The "/" and "?" inside "a/b?c" become "%2F" and
    // "%3F", so they can neither add a segment nor start a query, while "revoke" stays a segment
    // of its own.
    EXPECT_TRUE(fetch_invites(*fx.client, "POST", {"a/b?c", "revoke"}, std::nullopt, std::nullopt));
    EXPECT_EQ(to_json_text(*revoke_invite_code(*fx.client, "XY-1")), R"({"revoked":1})");
    EXPECT_EQ(fx.server.calls().back().body, R"({"code":"XY-1"})");
    // An empty 200 answer is a JSON error here, whereas groups_call turns an empty success into
    // null.
    EXPECT_TRUE(fetch_invites(*fx.client, "GET", {"empty"}, std::nullopt, std::nullopt)
                    .error()
                    .starts_with("Failed to read JSON: "));
    EXPECT_EQ(fetch_invites(*fx.client, "GET", {"blank403"}, std::nullopt, std::nullopt).error(),
              "Only an administrator can manage invite codes.");
    // A 403 text is passed on with its outer spaces, while the 404 text below comes back trimmed.
    // A blank body gets a fixed text in both cases.
    EXPECT_EQ(fetch_invites(*fx.client, "GET", {"text403"}, std::nullopt, std::nullopt).error(),
              " Admins only. ");
    EXPECT_EQ(fetch_invites(*fx.client, "GET", {"text404"}, std::nullopt, std::nullopt).error(), "gone");
    EXPECT_EQ(fetch_invites(*fx.client, "GET", {"blank404"}, std::nullopt, std::nullopt).error(),
              "This server cannot manage invite codes from the app; it needs updating.");

    // Earlier calls are already on record, so the refusals are checked against this count and not
    // against zero.
    const std::size_t sent = fx.server.calls().size();
    // Percent-encoding would leave dots unchanged: with "..", the path
    // "/v1/admin/invites/../revoke" resolves to "/v1/admin/revoke". An empty name would leave an
    // empty segment.
    for (const std::string bad : {"", ".", ".."})
        EXPECT_EQ(fetch_invites(*fx.client, "POST", {bad, "revoke"}, std::nullopt, std::nullopt).error(),
                  "That name cannot be part of a server address.");
    EXPECT_EQ(fx.server.calls().size(), sent);
}

}  // namespace
}  // namespace brelin::api
