// Sign-in, account and billing calls against a loopback fake server that issues and checks session tokens.
#include "core/api/account_calls.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/api/tests/fake_server.hpp"
#include "core/clarifier/client.hpp"

namespace brelin::api {
namespace {

using testing::FakeApiServer;
using testing::Recorded;
using testing::Reply;

// Serves both as a whole answer and as the "user" part of sign-in answers, so the tests' checks on
// name, email and role depend on it.
constexpr std::string_view kUser = R"({"id":"u1","email":"ada@example.org","name":"Ada","role":"user"})";
// The ModelLogin compared in the first test repeats these values; change both together.
constexpr std::string_view kLogin =
    R"({"provider":"anthropic","name":"Brelin","base_url":"https://models.example","api_key":"sk-x","model":"claude","context_window":200000})";

// Each test gets its own server, a token issued by it and a client that holds the token. Routes
// set with on_signed_in answer only to a valid token, while those set with on answer anybody.
class AccountCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        token = server.issue_token();
        auto made = connect_api_server(server.base_url(), token);
        // A fatal failure in SetUp keeps the test body from running, so tests can use client
        // without checking it.
        ASSERT_TRUE(made) << made.error();
        client = *made;
    }
    std::shared_ptr<ApiClient> signed_out_client() {
        auto made = connect_api_server(server.base_url());
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns one.
        EXPECT_TRUE(made);
        return *made;
    }
    // The whole error text for a refused or missing session, compared literally by the tests
    // below.
    std::string signed_out_text() const {
        return "signed_out: not signed in to the API server at " + server.base_url();
    }

    // Declared before client on purpose worth keeping: members are destroyed in reverse order, so
    // the fixture lets go of its client before the server goes away.
    FakeApiServer server;
    std::string token;
    std::shared_ptr<ApiClient> client;
};

TEST_F(AccountCalls, ModelLoginReadsTheUnconfirmedHeader) {
    Reply unconfirmed = Reply::text(204, "text/plain", "");
    // Leaves the 204 answer without any body chunk.
    unconfirmed.chunks.clear();
    unconfirmed.headers.push_back({"x-brelin-unconfirmed", "1"});
    server.on_signed_in("GET", "/v1/model-login", unconfirmed);
    auto login = get_model_login(*client);
    ASSERT_TRUE(login) << login.error();
    // Two layers are in play: the call succeeded, but the optional inside is empty, meaning that
    // there is no login yet.
    EXPECT_FALSE(*login);
    EXPECT_TRUE(client->unconfirmed.load());

    // Setting the same route again replaces its earlier answer, which the tests here use to step
    // through cases.
    server.on_signed_in("GET", "/v1/model-login", Reply::json(200, std::string(kLogin)));
    login = get_model_login(*client);
    ASSERT_TRUE(login && *login);
    EXPECT_FALSE(client->unconfirmed.load()) << "a 200 answer clears the flag";
    EXPECT_EQ(**login,
              (ModelLogin{"anthropic", "Brelin", "https://models.example", "sk-x", "claude", 200000}));

    // A 404 means that the server has no login to give, so it is an empty success and not an
    // error.
    server.on_signed_in("GET", "/v1/model-login", Reply::json(404, "none here"));
    EXPECT_FALSE(*get_model_login(*client));
    server.on_signed_in("GET", "/v1/model-login", Reply::json(500, "broken"));
    ::testing::internal::CaptureStderr();
    // This variant turns the error into an empty result and writes it to stderr, so the test
    // captures the stream to see the reason.
    EXPECT_FALSE(model_login_or_log(*client));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "moxalt: could not get the model login: the API server at " + server.base_url() +
                  " answered 500 broken\n");
}

TEST_F(AccountCalls, WithoutASessionNothingIsSentButTheTermsQuestion) {
    auto none = signed_out_client();
    // Set by hand first, since a flag that was already false could not show that the call clears
    // it.
    none->unconfirmed.store(true);
    EXPECT_FALSE(*get_model_login(*none));
    EXPECT_FALSE(none->unconfirmed.load()) << "cleared even though nothing was asked";
    EXPECT_EQ(get_clarifier_login(*none), nullptr);
    EXPECT_FALSE(*get_auth_me(*none));
    EXPECT_FALSE(*get_billing(*none));
    EXPECT_FALSE(*get_avatar(*none));
    // Proves that the five calls above were answered locally; empty results alone could also have
    // come from the server.
    EXPECT_TRUE(server.calls().empty());

    // Uses on, not on_signed_in, because this client has no token to show.
    server.on("GET", "/v1/account/terms", Reply::json(200, R"({"current":"3","accepted":"2"})"));
    auto terms = get_terms_state(*none);
    ASSERT_TRUE(terms && *terms);
    EXPECT_EQ((*terms)->accepted, "2");
    // Has to be an ASSERT, since the next check indexes the first call.
    ASSERT_EQ(server.calls().size(), 1u);
    // The header is sent with no token; a field value's trailing white space is not part of it on the wire.
    EXPECT_EQ(server.calls()[0].header("Authorization"), "Bearer");
    server.on("GET", "/v1/account/terms", Reply::json(404, ""));
    EXPECT_FALSE(*get_terms_state(*none));
}

TEST_F(AccountCalls, PostAuthSendsExactlyItsKeysAndTakesTheToken) {
    auto fresh = signed_out_client();
    std::string body;
    server.on("POST", "/v1/auth/password", [&](const Recorded& r) {
        body = r.body;
        // Here the header is missing altogether, unlike the terms question, which sends a bare
        // "Bearer".
        EXPECT_FALSE(r.has_header("Authorization"));
        return Reply::json(200, R"({"token":"new-session","user":)" + std::string(kUser) + "}");
    });
    // The invite is only blanks, so it is trimmed to nothing and its key is left out of the body.
    // No language has been set either, so that key is missing too.
    auto user = post_auth(*fresh, "password", "ada@example.org", "pw", "Ada", "   ");
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(body, R"({"email":"ada@example.org","password":"pw","name":"Ada"})");
    EXPECT_EQ(user->role, Role::User);
    EXPECT_EQ(fresh->session_token(), "new-session");
    EXPECT_TRUE(fresh->is_signed_in());

    // From here the body gains a language key, placed between name and invite. The body is
    // compared as text, so the order of the keys counts.
    fresh->set_client_language("de");
    server.on("POST", "/v1/auth/register", [&](const Recorded& r) {
        body = r.body;
        return Reply::text(409, "text/plain", "That address has an account.");
    });
    auto taken = post_auth(*fresh, "register", "ada@example.org", "pw", "Ada", " INV-7 ");
    ASSERT_FALSE(taken);
    // The server's plain text becomes the error as it stands, without the address and status that
    // other calls put in front.
    EXPECT_EQ(taken.error(), "That address has an account.");
    EXPECT_EQ(body,
              R"({"email":"ada@example.org","password":"pw","name":"Ada","language":"de","invite":"INV-7"})");
    EXPECT_EQ(fresh->session_token(), "new-session");

    // The answer has a token but no user. Storing "t2" before the whole answer was read would
    // replace a working session with a failed one.
    server.on("POST", "/v1/auth/password", Reply::json(200, R"({"token":"t2"})"));
    EXPECT_EQ(post_auth(*fresh, "password", "a", "b", "c", "").error(),
              "Failed to read JSON: missing field `user`");
    EXPECT_EQ(fresh->session_token(), "new-session") << "the token is set only from a whole answer";
}

TEST_F(AccountCalls, PollOkSetsTheTokenBeforeFetchingTheLogins) {
    // A second token, separate from the fixture's. The fresh client does not hold it until the
    // poll's answer delivers it.
    const std::string issued = server.issue_token();
    auto fresh = signed_out_client();
    server.on(
        "POST", "/v1/auth/poll",
        Reply::json(200, R"({"status":"ok","token":")" + issued + R"(","user":)" + std::string(kUser) + "}"));
    // Both logins answer only to the token the poll handed out.
    server.on_signed_in("GET", "/v1/model-login", Reply::json(200, std::string(kLogin)));
    // If the token were stored only after the fetches, this route would refuse the request and the
    // clarifier below would be empty.
    server.on_signed_in(
        "GET", "/v1/clarifier-login",
        Reply::json(200, R"({"endpoint":"https://clarify.example","api_key":"ck","model":"small"})"));
    auto outcome = poll_sign_in(*fresh, "L1", "K1");
    ASSERT_TRUE(outcome) << outcome.error();
    // std::get throws if the outcome is one of the other alternatives, which fails the test.
    auto& signed_in = std::get<WebSignIn>(*outcome);
    EXPECT_EQ(signed_in.token, issued);
    EXPECT_EQ(signed_in.user.email, "ada@example.org");
    ASSERT_TRUE(signed_in.model_login);
    EXPECT_EQ(signed_in.model_login->model, "claude");
    ASSERT_TRUE(signed_in.clarifier);
    EXPECT_EQ(signed_in.clarifier->endpoint, "https://clarify.example");
    // The wire key is api_key, while the field is called key.
    EXPECT_EQ(signed_in.clarifier->key, "ck");
    EXPECT_EQ(signed_in.clarifier->model, "small");
    EXPECT_FALSE(signed_in.unconfirmed);
    EXPECT_EQ(fresh->session_token(), issued);
    auto calls = server.calls();
    // Guards the index below. Only the poll itself is examined, so the number of later fetches is
    // left open.
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, R"({"login_id":"L1","poll_key":"K1"})");
    EXPECT_FALSE(calls[0].has_header("Authorization"));

    server.on("POST", "/v1/auth/poll", Reply::json(200, R"({"status":"pending"})"));
    EXPECT_TRUE(std::holds_alternative<SignInPending>(*poll_sign_in(*fresh, "L1", "K1")));
    server.on("POST", "/v1/auth/poll", Reply::json(200, R"({"status":"error","message":"Too late."})"));
    EXPECT_EQ(std::get<SignInFailed>(*poll_sign_in(*fresh, "L1", "K1")).message, "Too late.");
    server.on("POST", "/v1/auth/poll", Reply::json(401, "no"));
    // A 401 gives the signed-out text, yet the session from the first poll stays, because the
    // refusal concerns the poll key and not that token.
    EXPECT_EQ(poll_sign_in(*fresh, "L1", "K1").error(), signed_out_text());
    EXPECT_TRUE(fresh->is_signed_in()) << "a refused poll marks nothing";
}

TEST_F(AccountCalls, InviteForgotAndResend) {
    std::string body;
    // Builds a handler that stores the request body and gives a fixed answer. The reply is copied
    // because the handler outlives this call; body is held by reference, so it must stay alive
    // while the routes are in use.
    auto record = [&body](Reply reply) {
        return [&body, reply](const Recorded& r) {
            body = r.body;
            return reply;
        };
    };
    server.on("POST", "/v1/auth/invite", record(Reply::json(200, "{}")));
    // An empty optional means that nothing was said against the code. The blanks and the newline
    // around it are trimmed before sending.
    EXPECT_FALSE(*check_invite(*client, "  CODE-1 \n"));
    EXPECT_EQ(body, R"({"invite":"CODE-1"})");
    server.on("POST", "/v1/auth/invite", record(Reply::text(422, "text/plain", "")));
    // An empty text is still a refusal and must not be confused with the empty optional of an
    // accepted code.
    EXPECT_EQ(*check_invite(*client, "x"), std::optional<std::string>(""));
    server.on("POST", "/v1/auth/invite", record(Reply::text(422, "text/plain", "Used up.")));
    EXPECT_EQ(*check_invite(*client, "x"), std::optional<std::string>("Used up."));
    server.on("POST", "/v1/auth/invite", record(Reply::json(404, "")));
    // A server without this route raises no objection, so the result equals that of an accepted
    // code.
    EXPECT_FALSE(*check_invite(*client, "x"));
    server.on("POST", "/v1/auth/invite", record(Reply::text(500, "text/plain", "down")));
    EXPECT_EQ(check_invite(*client, "x").error(), "down");

    server.on("POST", "/v1/auth/forgot", record(Reply::json(404, "")));
    EXPECT_EQ(forgot_password(*client, " ada@example.org", "fr").error(),
              "This server cannot reset passwords. Ask its administrator to set a new one.");
    // The address is sent with its leading blank, unlike an invite code, which is trimmed.
    EXPECT_EQ(body, R"({"email":" ada@example.org","language":"fr"})");
    server.on("POST", "/v1/auth/forgot", record(Reply::json(202, "{}")));
    EXPECT_TRUE(forgot_password(*client, "a@b", std::nullopt));
    // Without a language the key is sent as an empty text, whereas post_auth leaves the key out.
    EXPECT_EQ(body, R"({"email":"a@b","language":""})");

    server.on("POST", "/v1/auth/resend-confirmation", record(Reply::json(403, "{}")));
    EXPECT_EQ(resend_confirmation(*client, "nl").error(), signed_out_text());
    EXPECT_TRUE(client->is_signed_in()) << "a 403 does not mark the session";
    EXPECT_EQ(body, R"({"language":"nl"})");
    server.on("POST", "/v1/auth/resend-confirmation",
              record(Reply::text(429, "text/plain", "Wait a minute.")));
    EXPECT_EQ(resend_confirmation(*client, "nl").error(), "Wait a minute.");
}

TEST_F(AccountCalls, Avatar) {
    // The eight-byte PNG signature. Base64 turns it into twelve characters, the last one a "="
    // because the final group has only two bytes.
    const std::string png = "\x89PNG\r\n\x1a\n";
    struct Case {
        std::string type;
        std::string body;
        int status;
        // Empty means that the call succeeds without a usable picture; no row of the table expects
        // an error.
        std::optional<std::string> url;
    };
    // The rows show that parameters after the semicolon are dropped, that the type is matched with
    // its case, and that an unsupported type, an oversized body, a 404 and a 405 all give no
    // picture.
    const Case cases[] = {
        {"image/png; charset=binary", png, 200, "data:image/png;base64,iVBORw0KGgo="},
        {"image/webp", "abc", 200, "data:image/webp;base64,YWJj"},
        {"image/gif", "abc", 200, std::nullopt},
        {"IMAGE/PNG", "abc", 200, std::nullopt},
        {"image/jpeg", std::string(600000, 'j'), 200, std::nullopt},
        {"image/png", "x", 404, std::nullopt},
        {"image/png", "x", 405, std::nullopt},
    };
    for (const auto& c : cases) {
        server.on_signed_in("GET", "/v1/account/avatar", Reply::text(c.status, c.type, c.body));
        auto url = get_avatar(*client);
        ASSERT_TRUE(url) << c.type << ": " << url.error();
        EXPECT_EQ(*url, c.url) << c.type;
    }
    // A body of exactly the limit is still accepted, so the bound is inclusive.
    server.on_signed_in("GET", "/v1/account/avatar",
                        Reply::text(200, "image/jpeg", std::string(kMaxAvatarBytes, 'j')));
    auto exact = get_avatar(*client);
    ASSERT_TRUE(exact && *exact);
    // Base64 writes four characters for each started group of three bytes. Dividing and adding one
    // is right only when the size is no multiple of three: 4 bytes give (1 + 1) * 4 = 8, but 6
    // bytes would give 12 where 8 are written.
    EXPECT_EQ((*exact)->size(),
              std::string("data:image/jpeg;base64,").size() + (kMaxAvatarBytes / 3 + 1) * 4);

    server.on("GET", "/v1/account/avatar", Reply::text(500, "text/plain", "broken"));
    EXPECT_EQ(get_avatar(*client).error(), "broken");
    // The client still holds its token, so it sends the request and learns of the refusal from the
    // server, which then ends the signed-in state.
    server.revoke(token);
    server.on_signed_in("GET", "/v1/account/avatar", Reply::text(200, "image/png", "x"));
    EXPECT_EQ(get_avatar(*client).error(), signed_out_text());
    EXPECT_FALSE(client->is_signed_in());
}

TEST_F(AccountCalls, DeleteAccountAndSignOut) {
    std::string body;
    server.on("DELETE", "/v1/account", [&](const Recorded& r) {
        body = r.body;
        return Reply::text(403, "text/plain", "The last administrator stays.");
    });
    // Although the status is 403, the server's own text is returned here and not the signed-out
    // text.
    EXPECT_EQ(delete_account(*client, "ada@example.org").error(), "The last administrator stays.");
    EXPECT_EQ(body, R"({"email":"ada@example.org"})");
    EXPECT_EQ(client->session_token(), token) << "a failed deletion keeps the token";
    EXPECT_TRUE(client->is_signed_in());

    Reply deleted = Reply::text(204, "text/plain", "");
    deleted.chunks.clear();
    server.on_signed_in("DELETE", "/v1/account", deleted);
    ASSERT_TRUE(delete_account(*client, "ada@example.org"));
    EXPECT_EQ(client->session_token(), "");

    // The successful deletion cleared the client's token, so it is set again to give sign_out a
    // session to end. The fake server still accepts it, as its deletion answer is only a fixed
    // reply.
    client->set_session_token(token);
    server.on_signed_in("POST", "/v1/auth/logout", Reply::json(200, "{}"));
    sign_out(*client);
    EXPECT_EQ(client->session_token(), "");
    EXPECT_EQ(server.calls().back().path, "/v1/auth/logout");
    // The logout request carried the old token, so it must be sent before the token is cleared.
    EXPECT_EQ(server.calls().back().header("Authorization"), "Bearer " + token);
}

// Does without the fixture because its server would live until the test ends. Here the inner block
// destroys the server first, and the client is left with an address that no longer answers.
TEST(AccountCallsOffline, SignOutFromAClosedServerStillClearsTheToken) {
    std::shared_ptr<ApiClient> client;
    {
        FakeApiServer server;
        auto made = connect_api_server(server.base_url(), "tok");
        ASSERT_TRUE(made);
        client = *made;
    }
    sign_out(*client);
    EXPECT_EQ(client->session_token(), "");
    EXPECT_FALSE(client->is_signed_in());
}

TEST_F(AccountCalls, WhoIsSignedInBillingAndClarifier) {
    server.on_signed_in("GET", "/v1/auth/me", Reply::json(200, std::string(kUser)));
    auto me = get_auth_me(*client);
    // The error is read only when the call failed, since error() on a successful result is
    // undefined behaviour.
    ASSERT_TRUE(me && *me) << (me ? "" : me.error());
    EXPECT_EQ((*me)->name, "Ada");
    server.on("GET", "/v1/auth/me", Reply::text(500, "text/plain", "oops"));
    EXPECT_EQ(get_auth_me(*client).error(), "the API server at " + server.base_url() + " answered 500 oops");

    server.on_signed_in("GET", "/v1/billing", Reply::json(200, R"({"plan":"pro","seats":[1,2]})"));
    auto billing = get_billing(*client);
    ASSERT_TRUE(billing && *billing);
    // Billing is handed on as plain JSON, so the test looks up a key and not a struct field.
    EXPECT_EQ((**billing)["plan"], "pro");
    server.on_signed_in("GET", "/v1/billing", Reply::json(405, ""));
    EXPECT_FALSE(*get_billing(*client));
    server.on_signed_in("GET", "/v1/billing", Reply::text(200, "text/plain", "plan: pro"));
    // Only the prefix is compared, because the rest is the parser's own wording.
    EXPECT_TRUE(get_billing(*client).error().starts_with("Failed to read JSON: "));

    server.on_signed_in("GET", "/v1/clarifier-login", Reply::json(500, "broken"));
    ::testing::internal::CaptureStderr();
    // A failure gives a null pointer, the same result as for a signed-out client, so only the log
    // line tells the two apart.
    EXPECT_EQ(get_clarifier_login(*client), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "moxalt: could not get the prompt clarifier: the API server at " + server.base_url() +
                  " answered 500 broken\n");

    server.revoke(token);
    server.on_signed_in("GET", "/v1/auth/me", Reply::json(200, std::string(kUser)));
    me = get_auth_me(*client);
    ASSERT_TRUE(me);
    // A refused session is an empty success here, whereas get_avatar reports it as an error.
    EXPECT_FALSE(*me);
    EXPECT_FALSE(client->is_signed_in()) << "a refused session expires";
    // Expiry only drops the signed-in state and keeps the token; sign_out and a completed deletion
    // clear the token itself.
    EXPECT_EQ(client->session_token(), token);
}

}  // namespace
}  // namespace brelin::api
