// The account-confirmation commands and the account calls behind them, against a loopback fake of the
// maker's server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/account_client.hpp"
#include "app/http_blocking.hpp"
#include "app/tests/test_app.hpp"
#include "core/llm/tests/fake_provider.hpp"
#include "store/client_info.hpp"

namespace brelin {
namespace {

using llm::testing::FakeProvider;
using llm::testing::Recorded;
using llm::testing::Reply;
using testing::kTestToken;
using testing::TestApp;

constexpr std::string_view kLogin =
    R"({"provider":"anthropic","name":"Brelin","base_url":"https://models.example","api_key":"sk-x","model":"claude","context_window":200000})";

std::shared_ptr<HttpAccountClient> client_of(const FakeProvider& server, std::string token = "web-session",
                                             ClarifierClientMaker maker = {}) {
    auto made = HttpAccountClient::open(server.base_url(), std::move(token), std::move(maker));
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return *made;
}

TEST(AccountClient, AddressMustBeHttpAndLosesItsTrailingSlashes) {
    for (std::string_view bad : {"ftp://x", "brelin.example", "", "   "}) {
        auto made = HttpAccountClient::open(bad, "", {});
        ASSERT_FALSE(made) << bad;
        EXPECT_EQ(made.error(), "the API url must start with https:// (or http:// for a local test server)");
    }
    auto made = HttpAccountClient::open("  https://brelin.example/// \n", "", {});
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->base_url(), "https://brelin.example");
}

TEST(AccountClient, ModelLoginReadsTheUnconfirmedHeader) {
    FakeProvider server;
    // A success other than 200 (the fake always sends a body, so not 204).
    Reply unconfirmed = Reply::json(202, "{}");
    unconfirmed.headers.push_back({"x-brelin-unconfirmed", "1"});
    server.on("GET", "/v1/model-login", unconfirmed);
    auto client = client_of(server);
    auto login = client->get_model_login();
    ASSERT_TRUE(login) << login.error();
    EXPECT_FALSE(*login);
    EXPECT_TRUE(client->unconfirmed());

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer web-session");
    EXPECT_EQ(requests[0].header("x-brelin-version"), "0.9.3");
    EXPECT_EQ(requests[0].header("x-brelin-os"), platform_text());

    server.on("GET", "/v1/model-login", Reply::json(200, std::string(kLogin)));
    login = client->get_model_login();
    ASSERT_TRUE(login && *login);
    EXPECT_FALSE(client->unconfirmed()) << "a 200 answer clears the flag";
    EXPECT_EQ(**login,
              (ModelLogin{"anthropic", "Brelin", "https://models.example", "sk-x", "claude", 200000}));

    server.on("GET", "/v1/model-login", Reply::json(202, "{}"));
    login = client->get_model_login();
    ASSERT_TRUE(login);
    EXPECT_FALSE(*login);
    EXPECT_FALSE(client->unconfirmed()) << "a success without the header says the account is confirmed";
}

TEST(AccountClient, ModelLoginFailures) {
    FakeProvider server;
    auto client = client_of(server);
    const std::string at = server.base_url();
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> error;  // none: no login and no error
    };
    const Case cases[] = {
        {404, "nothing", std::nullopt},
        {500, "database down", "the API server at " + at + " answered 500 database down"},
        {502, std::string(300, 'x'), "the API server at " + at + " answered 502 " + std::string(200, 'x')},
        {403, "no", "signed_out: not signed in to the API server at " + at},
        {200, R"({"name":"only"})", "Failed to read JSON: missing field `provider`"},
    };
    for (const auto& c : cases) {
        server.on("GET", "/v1/model-login", Reply::text(c.status, "text/plain", c.body));
        auto login = client->get_model_login();
        if (c.error) {
            ASSERT_FALSE(login) << c.status;
            EXPECT_EQ(login.error(), *c.error);
        } else {
            ASSERT_TRUE(login) << c.status;
            EXPECT_FALSE(*login);
        }
    }
    EXPECT_FALSE(client->session_expired()) << "a 403 does not mark the session";
    server.on("GET", "/v1/model-login", Reply::json(401, ""));
    EXPECT_EQ(client->get_model_login().error(), "signed_out: not signed in to the API server at " + at);
    EXPECT_TRUE(client->session_expired());

    auto unreachable = HttpAccountClient::open("http://127.0.0.1:1", "t", {});
    auto failed = (*unreachable)->get_model_login();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("could not reach the API server at http://127.0.0.1:1: "))
        << failed.error();
}

TEST(AccountClient, WithoutASessionNothingIsAsked) {
    FakeProvider server;
    auto client = client_of(server, "");
    auto login = client->get_model_login();
    ASSERT_TRUE(login);
    EXPECT_FALSE(*login);
    EXPECT_EQ(client->get_clarifier_login(), nullptr);
    EXPECT_TRUE(server.requests().empty());
}

TEST(AccountClient, ClarifierLoginIsHandedToTheMaker) {
    FakeProvider server;
    server.on("GET", "/v1/clarifier-login",
              Reply::json(200, R"({"endpoint":"https://clarify.example","api_key":"ck","model":"small"})"));
    std::vector<std::string> made;
    auto client = client_of(server, "web-session", [&made](const ClarifierLogin& login) {
        made.push_back(login.endpoint + " " + login.api_key + " " + login.model);
        return std::shared_ptr<ClarifierClient>();
    });
    client->get_clarifier_login();
    EXPECT_EQ(made, (std::vector<std::string>{"https://clarify.example ck small"}));

    server.on("GET", "/v1/clarifier-login", Reply::json(500, "broken"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(client->get_clarifier_login(), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "moxalt: could not get the prompt clarifier: the API server at " + server.base_url() +
                  " answered 500 broken\n");
    EXPECT_EQ(made.size(), 1u);
}

TEST(AccountClient, ResendConfirmationSendsTheLanguage) {
    FakeProvider server;
    server.on("POST", "/v1/auth/resend-confirmation", Reply::json(202, "{}"));
    auto client = client_of(server);
    client->set_language("de");
    ASSERT_TRUE(client->resend_confirmation());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"language":"de"})");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer web-session");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

    server.on("POST", "/v1/auth/resend-confirmation", Reply::text(429, "text/plain", "Wait a minute."));
    EXPECT_EQ(client->resend_confirmation().error(), "Wait a minute.");
    server.on("POST", "/v1/auth/resend-confirmation", Reply::json(403, "{}"));
    EXPECT_EQ(client->resend_confirmation().error(),
              "signed_out: not signed in to the API server at " + server.base_url());
    EXPECT_FALSE(client->session_expired());
}

// --- The commands ---

class ConfirmationCommands : public ::testing::Test {
  protected:
    ConfirmationCommands() { app.state->services.web_app->set(client_of(server)); }

    FakeProvider server;
    TestApp app;
};

TEST_F(ConfirmationCommands, AWrongTokenNeverReachesTheServer) {
    for (std::string command : {"resend_confirmation", "check_confirmation"})
        EXPECT_EQ(app.call(command, R"({"token":"wrong"})").error(), "unauthorized") << command;
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ConfirmationCommands, ResendPassesTheLanguageAndTheServersText) {
    server.on("POST", "/v1/auth/resend-confirmation", Reply::json(202, "{}"));
    auto sent = app.call_with_token("resend_confirmation", {{"language", "fr"}});
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(*sent.answer, "null");
    EXPECT_EQ(server.requests().back().body, R"({"language":"fr"})");

    server.on("POST", "/v1/auth/resend-confirmation", Reply::text(500, "text/plain", "mailer down"));
    EXPECT_EQ(app.call_with_token("resend_confirmation").error(), "mailer down");
    EXPECT_EQ(server.requests().back().body, R"({"language":"fr"})") << "the client keeps the last language";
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
    EXPECT_FALSE(app.state->model_login.get());

    const ModelLogin kept{"openai", "Earlier", std::nullopt, std::string("k"), std::string("gpt"), 0};
    app.state->model_login.set(kept);
    ASSERT_TRUE(app.call_with_token("check_confirmation").ok());
    EXPECT_EQ(app.state->model_login.get(), kept) << "nothing fetched replaces the login";
}

TEST_F(ConfirmationCommands, ConfirmedInstallsTheServersLogin) {
    server.on("GET", "/v1/model-login", Reply::json(200, std::string(kLogin)));
    server.on("GET", "/v1/clarifier-login", Reply::json(404, ""));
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
    app.state->unconfirmed.store(true);
    EXPECT_EQ(app.call_with_token("check_confirmation").error(),
              "the API server at " + server.base_url() + " answered 500 oops");
    EXPECT_TRUE(app.state->unconfirmed.load());
}

TEST(ConfirmationWithoutServer, NoServerSetUpIsSaidPlainly) {
    if (!std::string_view(DEFAULT_SERVER_URL).empty()) GTEST_SKIP() << "this build names a server";
    TestApp app;  // a fresh slot keeps no client
    for (std::string command : {"resend_confirmation", "check_confirmation"})
        EXPECT_EQ(app.call_with_token(command).error(), "This needs a Brelin server, and none is set up.")
            << command;
}

}  // namespace
}  // namespace brelin
