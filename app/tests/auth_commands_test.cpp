// Signing in and out against a loopback fake of the maker's server: the browser sign-in with its polls,
// password sign-ins and registrations on the library server and on the web-app service, the invite check,
// the providers, the password reset and sign-out, and the choice of client behind them.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "app/account/web_app_client.hpp"
#include "app/commands/auth.hpp"
#include "app/secrets/secrets.hpp"
#include "app/state/connector_settings.hpp"
#include "app/tests/test_app.hpp"
#include "app/tests/url_recorder.hpp"
#include "core/api/tests/fake_server.hpp"

namespace brelin {
namespace {

using api::testing::FakeApiServer;
using api::testing::Recorded;
using api::testing::Reply;
using testing::Answer;
using testing::TestApp;

// The library's session and the web service's session are stored under separate names, so one can
// be written or removed while the other stays. Several tests below check exactly that.
const CredentialEntry kApiToken{"com.kolvane.brelin", "api-token"};
const CredentialEntry kWebToken{"com.kolvane.brelin", "web-token"};

// The user the fake servers report. The tests compare its fields with an AuthUser, so a change
// here must be made there too.
constexpr std::string_view kUser = R"({"id":"u-7","email":"ada@example.com","name":"Ada","role":"user"})";
// A model login as a server hands it to a signed-in user. Once the app has it, the status reports
// official_login as true.
constexpr std::string_view kLogin =
    R"({"provider":"anthropic","name":"Brelin","base_url":"https://models.example","api_key":"sk-x","model":"claude","context_window":200000})";

// The poll key is derived from the id, so "L1" gives "K-L1" and the body of a poll shows which
// sign-in it belongs to.
std::string start_answer(std::string url, std::string id = "L1") {
    OrderedJson body = OrderedJson::object();
    body["login_id"] = id;
    body["poll_key"] = "K-" + id;
    body["url"] = std::move(url);
    body["code"] = "ABCD";
    return to_json_text(body);
}

// The user goes in as raw JSON and the token as it is, without escaping. The text must begin with
// the brace, because one test cuts off that first character to put a status in front.
std::string session_answer(const std::string& token) {
    return R"({"token":")" + token + R"(","user":)" + std::string(kUser) + "}";
}

// Counts over requests(), which includes the health checks. calls() leaves them out, so it cannot
// show how often a client connected.
std::size_t count_path(const FakeApiServer& server, std::string_view path) {
    std::size_t n = 0;
    for (const Recorded& r : server.requests()) n += r.path == path;
    return n;
}

// The connector settings as far as sign-in touches them: how often their cache was dropped.
class CountingConnectorSettings : public ConnectorSettings {
  public:
    std::expected<ConnectorValues, std::string> resolve_values(std::string_view) override { return {}; }
    std::expected<bool, std::string> switched_off(std::string_view) override { return false; }
    std::expected<void, std::string> save(std::string_view, const ConnectorValues&, bool) override {
        return {};
    }
    std::expected<void, std::string> clear(std::string_view) override { return {}; }
    // The one method that does more than report success with nothing in it. The counter is atomic,
    // so a call from another thread is counted correctly.
    void invalidate_cache() override { ++invalidations; }
    std::vector<std::filesystem::path> sqlite_paths() override { return {}; }
    std::expected<void, std::string> add_sqlite_database(const std::filesystem::path&) override { return {}; }
    std::atomic<int> invalidations = 0;
};

// --- the browser sign-in, library on this computer ---

class BrowserSignIn : public ::testing::Test {
  protected:
    // The app's web service address points at the fake. Both login routes answer 404, so the tests
    // sign in to a service that has no model login to offer, and the sign-in must succeed all the
    // same.
    BrowserSignIn() {
        app.state->services.web_app->set_server_url(server.base_url());
        server.on("GET", "/v1/model-login", Reply::json(404, "{}"));
        server.on("GET", "/v1/clarifier-login", Reply::json(404, "{}"));
    }

    Answer begin(std::string invite = "") {
        OrderedJson args = OrderedJson::object();
        args["provider"] = "github";
        // An empty invite is left out of the arguments altogether, so the plain begin() also
        // covers a caller that does not send the field.
        if (!invite.empty()) args["invite"] = invite;
        return app.call_with_token("auth_begin", args);
    }

    // The order of the members matters: the recorder takes the services of the app, so it must be
    // built after the app and destroyed before it.
    FakeApiServer server;
    TestApp app;
    testing::UrlRecorder urls{app.state->services};
};

TEST_F(BrowserSignIn, BeginSendsTheTrimmedInviteOpensTheAddressAndAnswersTheCode) {
    server.on("POST", "/v1/auth/start", Reply::json(200, start_answer("https://idp.example/login?x=1")));
    auto begun = begin(" X ");
    ASSERT_TRUE(begun.ok()) << begun.error();
    // The page gets just the code to show. The login id and the poll key stay behind in the app,
    // which needs them for its polls.
    EXPECT_EQ(*begun.answer, R"({"code":"ABCD"})");
    EXPECT_EQ(server.calls().back().body, R"({"provider":"github","invite":"X"})");
    // Starting a sign-in carries no session.
    EXPECT_FALSE(server.calls().back().has_header("Authorization"));
    EXPECT_EQ(urls.opened(), std::vector<std::string>{"https://idp.example/login?x=1"});

    ASSERT_TRUE(begin("   ").ok());
    EXPECT_EQ(server.calls().back().body, R"({"provider":"github"})") << "an invite of spaces is not sent";
}

TEST_F(BrowserSignIn, AnAddressThatIsNotAWebPageIsNeverOpened) {
    for (std::string url : {"ftp://files.example/x", "", "httpx:/", "javascript:alert(1)", "HTTPS://idp"}) {
        server.on("POST", "/v1/auth/start", Reply::json(200, start_answer(url)));
        EXPECT_EQ(begin().error(), "The server sent an address that is not a web page.") << url;
    }
    EXPECT_TRUE(urls.opened().empty());
    // A refused address leaves no sign-in behind that could be polled.
    EXPECT_EQ(app.call_with_token("auth_poll").error(), "No sign-in is in progress.");

    // The check looks at the start of the address and does not ask for a host.
    server.on("POST", "/v1/auth/start", Reply::json(200, start_answer("http://")));
    EXPECT_TRUE(begin().ok()) << "\"http://\" alone is a web address";
}

TEST_F(BrowserSignIn, ABrowserThatFailsToOpenKeepsTheEarlierSignIn) {
    server.on("POST", "/v1/auth/start", Reply::json(200, start_answer("https://idp.example/1", "L1")));
    ASSERT_TRUE(begin().ok());
    // From now on opening the browser fails, while the server still answers the start request
    // normally.
    urls.fail_with("Operation not supported");
    server.on("POST", "/v1/auth/start", Reply::json(200, start_answer("https://idp.example/2", "L2")));
    EXPECT_EQ(begin().error(), "Could not open the browser: Operation not supported");

    server.on("POST", "/v1/auth/poll", Reply::json(200, R"({"status":"pending"})"));
    ASSERT_TRUE(app.call_with_token("auth_poll").ok());
    // The poll still carries the id and key of the first sign-in. A new one replaces it only after
    // its page has opened; otherwise the user would lose a sign-in whose page is still open in the
    // browser.
    EXPECT_EQ(server.calls().back().body, R"({"login_id":"L1","poll_key":"K-L1"})");
}

TEST_F(BrowserSignIn, TenPendingPollsThenOkSignInToTheWebServiceAndSurviveARestart) {
    server.on("POST", "/v1/auth/start", Reply::json(200, start_answer("https://idp.example/1")));
    // Makes the fake accept this token on its on_signed_in routes.
    std::string token = server.issue_token();
    std::atomic<int> polls = 0;
    server.on("POST", "/v1/auth/poll", [&](const Recorded&) {
        // The counter goes up before the comparison, so polls 1 to 10 are pending and the 11th
        // succeeds.
        if (++polls <= 10) return Reply::json(200, R"({"status":"pending"})");
        // substr(1) drops the opening brace of the session answer, so the two parts join into one
        // object with status, token and user.
        return Reply::json(200, R"({"status":"ok",)" + session_answer(token).substr(1));
    });
    server.on_signed_in("GET", "/v1/auth/me", Reply::json(200, std::string(kUser)));
    // A library session stored beforehand, to show that signing in to the web service does not
    // overwrite it.
    app.credentials.store->write(kApiToken, "library-session").value();
    ASSERT_TRUE(begin().ok());
    for (int i = 0; i < 10; ++i) {
        auto pending = app.call_with_token("auth_poll");
        ASSERT_TRUE(pending.ok()) << pending.error();
        // A pending poll answers null and the finished one answers the status record, so the page
        // can tell them apart without another call.
        EXPECT_EQ(*pending.answer, "null");
    }
    auto done = app.call_with_token("auth_poll");
    ASSERT_TRUE(done.ok()) << done.error();
    OrderedJson status = done.json();
    EXPECT_EQ(status["me"], OrderedJson::parse(R"({"name":"Ada","email":"ada@example.com"})"));
    EXPECT_EQ(status["has_account"], true);
    // The library is on this computer and has no user of its own. The name in "me" and has_account
    // come from the web user.
    EXPECT_EQ(status["auth"]["user"], nullptr);
    EXPECT_EQ(app.credentials.store->peek(kWebToken), token);
    EXPECT_EQ(app.credentials.store->peek(kApiToken), "library-session")
        << "the library's session is untouched";
    EXPECT_FALSE(app.state->user.get().has_value());
    // Success uses the sign-in up, so a further poll has nothing to ask about.
    EXPECT_EQ(app.call_with_token("auth_poll").error(), "No sign-in is in progress.");

    // The cached web client carries the new session for every later call.
    auto client = web_app_client(*app.state);
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->session_token(), token);

    // A restart with the same credential store finds the web user again.
    auto restarted = std::make_unique<AppState>("t", Config{}, app.store, nullptr);
    // The credential store is the only thing here that carries the earlier session, so the
    // restarted state can know the user only through the stored token.
    restarted->services.credentials = app.credentials.store;
    restarted->services.web_app->set_server_url(server.base_url());
    set_up_sign_in_state(*restarted);
    EXPECT_EQ(restarted->web_user.get(), (AuthUser{"u-7", "ada@example.com", "Ada", Role::User}));
    EXPECT_TRUE(restarted->services.web_app->sign_in.web_token_stored.load());
    EXPECT_FALSE(restarted->services.web_app->holds_client()) << "the set-up step's client is not kept";
}

// The set-up step's look at the web session ends within its limit whichever call the service never answers.
TEST_F(BrowserSignIn, TheStartUpsLookAtTheWebSessionEndsWithinItsLimit) {
    using namespace std::chrono_literals;
    // The fake did not issue this token. That works because the routes below are registered with
    // on(), which does not ask for a session.
    const std::string token = "web-session";
    app.credentials.store->write(kWebToken, token).value();
    // Each round leaves one of the four questions hanging while the other three are answered at
    // once.
    for (const char* held : {"/v1/health", "/v1/auth/me", "/v1/model-login", "/v1/clarifier-login"}) {
        SCOPED_TRACE(held);
        api::testing::FakeApiServer service;
        auto gate = std::make_shared<api::testing::Gate>();
        // Gives the reply back as it came, unless its path is the held one; then it waits for the
        // gate.
        const auto answer = [&](const char* path, Reply reply) {
            if (std::string_view(path) == held) reply.hold_at(0, gate);
            return reply;
        };
        service.set_health(
            answer("/v1/health", Reply::json(200, std::string(api::testing::kBaselineHealth))));
        service.on("GET", "/v1/auth/me", answer("/v1/auth/me", Reply::json(200, std::string(kUser))));
        service.on("GET", "/v1/model-login",
                   answer("/v1/model-login", Reply::text(404, "text/plain", "none")));
        service.on("GET", "/v1/clarifier-login",
                   answer("/v1/clarifier-login", Reply::text(404, "text/plain", "none")));
        auto restarted = std::make_unique<AppState>("t", Config{}, app.store, nullptr);
        restarted->services.credentials = app.credentials.store;
        restarted->services.web_app->set_server_url(service.base_url());
        const auto started = std::chrono::steady_clock::now();
        // The 700 ms limit covers the whole look, not each request.
        set_up_sign_in_state(*restarted, 700ms);
        // Far above the limit, so a slow machine does not fail the test, yet a wait for the held
        // reply would.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        // Releases the held reply before the service goes out of scope at the end of the round.
        gate->open();
        // Who is signed in is known unless that question or the health check went unanswered.
        EXPECT_EQ(restarted->web_user.get().has_value(),
                  std::string_view(held) != "/v1/health" && std::string_view(held) != "/v1/auth/me");
    }
}

TEST_F(BrowserSignIn, ARateLimitKeepsTheSignInAndAnErrorEndsItWithTheServersMessage) {
    server.on("POST", "/v1/auth/start", Reply::json(200, start_answer("https://idp.example/1")));
    ASSERT_TRUE(begin().ok());
    // A rate limit is reported to the caller with the server's address and status, but it does not
    // end the sign-in: the later polls still reach the server.
    server.on("POST", "/v1/auth/poll", Reply::text(429, "text/plain", "slow down"));
    EXPECT_EQ(app.call_with_token("auth_poll").error(),
              "the API server at " + server.base_url() + " answered 429 slow down");
    // An unknown status fails the poll and keeps the sign-in too. The next poll shows this, since
    // it gets the provider's message and not "No sign-in is in progress."
    server.on("POST", "/v1/auth/poll", Reply::json(200, R"({"status":"nonsense"})"));
    EXPECT_FALSE(app.call_with_token("auth_poll").ok());
    // The status "error" is the server's final word. Its message is passed on unchanged and the
    // sign-in is dropped.
    server.on("POST", "/v1/auth/poll",
              Reply::json(200, R"({"status":"error","message":"The provider said no."})"));
    EXPECT_EQ(app.call_with_token("auth_poll").error(), "The provider said no.");
    EXPECT_EQ(app.call_with_token("auth_poll").error(), "No sign-in is in progress.");
}

TEST_F(BrowserSignIn, CancelEndsTheSignInWithoutTellingTheServer) {
    server.on("POST", "/v1/auth/start", Reply::json(200, start_answer("https://idp.example/1")));
    ASSERT_TRUE(begin().ok());
    // Taken after the start request, so the comparison below covers the cancel alone.
    const std::size_t sent = server.calls().size();
    auto cancelled = app.call_with_token("auth_cancel");
    ASSERT_TRUE(cancelled.ok());
    EXPECT_EQ(*cancelled.answer, "null");
    EXPECT_EQ(server.calls().size(), sent);
    EXPECT_EQ(app.call_with_token("auth_poll").error(), "No sign-in is in progress.");
}

TEST_F(BrowserSignIn, EveryCommandChecksTheTokenFirst) {
    // One set of arguments serves all nine commands. It holds the fields they read, so that the
    // wrong token is the reason for the refusal and not a missing argument.
    for (std::string command :
         {"auth_begin", "auth_poll", "auth_cancel", "auth_password", "web_auth_password", "check_invite",
          "signin_providers", "forgot_password", "sign_out"})
        EXPECT_EQ(
            app.call(command, R"({"token":"wrong","provider":"github","email":"a","password":"p","name":"",)"
                              R"("register":false,"invite":""})")
                .error(),
            "unauthorized")
            << command;
    // No command contacted the server before its token was checked.
    EXPECT_TRUE(server.calls().empty());
}

// --- the web password sign-in and the web-app client ---

TEST_F(BrowserSignIn, AWebPasswordSignInSetsItsTokenOnTheCachedClientAndAFailedOneKeepsIt) {
    std::string token = server.issue_token();
    server.on("POST", "/v1/auth/password", Reply::json(200, session_answer(token)));
    // A name and an invite are filled in although register is false. The request below sends an
    // empty name and no invite, since both belong to a registration.
    OrderedJson form = OrderedJson::parse(
        R"({"email":"ada@example.com","password":"hunter2","name":"Ada","register":false,"invite":"X","language":"fr"})");
    auto signed_in = app.call_with_token("web_auth_password", form);
    ASSERT_TRUE(signed_in.ok()) << signed_in.error();
    EXPECT_EQ(*signed_in.answer, R"("ada@example.com")");
    EXPECT_EQ(server.calls()[0].body,
              R"({"email":"ada@example.com","password":"hunter2","name":"","language":"fr"})");
    EXPECT_EQ(app.credentials.store->peek(kWebToken), token);
    // The user is set in memory as well as the token in the store, so the status below shows an
    // account without a restart.
    EXPECT_EQ(app.state->web_user.get()->email, "ada@example.com");
    EXPECT_EQ(app.call_with_token("get_status").json()["has_account"], true);

    // The server's plain text becomes the error as it stands.
    server.on("POST", "/v1/auth/password", Reply::text(401, "text/plain", "Wrong password."));
    form["password"] = "wrong-secret";
    auto refused = app.call_with_token("web_auth_password", form);
    EXPECT_EQ(refused.error(), "Wrong password.");
    // A failed attempt must not sign the user out: the cached client keeps the earlier token and
    // the user stays the same.
    EXPECT_EQ((*web_app_client(*app.state))->session_token(), token);
    EXPECT_EQ(app.state->web_user.get(), (AuthUser{"u-7", "ada@example.com", "Ada", Role::User}));
}

TEST(WebAppClient, NoServerAddressSendsNothing) {
    TestApp app;
    // An empty address means that no server is set up. All four commands then give the same
    // message, which names the cause rather than a connection error.
    app.state->services.web_app->set_server_url("");
    for (std::string command : {"check_invite", "signin_providers", "forgot_password", "auth_begin"})
        EXPECT_EQ(
            app.call_with_token(command, OrderedJson::parse(R"({"invite":"","email":"a","provider":"x"})"))
                .error(),
            "Accounts need a Brelin server, and none is set up.")
            << command;
}

TEST(WebAppClient, ARefusedConnectionFailsEachCallThenOneClientServesAThousandCalls) {
    std::string closed_url;
    {
        // The fake is closed at the end of this block, which leaves an address where nothing
        // listens.
        FakeApiServer gone;
        closed_url = gone.base_url();
    }
    TestApp app;
    app.state->services.web_app->set_server_url(closed_url);
    // The second round shows that a failure is not remembered: each call tries again and reports
    // its own error.
    for (int i = 0; i < 2; ++i) {
        auto client = web_app_client(*app.state);
        ASSERT_FALSE(client);
        EXPECT_TRUE(client.error().starts_with("could not reach the API server at " + closed_url))
            << client.error();
    }
    EXPECT_FALSE(app.state->services.web_app->holds_client());

    FakeApiServer server;
    app.state->services.web_app->set_server_url(server.base_url());
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(web_app_client(*app.state));
    // The health check belongs to making a client. One check for a thousand calls therefore means
    // that the first call made the client and the others reused it.
    EXPECT_EQ(count_path(server, "/v1/health"), 1u);
}

TEST(WebAppClient, SignInProvidersComeFromTheHealthAnswerAndTheInviteAndResetAnswerByStatus) {
    FakeApiServer server;
    // The health answer lists the providers in "auth", and the command returns that list as it is.
    server.set_health(Reply::json(
        200, R"({"name":"moxalt-server","version":"1.4.0","protocol":2,"auth":["github","google"]})"));
    TestApp app;
    app.state->services.web_app->set_server_url(server.base_url());
    auto providers = app.call_with_token("signin_providers");
    ASSERT_TRUE(providers.ok()) << providers.error();
    EXPECT_EQ(*providers.answer, R"(["github","google"])");
    // calls() leaves out the health check, so being empty means that no separate request was made
    // for the providers.
    EXPECT_TRUE(server.calls().empty());

    struct Case {
        Reply reply;
        std::string answer;  // "!" before an error text
    };
    // The status decides. Any 2xx here means the invite is good, and a 404 counts the same, so a
    // server without this route does not block anyone. A 422 is a normal answer that carries the
    // reason as text. The 500 is a failure of the call itself.
    const Case cases[] = {
        {Reply::json(200, "{}"), "null"},
        {Reply::json(202, "{}"), "null"},
        {Reply::text(404, "text/plain", "no such route"), "null"},
        {Reply::text(422, "text/plain", "This code was used up."), R"("This code was used up.")"},
        {Reply::text(500, "text/plain", "database down"), "!database down"},
    };
    for (const Case& c : cases) {
        server.on("POST", "/v1/auth/invite", c.reply);
        auto answer = app.call_with_token("check_invite", OrderedJson::parse(R"({"invite":" C-1 "})"));
        if (c.answer.starts_with("!")) {
            EXPECT_EQ(answer.error(), c.answer.substr(1));
        } else {
            ASSERT_TRUE(answer.ok()) << answer.error();
            EXPECT_EQ(*answer.answer, c.answer);
        }
        // The blanks around the code are removed before it is sent.
        EXPECT_EQ(server.calls().back().body, R"({"invite":"C-1"})");
    }

    // For a reset a 404 is not passed over as it is for the invite: without the route no mail can
    // be sent, so the user is told whom to ask.
    server.on("POST", "/v1/auth/forgot", Reply::text(404, "text/plain", ""));
    EXPECT_EQ(
        app.call_with_token("forgot_password", OrderedJson::parse(R"({"email":"ada@example.com"})")).error(),
        "This server cannot reset passwords. Ask its administrator to set a new one.");
    // A missing language is sent as an empty string. The sign-in and registration forms leave the
    // field out instead.
    EXPECT_EQ(server.calls().back().body, R"({"email":"ada@example.com","language":""})");
    server.on("POST", "/v1/auth/forgot", Reply::json(200, "{}"));
    auto sent =
        app.call_with_token("forgot_password", OrderedJson::parse(R"({"email":"a@b","language":"de"})"));
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(*sent.answer, "null");
    EXPECT_EQ(server.calls().back().body, R"({"email":"a@b","language":"de"})");
}

// --- password sign-in and sign-out, library on a server ---

class LibraryServerSignIn : public ::testing::Test {
  protected:
    // The client connects with an empty token, so each test starts signed out. The app is given
    // this same client, which is why a test can read the session token from it directly.
    LibraryServerSignIn()
        : client(*api::connect_api_server(server.base_url(), "")),
          app(TestApp::Options{.library_server = client}) {
        app.state->services.connector_settings = connectors;
        // This route needs a valid session, so the model login can arrive only after a sign-in.
        server.on_signed_in("GET", "/v1/model-login", Reply::json(200, std::string(kLogin)));
        server.on("GET", "/v1/clarifier-login", Reply::json(404, "{}"));
        // The first read fills the cache and brings connector_loads to 1, the base for the counts
        // of 2 and 3 in the tests.
        read_connector_records();
    }

    // Reads the connector records through the program's cache, which reads them again only once forgotten:
    // a sign-in or sign-out must forget them (another account's settings may differ).
    void read_connector_records() {
        (void)app.state->connector_cache.record("mail", [this] {
            // Runs only when the cache has no record and calls the loader. A read served from the
            // cache leaves the count as it is.
            ++connector_loads;
            return std::expected<ConnectorRecords, std::string>(ConnectorRecords{});
        });
    }

    // Takes the form as JSON text, so that a test controls which fields are there at all.
    Answer password(std::string form) {
        return app.call_with_token("auth_password", OrderedJson::parse(form));
    }

    // The server comes first because the client connects to it, and the client comes before the
    // app that receives it.
    FakeApiServer server;
    std::shared_ptr<api::ApiClient> client;
    TestApp app;
    std::shared_ptr<CountingConnectorSettings> connectors = std::make_shared<CountingConnectorSettings>();
    int connector_loads = 0;
};

TEST_F(LibraryServerSignIn, RegisteringSendsExactlyTheFormAndSignsTheLibraryIn) {
    std::string token = server.issue_token();
    server.on("POST", "/v1/auth/register", Reply::json(200, session_answer(token)));
    auto status = password(
        R"({"email":"ada@example.com","password":"hunter2","name":"Ada","register":true,"invite":" X "})");
    ASSERT_TRUE(status.ok()) << status.error();
    // The register flag chooses the route and is not sent itself. The invite loses its blanks, and
    // without a language the field is left out.
    EXPECT_EQ(server.calls()[0].body,
              R"({"email":"ada@example.com","password":"hunter2","name":"Ada","invite":"X"})");
    OrderedJson record = status.json();
    // With the library on a server the user appears under "auth", where the browser sign-in to the
    // web service leaves null.
    EXPECT_EQ(record["auth"]["user"]["email"], "ada@example.com");
    EXPECT_EQ(record["me"]["name"], "Ada");
    EXPECT_EQ(record["official_login"], true);
    read_connector_records();
    EXPECT_EQ(connector_loads, 2) << "the sign-in forgot the connector records";
    EXPECT_TRUE(app.state->model_login.get().has_value());
    // The token goes both to the store, for the next start, and to the live client, for the next
    // request.
    EXPECT_EQ(app.credentials.store->peek(kApiToken), token);
    EXPECT_EQ(client->session_token(), token);
    EXPECT_FALSE(app.state->services.web_app->holds_client())
        << "the library's client serves; nothing cached";
}

TEST_F(LibraryServerSignIn, ASignInSendsNoNameAndNoInviteAndARefusalPassesTheServersText) {
    server.on("POST", "/v1/auth/password",
              Reply::text(401, "text/plain", "Wrong e-mail address or password."));
    auto refused = password(
        R"({"email":"ada@example.com","password":"secret-pw","name":"Ada","register":false,"invite":"X"})");
    EXPECT_EQ(refused.error(), "Wrong e-mail address or password.");
    // The same fields as in a registration, but register is false: the name is emptied and the
    // invite dropped.
    EXPECT_EQ(server.calls()[0].body, R"({"email":"ada@example.com","password":"secret-pw","name":""})");
    // The password must not turn up in a text that is shown to the user.
    EXPECT_EQ(refused.error().find("secret-pw"), std::string::npos);

    server.on("POST", "/v1/auth/register", Reply::json(200, session_answer(server.issue_token())));
    ASSERT_TRUE(
        password(
            R"({"email":"a@b","password":"p","name":"A","register":true,"invite":"   ","language":"fr"})")
            .ok());
    // After signing in the app still asks for its logins, so the registration is not the last
    // request and has to be looked for below.
    EXPECT_EQ(server.calls().back().path, "/v1/clarifier-login");
    bool found = false;
    for (const Recorded& r : server.calls())
        if (r.path == "/v1/auth/register") {
            found = true;
            // An invite of spaces counts as none and is left out, while the language is passed on.
            EXPECT_EQ(r.body, R"({"email":"a@b","password":"p","name":"A","language":"fr"})");
        }
    EXPECT_TRUE(found);
}

TEST_F(LibraryServerSignIn, SignOutPostsOneLogoutForgetsTheSessionKeepsTheWebOneAndWorksTwice) {
    std::string token = server.issue_token();
    server.on("POST", "/v1/auth/password", Reply::json(200, session_answer(token)));
    ASSERT_TRUE(password(R"({"email":"a@b","password":"p","name":"","register":false})").ok());
    // The sign-in has emptied the cache, so this read loads again and brings the count to 2. It
    // also fills the cache, so that the sign-out has something to forget.
    read_connector_records();
    // Signing out of the library must leave this web session where it is.
    app.credentials.store->write(kWebToken, "web-session").value();
    server.on("POST", "/v1/auth/logout", Reply::json(500, "{}"));  // ignored

    auto out = app.call_with_token("sign_out");
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(count_path(server, "/v1/auth/logout"), 1u);
    // The logout carries the old token, so the request has to go out before the client's token is
    // cleared.
    EXPECT_EQ(server.calls().back().header("Authorization"), "Bearer " + token);
    // The server answered the logout with a 500, and the session is still gone from the client,
    // the store and the state.
    EXPECT_EQ(client->session_token(), "");
    EXPECT_FALSE(app.credentials.store->peek(kApiToken).has_value());
    EXPECT_EQ(app.credentials.store->peek(kWebToken), "web-session");
    EXPECT_FALSE(app.state->user.get().has_value());
    EXPECT_FALSE(app.state->model_login.get().has_value());
    read_connector_records();
    EXPECT_EQ(connector_loads, 3) << "the sign-out forgot the connector records";
    OrderedJson record = out.json();
    EXPECT_EQ(record["auth"]["signed_in"], false);
    EXPECT_EQ(record["me"], nullptr);

    ASSERT_TRUE(app.call_with_token("sign_out").ok());
    // The second sign-out succeeds without a request, because there is no session left for the
    // server to end.
    EXPECT_EQ(count_path(server, "/v1/auth/logout"), 1u) << "no token, no request";
}

TEST(LocalLibrarySignIn, ThereIsNothingToSignInTo) {
    TestApp app;
    EXPECT_EQ(
        app.call_with_token("auth_password",
                            OrderedJson::parse(R"({"email":"a","password":"p","name":"","register":false})"))
            .error(),
        "The library is on this computer: there is nothing to sign in to.");
    // Signing out is refused with the same text as signing in. It does not quietly succeed, as a
    // second sign-out from a server library does.
    EXPECT_EQ(app.call_with_token("sign_out").error(),
              "The library is on this computer: there is nothing to sign in to.");
}

// --- the status answer's sign-in rules ---

TEST_F(LibraryServerSignIn, ARejectedSessionShowsNobodyUnlessAWebTokenIsStored) {
    std::string token = server.issue_token();
    server.on("POST", "/v1/auth/password", Reply::json(200, session_answer(token)));
    ASSERT_TRUE(password(R"({"email":"a@b","password":"p","name":"","register":false})").ok());
    // The session now ends on the server's side while the app still holds its token.
    server.revoke(token);
    server.on("GET", "/v1/account/usage", Reply::text(401, "text/plain", "expired"));
    // The 401 on an ordinary call is how the app learns of it. The error starts with "signed_out",
    // and from then on the status shows nobody.
    EXPECT_TRUE(app.call_with_token("account_usage").error().starts_with("signed_out"));
    OrderedJson record = app.call_with_token("get_status").json();
    EXPECT_EQ(record["auth"]["signed_in"], false);
    EXPECT_EQ(record["auth"]["user"], nullptr);
    EXPECT_EQ(record["me"], nullptr);
    EXPECT_EQ(record["has_account"], false);
    // Sets the flag directly, without a sign-in. A stored web token is enough for has_account,
    // even when no web user is known.
    app.state->services.web_app->sign_in.web_token_stored.store(true);
    EXPECT_EQ(app.call_with_token("get_status").json()["has_account"], true);
}

TEST(StatusSignIn, LocalLibraryNobodySignedIn) {
    TestApp app;
    OrderedJson record = app.call_with_token("get_status").json();
    // A library on this computer requires no sign-in, so signed_in is true although there is no
    // user.
    EXPECT_EQ(record["auth"],
              OrderedJson::parse(R"({"required":false,"signed_in":true,"user":null,"providers":[]})"));
    // With no server to assign a role, the person at this computer has full rights.
    EXPECT_EQ(record["role"], "administrator");
    EXPECT_EQ(record["ratings"], true);
    EXPECT_EQ(record["chat"], true);
    EXPECT_EQ(record["mail"], false);
    EXPECT_EQ(record["me"], nullptr);
    EXPECT_EQ(record["has_account"], false);
    EXPECT_EQ(app.credentials.store->reads, 0) << "the status never waits on the credential store";
}

}  // namespace
}  // namespace brelin
