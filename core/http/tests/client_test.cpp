#include "core/http/client.hpp"

#include <gtest/gtest.h>

#include "core/llm/tests/fake_provider.hpp"

namespace brelin::http {
namespace {

using llm::testing::FakeProvider;
using llm::testing::Gate;
using llm::testing::Reply;
using llm::testing::run_awaitable;

std::shared_ptr<Client> open_client() {
    return *Client::open({.user_agent = "MoxAlt/0.9.3"});
}

TEST(HttpClient, StreamsEachPieceAsItArrives) {
    FakeProvider server;
    auto gate = std::make_shared<Gate>();
    server.on("POST", "/stream", Reply::sse("one|two|three").pieces(4).hold_at(2, gate));
    auto client = open_client();
    std::vector<std::string> pieces;
    auto outcome = run_awaitable([&]() -> asio::awaitable<std::expected<void, std::string>> {
        auto response =
            co_await client->send(Request::post_json(server.base_url() + "/stream", R"({"q":1})"));
        if (!response) co_return std::unexpected(response.error());
        EXPECT_EQ(response->status(), 200);
        EXPECT_EQ(response->header("CONTENT-TYPE"), "text/event-stream");
        std::string seen;
        for (;;) {
            auto chunk = co_await response->next_chunk();
            if (!chunk) co_return std::unexpected(chunk.error());
            if (!*chunk) break;
            seen += **chunk;
            pieces.push_back(**chunk);
            // The first two pieces arrive while the server still holds the rest back.
            if (seen == "one|two|") gate->open();
        }
        EXPECT_EQ(seen, "one|two|three");
        co_return std::expected<void, std::string>{};
    }());
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_GE(pieces.size(), 2u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"q":1})");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_FALSE(requests[0].has_header("Expect"));
}

TEST(HttpClient, DroppingTheResponseStopsTheTransfer) {
    FakeProvider server;
    auto gate = std::make_shared<Gate>();
    // Far more than the socket buffers hold: the server can only write it all to a client that reads it.
    Reply reply = Reply::sse(std::string(16 * 1024 * 1024, 'x')).pieces(16 * 1024).hold_at(1, gate);
    server.on("GET", "/long", reply);
    auto client = open_client();
    auto first = run_awaitable([&]() -> asio::awaitable<std::string> {
        Request request{.url = server.base_url() + "/long"};
        auto response = co_await client->send(std::move(request));
        auto chunk = co_await response->next_chunk();
        co_return chunk&&* chunk ? **chunk : std::string("failed");
        // The response is dropped here, in the middle of the body.
    }());
    EXPECT_FALSE(first.empty());
    EXPECT_NE(first, "failed");
    gate->open();
    EXPECT_TRUE(server.wait_client_went_away());
    EXPECT_LT(server.pieces_written(), 1024u);
}

TEST(HttpClient, RefusesHeadersWithLineBreaks) {
    FakeProvider server;
    auto client = open_client();
    for (const char* value : {"a\r\nx-injected: 1", "a\nb", "a\rb"}) {
        Request request{.url = server.base_url() + "/x"};
        request.add_header("x-api-key", value);
        auto response = run_awaitable(client->send(request));
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error(),
                  "The header \"x-api-key\" holds a line break or NUL character; nothing was sent.");
        EXPECT_EQ(response.error().find(value), std::string::npos);
    }
    Request nul{.url = server.base_url() + "/x"};
    nul.add_header("x-api-key", std::string("a\0b", 3));
    EXPECT_FALSE(run_awaitable(client->send(nul)));
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, BoundsWholeBodies) {
    FakeProvider server;
    server.on("GET", "/big", Reply::json(200, std::string(3 * 1024 * 1024, ' ')).pieces(64 * 1024));
    auto client = open_client();
    auto body = run_awaitable([&]() -> asio::awaitable<std::expected<std::string, std::string>> {
        Request request{.url = server.base_url() + "/big"};
        auto response = co_await client->send(std::move(request));
        co_return co_await response->read_all(2 * 1024 * 1024);
    }());
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), "The answer is larger than 2 MiB; it was not read.");
}

TEST(HttpClient, RefusesOtherSchemes) {
    auto client = open_client();
    Request request{.url = "file:///etc/hostname"};
    auto response = run_awaitable(client->send(std::move(request)));
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().starts_with("error sending request: ")) << response.error();
}

TEST(HttpClient, RunsTransfersOnTheGivenLoop) {
    FakeProvider server;
    asio::io_context loop;
    auto client = *Client::open({.loop = &loop});
    server.on("GET", "/ok", Reply::json(200, "{}"));
    std::optional<std::expected<std::string, std::string>> body;
    // The request and the loop share one thread: nothing else moves the transfer.
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            Request request{.url = server.base_url() + "/ok"};
            auto response = co_await client->send(std::move(request));
            if (!response) {
                body = std::unexpected(response.error());
                co_return;
            }
            body = co_await response->read_all(100);
        },
        asio::detached);
    while (!body) loop.run_one();
    ASSERT_TRUE(body.has_value());
    ASSERT_TRUE(*body) << body->error();
    EXPECT_EQ(**body, "{}");
}

}  // namespace
}  // namespace brelin::http

namespace brelin::http {
namespace {

TEST(HttpClient, SharedClientSendsTheProgramsUserAgent) {
    llm::testing::FakeProvider server;
    server.on("GET", "/ua", llm::testing::Reply::json(200, "{}"));
    const auto options = shared_client_options({});
    EXPECT_EQ(options.idle_timeout, kIdleTimeout);
    EXPECT_EQ(options.user_agent, "MoxAlt/0.9.3");
    EXPECT_EQ(options.connect_timeout, std::chrono::seconds(20));
    EXPECT_EQ(options.timeout.count(), 0);
    auto client = *Client::open(options);
    Request request{.url = server.base_url() + "/ua"};
    auto response = llm::testing::run_awaitable(client->send(std::move(request)));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(server.requests().at(0).header("User-Agent"), "MoxAlt/0.9.3");
}

}  // namespace
}  // namespace brelin::http

namespace brelin::http {
namespace {

// "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers with the Accept-Encoding it was sent.
class RedirectServer {
  public:
    RedirectServer() {
        server_.Get(R"(/(hop|slow)/(\d+))", [this](const httplib::Request& request,
                                                   httplib::Response& response) {
            ++requests;
            const int left = std::stoi(request.matches[2]);
            if (request.matches[1] == "slow") {
                // Each hop takes its time: only the sum of them runs out the limit.
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                response.status = 302;
                response.set_header("Location", "/" + std::string(left == 0 ? "hop" : "slow") + "/" +
                                                    std::to_string(std::max(left - 1, 0)));
                return;
            }
            if (left == 0) {
                response.set_content("encoding:" + request.get_header_value("Accept-Encoding"), "text/plain");
                return;
            }
            response.status = 302;
            response.set_header("Location", "/hop/" + std::to_string(left - 1));
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~RedirectServer() {
        server_.stop();
        thread_.join();
    }
    std::string url(int hops, std::string_view kind = "hop") const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(kind) + "/" +
               std::to_string(hops);
    }
    std::atomic<int> requests = 0;

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

std::pair<int, std::string> fetch(const std::shared_ptr<Client>& client, Request request) {
    return llm::testing::run_awaitable([&]() -> asio::awaitable<std::pair<int, std::string>> {
        auto response = co_await client->send(std::move(request));
        if (!response) co_return std::make_pair(0, response.error());
        auto body = co_await response->read_all(1024);
        co_return std::make_pair(response->status(), body.value_or("(broken)"));
    }());
}

TEST(HttpClient, ADownloadFollowsUpToFiveRedirectsAndTakesTheBodyAsSent) {
    RedirectServer server;
    auto client = *Client::open({.user_agent = "Brelin-test"});
    struct Case {
        Request request;
        int status;
        std::string body;
    };
    Request plain;
    plain.url = server.url(1);
    for (const Case& c : {
             Case{Request::download(server.url(0)), 200, "encoding:"},
             Case{Request::download(server.url(5)), 200, "encoding:"},
             // Other requests ask for compressed bodies and see a redirect as their answer.
             Case{plain, 302, ""},
         }) {
        SCOPED_TRACE(c.request.url);
        EXPECT_EQ(fetch(client, c.request), std::make_pair(c.status, c.body));
    }
    auto too_far = fetch(client, Request::download(server.url(6)));
    EXPECT_EQ(too_far.first, 0);
    EXPECT_NE(too_far.second.find("Maximum"), std::string::npos) << too_far.second;
    Request decoded;
    decoded.url = server.url(0);
    EXPECT_NE(fetch(client, decoded).second.find("gzip"), std::string::npos);
}

TEST(HttpClient, TheAddressCheckSeesEveryHopBeforeAnythingIsSent) {
    RedirectServer server;
    auto client = *Client::open({.user_agent = "Brelin-test"});
    std::vector<std::string> seen;
    Request allowed = Request::download(server.url(2));
    allowed.address_check = [&seen](std::string_view address) -> std::optional<std::string> {
        seen.emplace_back(address);
        return std::nullopt;
    };
    EXPECT_EQ(fetch(client, allowed), std::make_pair(200, std::string("encoding:")));
    EXPECT_EQ(seen, std::vector<std::string>(3, "127.0.0.1"));
    EXPECT_EQ(server.requests, 3);

    Request refused = Request::download(server.url(2));
    refused.address_check = [](std::string_view address) -> std::optional<std::string> {
        return "not here: " + std::string(address);
    };
    EXPECT_EQ(fetch(client, refused), std::make_pair(0, std::string("not here: 127.0.0.1")));
    EXPECT_EQ(server.requests, 3);  // the refused connection carried no request
}

TEST(HttpClient, TheTimeLimitSpansEveryRedirect) {
    RedirectServer server;
    auto client = *Client::open({.user_agent = "Brelin-test"});
    // Five hops of 150 ms each: every hop fits the limit, their sum does not.
    Request request = Request::download(server.url(4, "slow"));
    request.time_limit = std::chrono::milliseconds(400);
    EXPECT_EQ(fetch(client, request),
              std::make_pair(0, std::string("The request took longer than 400 ms; it was stopped.")));
}

}  // namespace
}  // namespace brelin::http
