#include "core/llm/transport.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "core/llm/tests/fake_provider.hpp"

namespace brelin::llm {
namespace {

using testing::FakeProvider;
using testing::Reply;
using testing::run_awaitable;

const std::string kBusy =
    "The model is very busy right now and couldn't take your request. Please try again in ";

std::shared_ptr<http::Client> client() {
    auto opened = http::Client::open({.user_agent = "MoxAlt/0.9.3"});
    EXPECT_TRUE(opened);
    return *opened;
}

TEST(ModelFailureText, PicksTheProvidersMessage) {
    const std::string html = "<html>" + std::string(1994, 'h');
    struct Case {
        int status;
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {400,
         R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"}})",
         "400 prompt is too long: 210000 tokens > 200000 maximum"},
        {401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
         "401 invalid x-api-key"},
        {402, R"({"error":{"type":"insufficient_credit","message":"Your credit is used up."}})",
         "Your credit is used up."},
        {402, R"({"error":{"type":"billing","message":"Payment required."}})", "402 Payment required."},
        {403, R"({"error":"forbidden here"})", "403 forbidden here"},
        {404, R"({"message":"no such model"})", "404 no such model"},
        {404, R"({"error":{"message":5},"message":"fallback"})", "404 fallback"},
        {422, R"({"detail":"x"})", R"(422 {"detail":"x"})"},
        {429, R"({"error":{"message":"at capacity, retry after 7s"}})", kBusy + "about 7 seconds."},
        {429, R"({"error":{"message":"at capacity, retry after 1"}})", kBusy + "about a second."},
        {429, R"({"error":{"message":"ttft_admission_refused"}})", kBusy + "a few seconds."},
        {429, R"({"error":{"message":"at capacity"}})", kBusy + "a few seconds."},
        {429, R"({"error":{"message":"at capacity after 99999999999999999999999s"}})",
         kBusy + "a few seconds."},
        {429, R"({"error":{"message":"Rate limit exceeded"}})", "429 Rate limit exceeded"},
        {500, html, "500 " + html.substr(0, 500)},
        {500, "", "500 "},
        {503, "upstream gone", kBusy + "a few seconds."},
        {529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
         kBusy + "a few seconds."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(model_failure_text(c.status, c.body), c.text) << c.status << " " << c.body;
}

TEST(CheckModelResponse, NamesTheServersRetryAfter) {
    FakeProvider server;
    struct Case {
        int status;
        std::string retry_after;
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {503, "120", "upstream gone", kBusy + "about 120 seconds."},
        {529, "1", R"({"error":{"message":"Overloaded"}})", kBusy + "about a second."},
        // The server's header wins over a wait named in the text.
        {429, "30", R"({"error":{"message":"at capacity, retry after 7s"}})", kBusy + "about 30 seconds."},
        {429, "120", R"({"error":{"message":"Rate limit exceeded"}})",
         "429 Rate limit exceeded (try again in about 120 seconds)"},
        {429, "Wed, 21 Oct 2015 07:28:00 GMT", R"({"error":{"message":"Rate limit exceeded"}})",
         "429 Rate limit exceeded"},
        {503, "soon", "x", kBusy + "a few seconds."},
    };
    auto http = client();
    for (const auto& c : cases) {
        Reply reply = Reply::json(c.status, c.body);
        reply.headers.push_back({"Retry-After", c.retry_after});
        server.on("POST", "/busy", reply);
        auto outcome = run_awaitable([&]() -> asio::awaitable<std::expected<http::Response, std::string>> {
            auto response = co_await http->send(http::Request::post_json(server.base_url() + "/busy", "{}"));
            if (!response) co_return std::unexpected(response.error());
            co_return co_await check_model_response(std::move(*response));
        }());
        ASSERT_FALSE(outcome) << c.retry_after;
        EXPECT_EQ(outcome.error(), c.text) << c.retry_after;
    }
    EXPECT_EQ(retry_after_seconds(" 45 "), 45u);
    EXPECT_EQ(retry_after_seconds("Wed, 21 Oct 2015 07:28:00 GMT"), 0u);
    EXPECT_EQ(retry_after_seconds("Wed, 21 Oct 2099 07:28:00 GMT").value_or(0) > 365ull * 24 * 3600, true);
    EXPECT_FALSE(retry_after_seconds("12s"));
    EXPECT_FALSE(retry_after_seconds(""));
}

// A date an hour from now in the given strftime form (the C locale's English names).
std::string in_an_hour(const char* form) {
    const std::time_t at = std::time(nullptr) + 3600;
    std::tm when{};
    gmtime_r(&at, &when);
    char text[64];
    std::strftime(text, sizeof text, form, &when);
    return text;
}

TEST(CheckModelResponse, ReadsARetryAfterDateInEachHttpForm) {
    FakeProvider server;
    auto http = client();
    for (const char* form :
         {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        Reply reply = Reply::json(429, R"({"error":{"message":"Rate limit exceeded"}})");
        reply.headers.push_back({"Retry-After", in_an_hour(form)});
        server.on("POST", "/limited", reply);
        auto outcome = run_awaitable([&]() -> asio::awaitable<std::expected<http::Response, std::string>> {
            auto response =
                co_await http->send(http::Request::post_json(server.base_url() + "/limited", "{}"));
            if (!response) co_return std::unexpected(response.error());
            co_return co_await check_model_response(std::move(*response));
        }());
        ASSERT_FALSE(outcome) << form;
        // The second may turn between writing the date and reading it.
        EXPECT_TRUE(outcome.error() == "429 Rate limit exceeded (try again in about 3600 seconds)" ||
                    outcome.error() == "429 Rate limit exceeded (try again in about 3599 seconds)")
            << form << ": " << outcome.error();
    }
}

TEST(RetryAfterSeconds, ReadsHttpDatesAndRefusesNearMisses) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> seconds;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0},
        {"Sun Nov  6 08:49:37 1994", 0},
        {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Okt 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 CET", std::nullopt},
        {"Sun, 06 Nov 19945 08:49:37 GMT", std::nullopt},
        {"06 Nov 1994", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(retry_after_seconds(c.value), c.seconds) << c.value;
    const auto far = retry_after_seconds("Thursday, 01-Jan-65 00:00:00 GMT");
    ASSERT_TRUE(far);
    EXPECT_GT(*far, 10ull * 365 * 24 * 3600);
}

TEST(ModelFailureText, CutsAtCharactersNotBytes) {
    std::string body;
    for (int i = 0; i < 600; ++i) body += "\xe2\x82\xac";  // €
    const auto text = model_failure_text(500, body);
    EXPECT_EQ(text, "500 " + body.substr(0, 1500));
}

TEST(CheckModelResponse, TurnsTheFakeServersAnswersIntoTexts) {
    FakeProvider server;
    struct Case {
        int status;
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {400,
         R"({"type":"error","error":{"type":"invalid_request_error","message":"messages: at least one message is required"}})",
         "400 messages: at least one message is required"},
        {401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
         "401 invalid x-api-key"},
        {402, R"({"error":{"type":"insufficient_credit","message":"Add credit to go on."}})",
         "Add credit to go on."},
        {429, R"({"error":{"message":"Model at capacity. Retry after 12 seconds."}})",
         kBusy + "about 12 seconds."},
        {500, R"(<html><body>Internal Server Error</body></html>)",
         "500 <html><body>Internal Server Error</body></html>"},
        {503, R"({"error":{"message":"Service Unavailable"}})", kBusy + "a few seconds."},
        {529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
         kBusy + "a few seconds."},
    };
    auto http = client();
    for (const auto& c : cases) {
        const std::string path = "/status/" + std::to_string(c.status);
        server.on("POST", path, Reply::json(c.status, c.body).pieces(5));
        auto outcome = run_awaitable([&]() -> asio::awaitable<std::expected<http::Response, std::string>> {
            auto response = co_await http->send(http::Request::post_json(server.base_url() + path, "{}"));
            if (!response) co_return std::unexpected(response.error());
            co_return co_await check_model_response(std::move(*response));
        }());
        ASSERT_FALSE(outcome) << c.status;
        EXPECT_EQ(outcome.error(), c.text);
    }

    server.on("GET", "/ok", Reply::json(200, R"({"fine":true})"));
    auto ok = run_awaitable([&]() -> asio::awaitable<std::expected<std::string, std::string>> {
        http::Request request{.url = server.base_url() + "/ok"};
        auto response = co_await http->send(std::move(request));
        if (!response) co_return std::unexpected(response.error());
        auto checked = co_await check_model_response(std::move(*response));
        if (!checked) co_return std::unexpected(checked.error());
        co_return co_await checked->read_all(1024);
    }());
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, R"({"fine":true})");
}

TEST(CheckModelResponse, NeverRepeatsTheKey) {
    FakeProvider server;
    server.on("POST", "/v1/messages",
              Reply::json(401, R"({"error":{"message":"Incorrect API key provided: sk-secret-123"}})"));
    auto http = client();
    auto outcome = run_awaitable([&]() -> asio::awaitable<std::expected<http::Response, std::string>> {
        auto response =
            co_await http->send(http::Request::post_json(server.base_url() + "/v1/messages", "{}"));
        co_return co_await check_model_response(std::move(*response), "sk-secret-123");
    }());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "401 Incorrect API key provided: [hidden]");
}

// The key split between two events at every place, inside JSON strings as a stream carries it: neither event
// shows more than the key's first 8 characters; words of the key's letters that do not begin it, or do not
// sit at a string's edge, are left alone.
TEST(StreamKeyHider, HidesAKeySplitAtEveryPlaceAndNothingElse) {
    const std::string key = "sk-ant-api03-AbCdEfGhIjKlMnOpQrStUv";
    for (std::size_t split = 1; split < key.size(); ++split) {
        SCOPED_TRACE(split);
        StreamKeyHider hider(key);
        const std::string first = R"({"type":"text","text":"Your key: )" + key.substr(0, split) + R"("})";
        const std::string second = R"({"type":"text","text":")" + key.substr(split) + R"( ok"})";
        std::string shown = hider.hide(first).value_or(first);
        shown += hider.hide(second).value_or(second);
        for (std::size_t at = 0; at + 9 <= key.size(); ++at)
            EXPECT_EQ(shown.find(key.substr(at, 9)), std::string::npos) << shown;
        EXPECT_NE(shown.find("[hidden]"), std::string::npos) << shown;
        EXPECT_NE(shown.find("Your key: "), std::string::npos);
        EXPECT_NE(shown.find(" ok"), std::string::npos);
    }
    const std::pair<const char*, std::string> untouched[] = {
        {"the key's start inside a word", R"({"text":"tasks-ant-api03-AbCdEfGh are done"})"},
        {"the key's start not at a string's end", R"({"text":"sk-ant-api03-AbCd and more"})"},
        {"a string that ends in the key's letters", R"({"text":"three tasks"})"},
        {"no key at all",
         R"({"id":"chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG","object":"chat.completion.chunk"})"},
    };
    for (const auto& [name, text] : untouched) {
        SCOPED_TRACE(name);
        StreamKeyHider hider(key);
        EXPECT_FALSE(hider.hide(text)) << "first event";
        EXPECT_FALSE(hider.hide(R"({"text":"and then"})")) << "the event after it";
    }
    // The whole key anywhere, and a long piece at a string's end.
    StreamKeyHider hider(key);
    EXPECT_EQ(hider.hide("a" + key + "b").value_or(""), "a[hidden]b");
    EXPECT_EQ(hider.hide(R"({"text":"x )" + key.substr(0, 20) + R"("})").value_or(""),
              R"({"text":"x [hidden]"})");
}

TEST(AddAuthHeaders, AddsBearerThenSession) {
    ModelConnection c;
    c.api_key = "k1";
    c.session = "s1";
    http::Request r;
    add_auth_headers(r, c, true);
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].name, "Authorization");
    EXPECT_EQ(r.headers[0].value, "Bearer k1");
    EXPECT_EQ(r.headers[1].name, "x-opencode-session");
    EXPECT_EQ(r.headers[1].value, "s1");

    http::Request without;
    add_auth_headers(without, c, false);
    ASSERT_EQ(without.headers.size(), 1u);
    EXPECT_EQ(without.headers[0].name, "x-opencode-session");

    http::Request none;
    add_auth_headers(none, ModelConnection{}, true);
    EXPECT_TRUE(none.headers.empty());
}

TEST(ApiErrorMessage, ReadsErrorMessageOnly) {
    using nlohmann::json;
    EXPECT_EQ(api_error_message(json{{"error", {{"message", "m"}}}}), "m");
    EXPECT_EQ(api_error_message(json{{"error", "m"}}), std::nullopt);
    EXPECT_EQ(api_error_message(json{{"error", {{"message", 1}}}}), std::nullopt);
    EXPECT_EQ(api_error_message(json::array()), std::nullopt);
}

TEST(CallFailureText, NamesEachKind) {
    EXPECT_EQ(call_failure_text({SideCallFailure::TimedOut{}}), "no answer in time");
    EXPECT_EQ(call_failure_text({SideCallFailure::Failed{"boom"}}), "failed: boom");
    EXPECT_EQ(call_failure_text({SideCallFailure::Busy{}}), "busy (rate limited or overloaded)");
    EXPECT_EQ(call_failure_text({SideCallFailure::AccountRefused{"no"}}), "the account is refused: no");
    EXPECT_EQ(call_failure_text({SideCallFailure::Rejected{"bad"}}), "the request was rejected: bad");
}

}  // namespace
}  // namespace brelin::llm
