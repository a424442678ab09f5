// The gallery calls the library uses, against a loopback fake server: the information on one public app with
// and without the server's paging, and the reader of the public app record.
#include "core/api/public_calls.hpp"

#include <gtest/gtest.h>

#include "core/api/record_reader.hpp"
#include "core/api/tests/fake_server.hpp"

namespace brelin::api {
namespace {

using testing::FakeApiServer;
using testing::Reply;

constexpr std::string_view kPagedHealth =
    R"({"name":"moxalt-server","version":"1.4.0","protocol":2,"public_pages":true})";
constexpr std::string_view kClock =
    R"({"owner":"u-7","owner_name":"Grace","id":12,"title":"Clock","prompt":"a clock","updated":50,)"
    R"("created_at":40,"rating":4.5,"ratings":2,"category":null,"extra":[1]})";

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
    EXPECT_EQ(app->category, std::nullopt);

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
    EXPECT_FALSE(read_from_text(
        R"({"owner":"u","owner_name":"G","id":1,"title":"T","prompt":"p","updated":0,"rating":"high"})",
        public_app_from_json));
}

TEST(PublicCalls, InfoOfAPagingServer) {
    FakeApiServer server;
    server.set_health(Reply::json(200, std::string(kPagedHealth)));
    const std::string token = server.issue_token();
    server.on_signed_in("GET", "/v1/public/apps/u-7/12/info", Reply::json(200, std::string(kClock)));
    auto client = connect(server, token);
    ASSERT_TRUE(client && client->public_pages);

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
    info = client->public_app_info("../admin?x=1 #", 5);
    ASSERT_TRUE(info && *info) << (info ? "none" : info.error());
    EXPECT_EQ(server.calls().back().target, "/v1/public/apps/..%2Fadmin%3Fx%3D1%20%23/5/info");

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
    EXPECT_FALSE(*info);
    EXPECT_EQ(server.calls().back().target, "/v1/public/apps");

    // Refused: the session is marked expired (rule B).
    auto stranger = connect(server, "not-issued");
    info = stranger->public_app_info("u-8", 12);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "signed_out: not signed in to the API server at " + server.base_url());
    EXPECT_FALSE(stranger->is_signed_in());
}

TEST(PublicCalls, ASessionWithoutAGalleryAnswersAnError) {
    class Bare : public ServerSession {
      public:
        bool is_signed_in() const override { return true; }
    } bare;
    EXPECT_FALSE(bare.public_app_info("u", 1));
}

}  // namespace
}  // namespace brelin::api
