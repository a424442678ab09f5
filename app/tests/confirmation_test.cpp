// The account-confirmation commands and the account calls behind them, against a loopback fake of the
// maker's server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/account/web_app_client.hpp"
#include "app/tests/test_app.hpp"
#include "core/api/tests/fake_server.hpp"

namespace brelin {
namespace {

using api::testing::FakeApiServer;
using api::testing::Reply;
using testing::kTestToken;
using testing::TestApp;

// Served by the fake as the model login; the confirmed test recognises it in the app state by its
// model, "claude".
constexpr std::string_view kLogin =
    R"({"provider":"anthropic","name":"Brelin","base_url":"https://models.example","api_key":"sk-x","model":"claude","context_window":200000})";

// Uses EXPECT_TRUE because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns a client.
std::shared_ptr<api::ApiClient> client_of(const FakeApiServer& server, std::string token = "web-session") {
    auto made = api::connect_api_server(server.base_url(), std::move(token));
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return *made;
}

// --- The commands ---

class ConfirmationCommands : public ::testing::Test {
  protected:
    // The members are built before this body runs, so the fake already has an address to connect
    // to.
    ConfirmationCommands() { app.state->services.web_app->set(client_of(server)); }

    // Declared before app so that it is destroyed after it, and the app's client has a live server
    // until the app is gone.
    FakeApiServer server;
    TestApp app;
};

TEST_F(ConfirmationCommands, AWrongTokenNeverReachesTheServer) {
    for (std::string command : {"resend_confirmation", "check_confirmation"})
        EXPECT_EQ(app.call(command, R"({"token":"wrong"})").error(), "unauthorized") << command;
    // The error alone would not show where the token was checked; an empty call list shows that
    // neither command got as far as a request.
    EXPECT_TRUE(server.calls().empty());
}

TEST_F(ConfirmationCommands, ResendPassesTheLanguageAndTheServersText) {
    server.on("POST", "/v1/auth/resend-confirmation", Reply::json(202, "{}"));
    auto sent = app.call_with_token("resend_confirmation", {{"language", "fr"}});
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(*sent.answer, "null");
    EXPECT_EQ(server.requests().back().body, R"({"language":"fr"})");

    // The same route gets a new reply here, so the next resend meets a failure. The body alone
    // becomes the error, with no status or address around it, unlike a failed model login below.
    server.on("POST", "/v1/auth/resend-confirmation", Reply::text(500, "text/plain", "mailer down"));
    EXPECT_EQ(app.call_with_token("resend_confirmation").error(), "mailer down");
    EXPECT_EQ(server.requests().back().body, R"({"language":""})") << "no language is sent as none";
}

TEST_F(ConfirmationCommands, StillUnconfirmedSetsTheFlagAndKeepsTheLogin) {
    // A success other than 200 (the fake always sends a body, so not 204).
    Reply unconfirmed = Reply::json(202, "{}");
    unconfirmed.headers.push_back({"x-brelin-unconfirmed", "yes"});
    server.on("GET", "/v1/model-login", unconfirmed);
    server.on("GET", "/v1/clarifier-login", Reply::json(404, ""));
    app.state->config.lock()->provider.reset();

    auto status = app.call_with_token("check_confirmation");
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status.json()["unconfirmed"], true);
    EXPECT_TRUE(app.state->unconfirmed.load());
    // The 202 counts as a success, yet its "{}" is no login, so the slot must still be empty.
    EXPECT_FALSE(app.state->model_login.get());

    const ModelLogin kept{"openai", "Earlier", std::nullopt, std::string("k"), std::string("gpt"), 0};
    app.state->model_login.set(kept);
    ASSERT_TRUE(app.call_with_token("check_confirmation").ok());
    EXPECT_EQ(app.state->model_login.get(), kept) << "nothing fetched replaces the login";
}

TEST_F(ConfirmationCommands, ConfirmedInstallsTheServersLogin) {
    server.on("GET", "/v1/model-login", Reply::json(200, std::string(kLogin)));
    server.on("GET", "/v1/clarifier-login", Reply::json(404, ""));
    // Starts as true so that the false below can only come from the command.
    app.state->unconfirmed.store(true);
    auto status = app.call_with_token("check_confirmation");
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_FALSE(app.state->unconfirmed.load());
    ASSERT_TRUE(app.state->model_login.get());
    EXPECT_EQ(app.state->model_login.get()->model, "claude");
    EXPECT_EQ(status.json()["official_login"], true);
    EXPECT_EQ(status.json()["unconfirmed"], false);
}

TEST_F(ConfirmationCommands, AFailedModelLoginChangesNothing) {
    server.on("GET", "/v1/model-login", Reply::json(500, "oops"));
    // Set beforehand so that a check which cleared the flag before looking at the reply would be
    // caught.
    app.state->unconfirmed.store(true);
    EXPECT_EQ(app.call_with_token("check_confirmation").error(),
              "the API server at " + server.base_url() + " answered 500 oops");
    EXPECT_TRUE(app.state->unconfirmed.load());
}

// Does without the fixture because its constructor puts a client in the slot, and this case needs
// the slot empty.
TEST(ConfirmationWithoutServer, NoServerSetUpIsSaidPlainly) {
    if (!std::string_view(DEFAULT_SERVER_URL).empty()) GTEST_SKIP() << "this build names a server";
    TestApp app;  // a fresh slot keeps no client
    for (std::string command : {"resend_confirmation", "check_confirmation"})
        EXPECT_EQ(app.call_with_token(command).error(), "Accounts need a Brelin server, and none is set up.")
            << command;
}

}  // namespace
}  // namespace brelin
