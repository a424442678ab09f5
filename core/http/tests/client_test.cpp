#include "core/http/client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "base/file.hpp"
#include "base/version.hpp"
#include "core/llm/tests/fake_provider.hpp"
#include "core/tests/temp_env.hpp"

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
    EXPECT_EQ(options.user_agent, "MoxAlt/" + std::string(kAppVersion));
    EXPECT_EQ(options.connect_timeout, std::chrono::seconds(20));
    EXPECT_EQ(options.timeout.count(), 0);
    auto client = *Client::open(options);
    Request request{.url = server.base_url() + "/ua"};
    auto response = llm::testing::run_awaitable(client->send(std::move(request)));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(server.requests().at(0).header("User-Agent"), "MoxAlt/" + std::string(kAppVersion));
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
        server_.set_tcp_nodelay(true);  // an answer is not held back for the client's delayed ACK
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

namespace brelin::http {
namespace {

// What a loopback server was sent as a request body, and how it was framed.
struct Received {
    std::string method;
    std::string body;
    std::string content_length;
    std::string transfer_encoding;
    std::string content_type;
};

// "/take" keeps what it is sent; "/again/307" and "/again/303" send the client on to "/take".
class BodyServer {
  public:
    BodyServer() {
        auto take = [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            received_.push_back({request.method, request.body, request.get_header_value("Content-Length"),
                                 request.get_header_value("Transfer-Encoding"),
                                 request.get_header_value("Content-Type")});
            response.set_content(std::to_string(request.body.size()), "text/plain");
        };
        server_.Post("/take", take);
        server_.Put("/take", take);
        server_.Get("/take", take);
        server_.Post(R"(/again/(\d+))",
                     [this, take](const httplib::Request& request, httplib::Response& response) {
                         take(request, response);
                         response.status = std::stoi(request.matches[1]);
                         response.set_header("Location", "/take");
                     });
        server_.set_tcp_nodelay(true);  // an answer is not held back for the client's delayed ACK
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~BodyServer() {
        server_.stop();
        thread_.join();
    }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Received> received_;
};

// Bytes that show a piece sent twice, left out or out of place.
std::string patterned(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return out;
}

// `data` handed over at most `piece` bytes a call.
BodySource source_of(std::shared_ptr<const std::string> data, std::size_t piece,
                     std::optional<std::uint64_t> size) {
    BodySource source;
    source.size = size;
    source.read = [data, piece](std::uint64_t offset,
                                std::span<char> into) -> std::expected<std::size_t, std::string> {
        if (offset >= data->size()) return 0;
        const std::size_t n = std::min({into.size(), piece, data->size() - static_cast<std::size_t>(offset)});
        std::memcpy(into.data(), data->data() + offset, n);
        return n;
    };
    return source;
}

Request streamed(std::string method, std::string url, BodySource source) {
    Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.body_source = std::move(source);
    request.add_header("Content-Type", "application/octet-stream");
    return request;
}

TEST(HttpClientBodySource, SendsTheBodyAsItIsReadWithItsLengthOrChunked) {
    BodyServer server;
    auto client = *Client::open({.user_agent = "Brelin-test"});
    const auto data = std::make_shared<const std::string>(patterned(3 * 1024 * 1024 + 17));
    struct Case {
        std::string method;
        std::size_t piece;
        bool sized;
    };
    for (const Case& c : {Case{"POST", 1000, true}, Case{"POST", 1 << 20, false}, Case{"PUT", 4096, true},
                          Case{"PUT", 333, false}}) {
        SCOPED_TRACE(c.method + " " + std::to_string(c.piece) + (c.sized ? " sized" : " chunked"));
        auto source =
            source_of(data, c.piece, c.sized ? std::optional<std::uint64_t>(data->size()) : std::nullopt);
        EXPECT_EQ(fetch(client, streamed(c.method, server.url("/take"), source)),
                  std::make_pair(200, std::to_string(data->size())));
        const Received got = server.received().back();
        EXPECT_EQ(got.method, c.method);
        EXPECT_TRUE(got.body == *data) << got.body.size();
        EXPECT_EQ(got.content_type, "application/octet-stream");
        EXPECT_EQ(got.content_length, c.sized ? std::to_string(data->size()) : "");
        EXPECT_EQ(got.transfer_encoding, c.sized ? "" : "chunked");
    }
    // An empty body still says its length.
    EXPECT_EQ(fetch(client, streamed("POST", server.url("/take"),
                                     source_of(std::make_shared<const std::string>(), 10, 0))),
              std::make_pair(200, std::string("0")));
    EXPECT_EQ(server.received().back().content_length, "0");
}

TEST(HttpClientBodySource, ASourceThatFailsOrEndsEarlyFailsTheExchange) {
    BodyServer server;
    auto client = *Client::open({.user_agent = "Brelin-test"});
    const auto data = std::make_shared<const std::string>(patterned(200000));
    BodySource failing = source_of(data, 50000, data->size());
    failing.read = [inner = failing.read](std::uint64_t offset,
                                          std::span<char> into) -> std::expected<std::size_t, std::string> {
        if (offset >= 100000) return std::unexpected(std::string("Input/output error"));
        return inner(offset, into);
    };
    EXPECT_EQ(fetch(client, streamed("POST", server.url("/take"), failing)),
              std::make_pair(0, std::string("Input/output error")));
    // A source shorter than the length it announced never lets the server take a cut body as whole.
    EXPECT_EQ(fetch(client, streamed("POST", server.url("/take"), source_of(data, 50000, data->size() + 10))),
              std::make_pair(0, std::string("the body ended after 200000 of its 200010 bytes")));
    // A longer one sends only what it announced.
    EXPECT_EQ(fetch(client, streamed("POST", server.url("/take"), source_of(data, 50000, 1000))),
              std::make_pair(200, std::string("1000")));
    EXPECT_EQ(server.received().back().body, data->substr(0, 1000));
    for (const Received& got : server.received()) EXPECT_NE(got.body.size(), 100000u);
}

TEST(HttpClientBodySource, A307SendsTheBodyAgainAndA303AsksWithoutIt) {
    BodyServer server;
    auto client = *Client::open({.user_agent = "Brelin-test", .max_redirects = 2});
    const auto data = std::make_shared<const std::string>(patterned(300000));
    EXPECT_EQ(fetch(client, streamed("POST", server.url("/again/307"), source_of(data, 7000, data->size()))),
              std::make_pair(200, std::to_string(data->size())));
    auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].body == *data && got[1].body == *data);
    EXPECT_EQ(got[1].method, "POST");

    EXPECT_EQ(fetch(client, streamed("POST", server.url("/again/303"), source_of(data, 7000, std::nullopt))),
              std::make_pair(200, std::string("0")));
    got = server.received();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[2].body == *data);
    EXPECT_EQ(got[3].method, "GET");
    EXPECT_EQ(got[3].body, "");
}

TEST(HttpClientBodySource, AFileBodyIsReadFromItsDescriptor) {
    brelin::testing::TempDir dir;
    const auto path = dir.path() / "library.sqlite";
    const std::string data = patterned(1024 * 1024 + 5);
    ASSERT_TRUE(write_file_atomic(path, data));
    BodyServer server;
    auto client = *Client::open({.user_agent = "Brelin-test"});
    auto file = open_regular_file(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(fetch(client, streamed("POST", server.url("/take"), file_body(std::move(*file), data.size()))),
              std::make_pair(200, std::to_string(data.size())));
    EXPECT_TRUE(server.received().back().body == data);
    EXPECT_EQ(server.received().back().content_length, std::to_string(data.size()));

    // A file cut short while it is sent fails rather than sending less than it announced.
    auto cut = open_regular_file(path);
    ASSERT_TRUE(cut);
    BodySource source = file_body(std::move(*cut), data.size());
    ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
    EXPECT_EQ(
        fetch(client, streamed("POST", server.url("/take"), source)),
        std::make_pair(0, std::string("the file became shorter while it was sent (1000 of 1048581 bytes)")));
    EXPECT_EQ(server.received().size(), 1u);
}

}  // namespace
}  // namespace brelin::http
