// http_request against loopback servers speaking real HTTP: statuses, headers both ways, bodies with any
// method and no invented content type, HEAD, the body limit past which the body is only counted, redirects
// that stay on their host, and the time limit.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/tools/exec/http.hpp"
#include "core/async/runtime.hpp"
#include "core/http/client.hpp"
#include "core/web/url.hpp"

namespace brelin {
namespace {
using namespace std::chrono_literals;
using Answer = std::expected<Json, std::string>;

// A real HTTP server on loopback, running on a thread of its own from construction to destruction.
// The system picks the port, so two of them can run side by side.
class Server {
  public:
    Server() {
        // One request per connection: the server closes it after the answer, so no idle connection
        // carries over from one send to the next.
        server.set_keep_alive_max_count(1);
        server.set_tcp_nodelay(true);  // an answer is not held back for the client's delayed ACK
        // Binding happens before the thread starts, so the port is known to url() at once.
        // listen_after_bind blocks until stop(), which is why it needs the thread; the constructor
        // then waits until the server is running.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Server() {
        // The order matters: join() would wait forever on a server still listening, and destroying
        // a thread that was not joined ends the process.
        server.stop();
        thread.join();
    }
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
        return "http://" + std::string(host) + ":" + std::to_string(port) + std::string(path);
    }
    httplib::Server server;
    int port = 0;
    // Raised on the server's threads and read by the test, hence atomic. The handlers count on the
    // second server alone.
    std::atomic<int> requests{0};
    std::thread thread;
};

// The request as the server saw it: method, body and headers.
void echo(const httplib::Request& request, httplib::Response& response) {
    Json seen = Json::object();
    seen["method"] = request.method;
    seen["body"] = request.body;
    Json headers = Json::object();
    // A repeated header keeps its last value. JSON keys are case-sensitive, so tests must ask for
    // a name exactly as it was sent.
    for (const auto& [name, value] : request.headers) headers[name] = value;
    seen["headers"] = headers;
    response.set_content(seen.dump(), "application/json");
}

// Requests go to "one"; "other" is there to be redirected to, and counts what reaches it.
class ExecHttp : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& s = one.server;
        s.Get("/echo", echo);
        s.Post("/echo", echo);
        s.Put("/echo", echo);
        s.Get("/missing", [](const httplib::Request&, httplib::Response& r) {
            r.status = 404;
            r.set_content("not here", "text/plain");
        });
        s.Get("/cookies", [](const httplib::Request&, httplib::Response& r) {
            // set_header adds rather than replaces, so two Set-Cookie lines go out.
            r.set_header("Set-Cookie", "a=1");
            r.set_header("Set-Cookie", "b=2");
            r.set_header("X-Odd", "caf\xC3\xA9");
            r.set_content("ok", "text/plain");
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(std::string(1000, 'x'), "text/plain");
        });
        s.Get("/png", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
        });
        // Sends n bytes in chunks with no Content-Length, so the client learns the size only by
        // reading to the end.
        s.Get("/chunked", [](const httplib::Request& request, httplib::Response& r) {
            const std::size_t total = std::stoul(request.get_param_value("n"));
            // The provider is called again and again until done(), and the mutable "sent" carries
            // the progress between calls. For n=20971521 it writes 320 chunks of 65536 bytes and
            // then a single byte.
            r.set_chunked_content_provider(
                "application/octet-stream",
                [total, sent = std::size_t(0)](std::size_t, httplib::DataSink& sink) mutable {
                    if (sent >= total) {
                        sink.done();
                        return true;
                    }
                    const std::size_t n = std::min<std::size_t>(65536, total - sent);
                    sent += n;
                    return sink.write(std::string(n, 'z').data(), n);
                });
        });
        s.Get("/slow", [](const httplib::Request&, httplib::Response& r) {
            std::this_thread::sleep_for(3s);
            r.set_content("late", "text/plain");
        });
        // The target URL is built when the request arrives; the handler captures the fixture
        // because the port differs from run to run.
        s.Get("/moved", [this](const httplib::Request&, httplib::Response& r) {
            r.status = 302;
            r.set_header("Location", one.url("/echo"));
        });
        s.Get("/away", [this](const httplib::Request&, httplib::Response& r) {
            r.status = 302;
            r.set_header("Location", other.url("/echo", "localhost"));
        });
        // A redirect to wherever "to" says, with the status "status" asks for.
        auto hop = [](const httplib::Request& q, httplib::Response& r) {
            // stoi throws on a missing or non-numeric status, so each use of /hop must give one.
            r.status = std::stoi(q.get_param_value("status"));
            r.set_header("Location", q.get_param_value("to"));
        };
        s.Get("/hop", hop);
        s.Post("/hop", hop);
        auto counted = [this](const httplib::Request& q, httplib::Response& r) {
            ++other.requests;
            echo(q, r);
        };
        other.server.Get("/echo", counted);
        other.server.Post("/echo", counted);
    }

    // Runs one request on the runtime and blocks until it ends. The URL is parsed here and must be
    // valid, while method and headers go through unchecked, so that http_request is what refuses
    // them.
    Answer send(std::string_view url, std::string method = "GET", std::optional<Json> headers = std::nullopt,
                std::optional<std::string> body = std::nullopt, bool base64 = false, HttpLimits limits = {}) {
        sysop::HttpRequest op;
        op.url = web::parse_url(url).value();
        op.method = std::move(method);
        op.headers = std::move(headers);
        op.body = std::move(body);
        op.base64 = base64;
        // A default-made answer would count as a success holding null; starting from an error
        // makes a task that never ran show up as a failure.
        Answer out = std::unexpected(std::string("did not run"));
        // The coroutine captures nothing and takes everything as parameters: captures live in the
        // lambda object, parameters in the coroutine's own frame, where the request stays valid
        // across each suspension.
        auto work = [](http::Client& client, sysop::HttpRequest held, HttpLimits bounds,
                       Answer& into) -> asio::awaitable<void> {
            into = co_await http_request(client, held, bounds);
        };
        EXPECT_TRUE(runtime->spawn(work(*client, std::move(op), limits, out)).wait_for(30s));
        return out;
    }
    // Unpacks what echo reported: the answer's body is itself JSON text. A failed request throws
    // at value().
    static Json seen(const Answer& answer) {
        return parse_json(answer.value()["body"].get<std::string>()).value();
    }

    Server one;
    Server other;
    // The runtime must be declared before the client, which is opened on its io context.
    // Destruction runs the other way: client, runtime, then the servers.
    std::unique_ptr<Runtime> runtime = Runtime::start({.io_threads = 2, .blocking_threads = 2});
    std::shared_ptr<http::Client> client = *http::Client::open(http::shared_client_options(&runtime->io()));
};

TEST_F(ExecHttp, StatusHeadersAndBody) {
    const Answer missing = send(one.url("/missing"));
    // An HTTP error status is still an answer with its body, not an error of the call.
    EXPECT_EQ(missing.value()["status"], 404);
    EXPECT_EQ(missing.value()["body"], "not here");

    const Json cookies = send(one.url("/cookies")).value();
    // Names come back in lower case, and of two headers with the same name the last one stays.
    EXPECT_EQ(cookies["headers"]["set-cookie"], "b=2");
    // The value holds bytes beyond ASCII, and such a header is left out of the answer instead of
    // failing it.
    EXPECT_FALSE(cookies["headers"].contains("x-odd"));
    EXPECT_EQ(cookies["headers"]["content-type"], "text/plain");

    EXPECT_EQ(send(one.url("/png"), "GET", std::nullopt, std::nullopt, true).value()["body"], "iVBORw0KGgo=");
    // Without base64 the body has to be valid UTF-8: the lone byte 0x89 becomes the replacement
    // character EF BF BD, and the other seven stay as they are.
    EXPECT_EQ(send(one.url("/png")).value()["body"], "\xEF\xBF\xBDPNG\r\n\x1A\n");
}

TEST_F(ExecHttp, RequestHeadersAndBodies) {
    // Only text values are sent; a header of the call takes the client's place.
    const Json got =
        seen(send(one.url("/echo"), "GET", Json{{"X-Number", 5}, {"X-Text", "t"}, {"User-Agent", "mine"}}));
    EXPECT_EQ(got["method"], "GET");
    EXPECT_FALSE(got["headers"].contains("X-Number"));
    EXPECT_EQ(got["headers"]["X-Text"], "t");
    EXPECT_EQ(got["headers"]["User-Agent"], "mine");

    // A POST gets no content type it was not given; a body goes with any method.
    const Json posted = seen(send(one.url("/echo"), "POST", std::nullopt, std::string("a=1")));
    EXPECT_EQ(posted["body"], "a=1");
    EXPECT_FALSE(posted["headers"].contains("Content-Type"));
    const Json typed =
        seen(send(one.url("/echo"), "POST", Json{{"Content-Type", "text/csv"}}, std::string("x")));
    EXPECT_EQ(typed["headers"]["Content-Type"], "text/csv");
    const Json get_body = seen(send(one.url("/echo"), "GET", std::nullopt, std::string("in a GET")));
    EXPECT_EQ(get_body["method"], "GET");
    EXPECT_EQ(get_body["headers"]["Content-Length"], "8");
    EXPECT_EQ(seen(send(one.url("/echo"), "PUT", std::nullopt, std::string("p")))["method"], "PUT");
}

TEST_F(ExecHttp, RefusedBeforeSending) {
    // The URL is one that answers, so these errors can only come from checking the request. A
    // space would split the method in the request line, and is no legal character in a header
    // name.
    EXPECT_EQ(send(one.url("/echo"), "GE T").error(), "invalid HTTP method");
    EXPECT_EQ(send(one.url("/echo"), "GET", Json{{"bad name", "x"}}).error(), "invalid HTTP header name");
}

TEST_F(ExecHttp, HeadAnswersAtOnce) {
    const auto started = std::chrono::steady_clock::now();
    const Json head =
        send(one.url("/big"), "HEAD", std::nullopt, std::nullopt, false, {.time_limit = 10s}).value();
    // The answer announces a length but carries no body. A client that waited for those bytes
    // would run into its 10s limit, well past this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(head["status"], 200);
    EXPECT_EQ(head["body"], "");
    EXPECT_TRUE(head["headers"].contains("content-length")) << "a length announced, no body sent";
}

TEST_F(ExecHttp, BodyLimitCountsTheWholeBody) {
    EXPECT_EQ(
        send(one.url("/big"), "GET", std::nullopt, std::nullopt, false, {.body_limit = 1000}).value()["body"],
        std::string(1000, 'x'));
    // The limit is inclusive: 1000 bytes pass at 1000 and fail at 999. The message gives the full
    // 1000, not the point where the limit was crossed.
    EXPECT_EQ(send(one.url("/big"), "GET", std::nullopt, std::nullopt, false, {.body_limit = 999}).error(),
              "Response is too large (1000 bytes).");
    // Chunked, no length announced: counted to its end.
    EXPECT_EQ(send(one.url("/chunked?n=20971521")).error(), "Response is too large (20971521 bytes).");
    EXPECT_EQ(send(one.url("/chunked?n=20971520")).value()["body"].get_ref<const std::string&>().size(),
              20'971'520u);
}

TEST_F(ExecHttp, RedirectsStayOnTheirHost) {
    const Answer followed = send(one.url("/moved"));
    EXPECT_EQ(followed.value()["status"], 200);
    EXPECT_EQ(seen(followed)["method"], "GET");

    const Json away = send(one.url("/away")).value();
    EXPECT_EQ(away["status"], 302);
    // The target is handed back, so the caller can ask for it in a request of its own.
    EXPECT_EQ(away["headers"]["location"], other.url("/echo", "localhost"));
    EXPECT_EQ(other.requests, 0);
}

// A granted request follows a redirect by itself only while scheme, host and port stay what the person
// approved; a redirect anywhere else (another port of the same host above all) is answered as it is, so
// nothing, and no body, reaches the new target without a card of its own.
TEST_F(ExecHttp, RedirectsFollowOnlyWithinTheApprovedOrigin) {
    const std::string one_port = std::to_string(one.port), other_port = std::to_string(other.port);
    struct Case {
        std::string method;
        int status;
        std::string to;
        bool followed;
    } cases[] = {
        {"POST", 307, one.url("/echo"), true},
        {"POST", 308, "HTTP://127.0.0.1:" + one_port + "/echo", true},
        {"GET", 302, "/echo", true},
        {"GET", 301, "echo", true},
        {"POST", 307, other.url("/echo"), false},
        {"POST", 308, other.url("/echo"), false},
        {"GET", 302, other.url("/echo"), false},
        {"POST", 307, "//127.0.0.1:" + other_port + "/echo", false},
        {"POST", 307, other.url("/echo", "localhost"), false},
        {"POST", 307, one.url("/echo", "localhost"), false},
        {"GET", 302, "https://127.0.0.1:" + one_port + "/echo", false},
        {"GET", 302, "http://127.0.0.1/echo", false},
    };
    for (const Case& c : cases) {
        // The target is encoded because it travels as a query value; the server decodes it before
        // it goes into Location.
        const std::string hop =
            one.url("/hop") + "?status=" + std::to_string(c.status) + "&to=" + web::form_urlencode(c.to);
        const Answer answer =
            send(hop, c.method, Json{{"X-Secret", "s"}},
                 c.method == "POST" ? std::optional<std::string>("the body") : std::nullopt);
        // A redirect that is not followed is a normal answer too, so every row must succeed.
        ASSERT_TRUE(answer) << c.to << ": " << answer.error();
        if (c.followed) {
            EXPECT_EQ((*answer)["status"], 200) << c.to;
            // 307 and 308 keep the method and the body.
            if (c.status >= 307) {
                // The followed rows with 307 or 308 are all POSTs, so there is a body to find
                // again.
                EXPECT_EQ(seen(answer)["body"], "the body") << c.to;
            }
        } else {
            EXPECT_EQ((*answer)["status"], c.status) << c.to;
            // Location comes back as the server wrote it, without being resolved, even in the "//"
            // form.
            EXPECT_EQ((*answer)["headers"]["location"], c.to) << c.to;
        }
    }
    // Covers the rows aimed at the second server. For those on localhost with the first port, on
    // https or on port 80, the unchanged 3xx status is the evidence.
    EXPECT_EQ(other.requests, 0);
}

TEST_F(ExecHttp, TimeLimit) {
    // The handler sleeps for 3s, six times the limit, so a slow machine does not blur the result.
    const Answer late =
        send(one.url("/slow"), "GET", std::nullopt, std::nullopt, false, {.time_limit = 500ms});
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().starts_with("The request took longer than")) << late.error();
}

}  // namespace
}  // namespace brelin
