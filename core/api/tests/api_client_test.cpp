// The API client against a loopback fake server: the address rules, the health check, the headers every
// request carries, redirects, the session and the five error rules.
#include "core/api/api_client.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/api/tests/fake_server.hpp"
#include "core/tests/loopback_port.hpp"
#include "core/tests/temp_env.hpp"
#include "store/client_info.hpp"

namespace brelin::api {
namespace {

using testing::FakeApiServer;
using testing::Reply;

// Returns null when connecting fails, after recording a non-fatal failure, because a fatal
// assertion needs a function that returns void. Callers therefore check the pointer with
// ASSERT_TRUE before using it.
std::shared_ptr<ApiClient> connect(const FakeApiServer& server, std::string token = {}) {
    auto made = connect_api_server(server.base_url(), std::move(token));
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return made ? *made : nullptr;
}

Call get(std::string path, bool bearer = true) {
    Call call;
    call.path = std::move(path);
    call.bearer = bearer;
    return call;
}

TEST(ApiClient, TheAddressIsTrimmedAndTheHealthAnswerGivesTheCapabilities) {
    FakeApiServer server;
    const std::string port = std::to_string(server.port());
    auto made = connect_api_server("  http://127.0.0.1:" + port + "/// ");
    ASSERT_TRUE(made) << made.error();
    const ApiClient& client = **made;
    EXPECT_EQ(client.base_url, "http://127.0.0.1:" + port);
    // requests() includes the health request that connecting makes by itself, so a size of one
    // means the server was asked exactly once.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/v1/health");
    EXPECT_FALSE(server.requests()[0].has_header("Authorization"));
    EXPECT_TRUE(client.auth.empty());
    EXPECT_TRUE(client.ratings && client.chat);
    EXPECT_FALSE(client.mail || client.public_pages);
    EXPECT_EQ(client.max_upload, 3145728u);
    EXPECT_FALSE(client.gun_relay || client.gun_arbiter);
    EXPECT_FALSE(client.is_signed_in());

    // Capabilities are read while connecting, so the new answer has to be in place before the
    // second client is made.
    server.set_health(Reply::json(
        200, R"({"name":"moxalt-server","version":"2","protocol":2,"auth":["google"],"mail":true,)"
             R"("max_upload":10,"gun_relay":"wss://relay.example"})"));
    auto second = connect(server, "tok");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->auth, std::vector<std::string>{"google"});
    EXPECT_TRUE(second->mail);
    EXPECT_EQ(second->services().max_upload, 10u);
    EXPECT_EQ(second->gun_relay, "wss://relay.example");
    EXPECT_TRUE(second->is_signed_in());
}

TEST(ApiClient, OnlyHttpsCrossesANetwork) {
    // Refused here are a foreign scheme, a missing scheme, blank text, plain http beyond loopback,
    // a host that merely begins with "localhost", a first octet of 128 instead of 127, and a
    // scheme in capitals. Capitals in the host name are accepted, as the list below shows.
    for (std::string_view bad : {"ftp://x", "brelin.example", "", "   ", "http://192.0.2.1",
                                 "http://localhost.evil.example", "http://128.0.0.1", "HTTP://127.0.0.1"}) {
        // The time limit stands in for "no connection was tried": an attempt to reach an
        // unreachable network address would usually wait much longer than two seconds.
        const auto started = std::chrono::steady_clock::now();
        auto made = connect_api_server(bad);
        ASSERT_FALSE(made) << bad;
        EXPECT_EQ(made.error(), kBadUrlText) << bad;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "nothing was asked";
    }
    // Only the rule itself is asked here, since nothing need be listening at these addresses.
    for (std::string_view local : {"http://localhost:9/x", "http://127.0.0.1", "http://127.3.2.1:80",
                                   "http://[::1]:8080", "https://192.0.2.1", "http://LOCALHOST"})
        EXPECT_TRUE(url_allowed(local)) << local;
}

TEST(ApiClient, HealthAnswersThatAreNoBrelinServer) {
    FakeApiServer server;
    const std::string at = server.base_url();
    struct Case {
        Reply reply;
        std::string error;
    };
    // The name is judged before the protocol: a foreign name with the right protocol is no Brelin
    // server, while the right name with protocol 3 gets the update text. Failed statuses go
    // through the same error texts as any other call.
    const Case cases[] = {
        {Reply::json(200, "{}"), at + " is not a Brelin server"},
        {Reply::json(200, "not json"), at + " is not a Brelin server"},
        {Reply::json(200, R"({"name":"other","version":"1","protocol":2})"), at + " is not a Brelin server"},
        {Reply::json(200, R"({"name":"moxalt-server","version":"9","protocol":3})"),
         "the server speaks protocol 3 but this app speaks 2; update whichever is older"},
        {Reply::text(503, "text/plain", "maintenance"),
         "the API server at " + at + " answered 503 maintenance"},
        {Reply::text(401, "text/plain", "who?"), "signed_out: not signed in to the API server at " + at},
    };
    for (const auto& c : cases) {
        server.set_health(c.reply);
        auto made = connect_api_server(at);
        ASSERT_FALSE(made) << c.error;
        EXPECT_EQ(made.error(), c.error);
    }
    // Only the beginning of the text is compared, because the reason after the colon comes from
    // the transport and the system.
    const std::string nowhere = brelin::testing::closed_loopback_url();
    auto closed = connect_api_server(nowhere);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().starts_with("could not reach the API server at " + nowhere + ": "))
        << closed.error();
}

TEST(ApiClient, EveryRequestCarriesTheIdentityAndIgnoresProxies) {
    // Set before connecting, because the health request is checked for these headers as well.
    set_client_info("linux x86_64");
    brelin::testing::ScopedEnv env;
    // Every proxy variable points to a port where no proxy is expected, so a client that obeyed
    // one of them could not reach the fake server.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        env.set(name, "http://127.0.0.1:1");
    FakeApiServer server;
    server.on("GET", "/v1/thing", Reply::json(200, "{}"));
    auto client = connect(server, "tok");
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(get("/v1/thing")));
    auto requests = server.requests();
    // The two requests are the health check at index 0 and /v1/thing at index 1. Only the second
    // is checked for the token.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("User-Agent"), "MoxAlt/0.9.3") << r.path;
        EXPECT_EQ(r.header("x-brelin-version"), "0.9.3") << r.path;
        EXPECT_EQ(r.header("x-brelin-os"), "linux x86_64") << r.path;
    }
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
}

TEST(ApiClient, RedirectsDropTheCredentialAndStopAfterFive) {
    FakeApiServer server;
    Reply moved = Reply::text(302, "text/plain", "moved");
    moved.headers.push_back({"Location", "/v1/there"});
    server.on("GET", "/v1/here", moved);
    server.on("GET", "/v1/there", Reply::json(200, R"({"fine":true})"));
    auto client = connect(server, "secret-token");
    ASSERT_TRUE(client);
    auto answer = client->send(get("/v1/here"));
    ASSERT_TRUE(answer) << answer.error().description;
    EXPECT_EQ(answer->body, R"({"fine":true})");
    // calls() leaves out the health request, unlike requests(), so the two entries are /v1/here
    // and the target it redirected to.
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer secret-token");
    EXPECT_FALSE(calls[1].has_header("Authorization")) << "the token stays with the address it was sent to";

    // Builds a chain of six redirects, hop0 to hop1 and so on up to hop5 to hop6, one more than
    // the limit.
    for (int i = 0; i < 6; ++i) {
        Reply next = Reply::text(307, "text/plain", "");
        next.headers.push_back({"Location", "/v1/hop" + std::to_string(i + 1)});
        server.on("GET", "/v1/hop" + std::to_string(i), next);
    }
    // The end of the chain would answer normally, so the failure below can come only from the
    // redirect limit.
    server.on("GET", "/v1/hop6", Reply::json(200, "{}"));
    auto looped = client->send(get("/v1/hop0"));
    ASSERT_FALSE(looped);
    // Without a final answer there is no status, and api_error_message then writes "could not
    // reach" instead of "answered".
    EXPECT_FALSE(looped.error().status);
    EXPECT_EQ(client->api_error_message(looped.error()),
              "could not reach the API server at " + server.base_url() +
                  ": error sending request: Maximum (5) redirects followed");
    server.on("GET", "/v1/hop1", Reply::json(200, "{}"));
    EXPECT_TRUE(client->send(get("/v1/hop0"))) << "five redirects are followed";

    // The address rule holds for redirect targets too: this one is plain http to a host outside
    // loopback.
    Reply away = Reply::text(302, "text/plain", "");
    away.headers.push_back({"Location", "http://192.0.2.1/v1/x"});
    server.on("GET", "/v1/away", away);
    auto refused = client->send(get("/v1/away"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().description.ends_with("refused")) << refused.error().description;
}

TEST(ApiClient, TheFiveErrorRules) {
    FakeApiServer server;
    const std::string at = server.base_url();
    auto client = connect(server, "tok");
    ASSERT_TRUE(client);
    // Replaces the answer of /v1/x, sends a real request and returns its failure, so the rules
    // below work on failures the client made itself. An unexpected success is recorded and gives
    // an empty Failure.
    auto fail = [&](int status, std::string body) {
        server.on("GET", "/v1/x", Reply::text(status, "text/plain", std::move(body)));
        auto answer = client->send(get("/v1/x"));
        EXPECT_FALSE(answer) << status;
        return answer ? Failure{} : answer.error();
    };
    const std::string signed_out = "signed_out: not signed in to the API server at " + at;

    // The body has 300 characters and the message keeps the first 200, which are the 100 a's and
    // 100 of the 200 b's.
    Failure long_500 = fail(500, std::string(100, 'a') + std::string(200, 'b'));
    EXPECT_EQ(client->api_error_message(long_500),
              "the API server at " + at + " answered 500 " + std::string(100, 'a') + std::string(100, 'b'));
    EXPECT_EQ(client->api_error_message(fail(500, "")), "the API server at " + at + " answered 500 ");
    // The accented letter takes two bytes in UTF-8. It counts as one character, so 199 x's follow
    // it; a limit in bytes would leave 198.
    EXPECT_EQ(client->api_error_message(fail(502, "é" + std::string(250, 'x'))),
              "the API server at " + at + " answered 502 é" + std::string(199, 'x'))
        << "characters, not bytes";

    // Rule B: a 403 signs nobody out; a 401 expires the session but keeps its token.
    EXPECT_EQ(client->mark_unauthorized(fail(403, "no")), signed_out);
    EXPECT_TRUE(client->is_signed_in());
    EXPECT_EQ(client->mark_unauthorized(fail(401, "no")), signed_out);
    EXPECT_FALSE(client->is_signed_in());
    EXPECT_EQ(client->session_token(), "tok");
    // Setting a token clears the expired state even when the token is the same one. The checks for
    // rules D and E need a session that is signed in again.
    client->set_session_token("tok");
    EXPECT_TRUE(client->is_signed_in());

    // Rule C: the server's own text for 400 and 422.
    EXPECT_EQ(client->api_error_body(fail(422, "That name is taken.")), "That name is taken.");
    // Statuses other than 400 and 422 fall back to the general text with address and status.
    EXPECT_EQ(client->api_error_body(fail(404, "gone")), "the API server at " + at + " answered 404 gone");
    // Rule D: any status gives the text and marks nothing.
    EXPECT_EQ(client->answer_error_text(fail(401, "Wrong password.")), "Wrong password.");
    EXPECT_TRUE(client->is_signed_in());
    // Rule E: 401 signs out, every other status gives the text.
    EXPECT_EQ(client->session_answer_error_text(fail(403, "The last administrator stays.")),
              "The last administrator stays.");
    EXPECT_TRUE(client->is_signed_in());
    EXPECT_EQ(client->call_error(fail(401, "")), signed_out);
    EXPECT_FALSE(client->is_signed_in());
}

TEST(ApiClient, ALate401ToAnOldTokenKeepsTheNewSession) {
    FakeApiServer server;
    server.on("GET", "/v1/x", Reply::text(401, "text/plain", ""));
    auto client = connect(server, "old");
    ASSERT_TRUE(client);
    auto answer = client->send(get("/v1/x"));
    ASSERT_FALSE(answer);
    // The token changes after the request was sent but before its 401 is reported. That order is
    // the point of the test: the 401 concerns "old" and must not expire "new".
    client->set_session_token("new");
    (void)client->mark_unauthorized(answer.error());
    EXPECT_TRUE(client->is_signed_in());
    EXPECT_EQ(client->bearer_header(), "Bearer new");
}

TEST(ApiClient, AnswersAreReadWithinTheirBound) {
    FakeApiServer server;
    server.on("GET", "/v1/big", Reply::json(200, "[" + std::string(kMaxRecordBytes, ' ') + "]"));
    auto client = connect(server);
    ASSERT_TRUE(client);
    Call call = get("/v1/big");
    // The body is kMaxRecordBytes spaces plus two brackets, so it is one byte longer than this
    // bound.
    call.max_body = kMaxRecordBytes + 1;
    auto answer = client->send(call);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->cut);
    // The cut body has lost its closing bracket and would not parse. Getting the "too large" text
    // shows that `cut` is checked before the parser runs.
    auto read = read_answer(*answer, [](const Json& v) -> std::expected<Json, std::string> { return v; });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "The server's answer is too large; it was not read.");

    server.on("GET", "/v1/bad", Reply::json(200, R"({"name":"x"})"));
    answer = client->send(get("/v1/bad"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(read_answer(*answer, model_login_from_json).error(),
              "Failed to read JSON: missing field `provider`");
}

TEST(ApiClient, JsonErrorText) {
    // Only a string directly under "error" in an object counts. A nested object, another key or an
    // array gives no text.
    EXPECT_EQ(json_error_text(Json::parse(R"({"error":"No such handle."})")), "No such handle.");
    EXPECT_FALSE(json_error_text(Json::parse(R"({"error":{"message":"x"}})")));
    EXPECT_FALSE(json_error_text(Json::parse(R"({"message":"x"})")));
    EXPECT_FALSE(json_error_text(Json::parse(R"(["error"])")));
}

TEST(ApiClient, VersionNumbers) {
    using Triple = std::array<std::uint64_t, 3>;
    struct Case {
        std::string_view text;
        std::optional<Triple> numbers;
    };
    // Blanks around the text, one leading v and a suffix after - or + are dropped, and missing
    // parts become 0, so "1.2" reads as 1, 2, 0. Each part must fit 64 bits: 18446744073709551615
    // is the largest that does, and one more is refused. So are a fourth part, an empty part and
    // stray letters.
    const Case cases[] = {
        {"v1.2.3", Triple{1, 2, 3}},
        {"V1.2.3", Triple{1, 2, 3}},
        {"  0.9.3-beta.1 ", Triple{0, 9, 3}},
        {"1.2.3+5", Triple{1, 2, 3}},
        {"1.2", Triple{1, 2, 0}},
        {"2", Triple{2, 0, 0}},
        {"18446744073709551615", Triple{18446744073709551615u, 0, 0}},
        {"18446744073709551616", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1..3", std::nullopt},
        {"1.2a.3", std::nullopt},
        {"-1.2.3", std::nullopt},
        {"", std::nullopt},
        {"v", std::nullopt},
        {"1.+2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version_numbers(c.text), c.numbers) << c.text;
}

}  // namespace
}  // namespace brelin::api
