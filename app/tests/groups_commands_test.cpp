// group_call through the real IPC entry: on a library on this computer (the "needs a Brelin server" text,
// nothing sent), and on a library server (a loopback fake), where the relay's guard runs again.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/tests/server_app.hpp"

namespace brelin::testing {
namespace {

using api::testing::Reply;

TEST(GroupCommands, ALocalLibraryNeedsAServer) {
    TestApp app;
    for (const auto& [method, path] : {std::pair{"GET", "/v1/groups"}, std::pair{"get", "/v1/account"}})
        EXPECT_EQ(error_of(app.call_with_token("group_call", {{"method", method}, {"path", path}})),
                  "Groups need a Brelin server: this library is only on this computer.");
    EXPECT_EQ(error_of(app.call_with_token("group_call", {{"path", "/v1/groups"}})),
              "command group_call missing required key method");
}

class ServerGroups : public ::testing::Test, public ServerApp {};

TEST_F(ServerGroups, TheGuardRunsBeforeAnythingIsSent) {
    for (const auto& [method, path] :
         {std::pair{"get", "/v1/groups"}, std::pair{"GET", "/v1/groups/../account"},
          std::pair{"GET", "/v1/account"}, std::pair{"HEAD", "/v1/groups"},
          std::pair{"GET", "/v1/groups/%2E%2E/admin"}, std::pair{"GET", "/v1/groups/a b"},
          std::pair{"GET", "/v1/groups?x=1"}}) {
        SCOPED_TRACE(std::string(method) + " " + path);
        EXPECT_EQ(error_of(call("group_call", {{"method", method}, {"path", path}})), "Not a groups call.");
    }
    EXPECT_TRUE(server.calls().empty());
}

TEST_F(ServerGroups, AnswersPassThrough) {
    server.on_signed_in("GET", "/v1/groups/invitations",
                        Reply::json(200, R"({"invitations":[{"group":"g1"}]})"));
    server.on_signed_in("DELETE", "/v1/groups/g1", api::testing::no_content());
    server.on_signed_in("POST", "/v1/groups", Reply::json(201, R"({"id":"g2"})"));
    server.on_signed_in("GET", "/v1/groups/gone", Reply::json(404, R"({"error":"gone"})"));

    Answer invitations = call("group_call", {{"method", "GET"}, {"path", "/v1/groups/invitations"}});
    ASSERT_TRUE(invitations.ok()) << invitations.error();
    EXPECT_EQ(to_json_text(invitations.json()), R"({"invitations":[{"group":"g1"}]})");
    Answer deleted = call("group_call", {{"method", "DELETE"}, {"path", "/v1/groups/g1"}, {"body", nullptr}});
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_TRUE(deleted.json().is_null());
    EXPECT_EQ(server.calls().back().body, "");
    Answer made =
        call("group_call", {{"method", "POST"}, {"path", "/v1/groups"}, {"body", {{"name", "Choir"}}}});
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(server.calls().back().body, R"({"name":"Choir"})");
    EXPECT_EQ(error_of(call("group_call", {{"method", "GET"}, {"path", "/v1/groups/gone"}})), "Not found.");

    // Signed out of the server: the sign-in guard answers first, nothing sent.
    const std::size_t sent = server.calls().size();
    client->set_session_token("");
    EXPECT_EQ(error_of(call("group_call", {{"method", "GET"}, {"path", "/v1/groups"}})), "signed_out");
    EXPECT_EQ(server.calls().size(), sent);
}

TEST_F(ServerGroups, OpeningAGalleryAppAddsItOnce) {
    const std::string app_json =
        R"({"id":12,"title":"Choir rota","html":"<p>rota</p>","windows":{"extra":[],"columns":4}})";
    server.on_signed_in("GET", "/v1/groups/g1/apps/u-2/12", Reply::json(200, app_json));
    server.on_signed_in("GET", "/v1/groups/g1/apps/u-2/12/thumb",
                        Reply::json(200, R"("data:image/png;base64,AAAA")"));

    Answer first = call("group_app_open", {{"group", "g1"}, {"owner", "u-2"}, {"app", 12}, {"mine", false}});
    ASSERT_TRUE(first.ok()) << first.error();
    const std::int64_t id = first.json()["app_id"].get<std::int64_t>();
    EXPECT_EQ(to_json_text(first.json()), R"({"app_id":)" + std::to_string(id) + R"(,"title":"Choir rota"})");
    EXPECT_EQ(store->app_thumb(id).value(), "data:image/png;base64,AAAA");
    Answer again = call("group_app_open", {{"group", "g1"}, {"owner", "u-2"}, {"app", 12}, {"mine", false}});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.json()["app_id"], id);
    EXPECT_EQ(store->count_apps().value(), 1);

    // The person's own app: its number is its id here, and nothing is stored.
    Answer mine = call("group_app_open", {{"group", "g1"}, {"owner", "u-2"}, {"app", 12}, {"mine", true}});
    ASSERT_TRUE(mine.ok()) << mine.error();
    EXPECT_EQ(mine.json()["app_id"], 12);
    EXPECT_EQ(store->count_apps().value(), 1);

    const std::size_t sent = server.calls().size();
    for (const std::string owner : {"u 2", "", "../x"})
        EXPECT_EQ(error_of(call("group_app_open",
                                {{"group", "g1"}, {"owner", owner}, {"app", 12}, {"mine", false}})),
                  "Not a group.");
    EXPECT_EQ(server.calls().size(), sent);
}

TEST_F(ServerGroups, SharingNeedsAnAppOnScreen) {
    EXPECT_EQ(error_of(call("group_share_current_app", {{"task", 1}, {"group", "g1"}})),
              "Open or build an app first.");
    EXPECT_TRUE(server.calls().empty());
}

}  // namespace
}  // namespace brelin::testing
