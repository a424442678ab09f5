#pragma once
// The program's HTTP client, on libcurl: TLS, the proxies of the environment, streamed bodies.
//
// Transfers run on an event loop (curl's multi interface driven by Asio socket and timer waits), so a
// transfer holds no thread however long it streams. Each hands the response head and every piece of the body
// to the awaiting coroutine as soon as it arrives, in order. Destroying the Response (or cancelling the
// coroutine that awaits it) removes the transfer at once; nothing more is delivered. A transfer that receives
// nothing for the idle time-out, or outlives its request's time limit, is removed with a clear text.
//
// Thread-safe: one Client is shared by every request of the program.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace asio {
class io_context;
}

namespace brelin {
class UniqueFd;
}

namespace brelin::http {

struct Header {
    std::string name;
    std::string value;
};

// A request body read piece by piece as it is sent, so a large file never sits in memory whole.
struct BodySource {
    // Puts the body's bytes from `offset` on into `into` and gives how many were put there; 0 only at the
    // body's end. A failure text ends the exchange with that text. It runs on the client's event loop, so it
    // must wait on nothing slower than a local file; it may be asked again from an earlier offset (a
    // redirect that keeps the body, a connection made again).
    std::function<std::expected<std::size_t, std::string>(std::uint64_t offset, std::span<char> into)> read;
    // The body's length, sent as Content-Length: a source that ends early fails the exchange, and bytes past
    // it are never asked for. None: the body goes chunked.
    std::optional<std::uint64_t> size;
};

// `size` bytes of the open file `file` from its start, read as they are sent.
BodySource file_body(UniqueFd file, std::uint64_t size);

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;
    // Sent in place of `body` when set.
    std::optional<BodySource> body_source;
    // The whole exchange, connecting included, redirects followed included, up to the end of the body; 0:
    // the client's `timeout`. When it runs out the transfer is removed and the call fails with "The request
    // took longer than … ; it was stopped."
    std::chrono::milliseconds time_limit{0};
    // Redirects followed, at most this many (0: the client's `max_redirects`, by default none: the redirect
    // itself is the answer). A redirect never leads from https to http nor carries `Authorization`.
    int max_redirects = 0;
    // Asks for compressed bodies (Accept-Encoding) and hands them on decoded. Off for a file download: a
    // decoded body breaks Range and Content-Length.
    bool decode_body = true;
    // Looks at the address of every connection as it is made, that of each redirect too, before anything is
    // sent on it: none lets the request go, a text ends the exchange with that text and nothing is sent. A
    // request with a check never goes through a proxy, so the address checked is the server's own.
    std::function<std::optional<std::string>(std::string_view address)> address_check;

    // A GET of a file: the body exactly as sent, redirects followed (at most 5).
    static Request download(std::string url);
    // A POST of a JSON text with "content-type: application/json".
    static Request post_json(std::string url, std::string body);
    void add_header(std::string name, std::string value) {
        headers.push_back({std::move(name), std::move(value)});
    }
};

// A transfer that receives nothing for this long (no byte of the head or body, nothing sent either) is
// stopped: a server gone silent after the head or mid-stream would otherwise hold the call for ever. A
// model that thinks long before it answers still streams its progress well inside it.
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::minutes(5);

struct ClientOptions {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{20000};
    // The time limit of a request that sets none; 0 for none.
    std::chrono::milliseconds timeout{0};
    // kIdleTimeout; tests shorten it.
    std::chrono::milliseconds idle_timeout = kIdleTimeout;
    // The event loop the transfers run on (it must outlive the client); none: one loop thread shared by
    // every client made without one. The program passes its runtime's.
    asio::io_context* loop = nullptr;
    // false: connect directly, whatever the proxy variables of the environment say.
    bool use_proxy = true;
    // How many redirects the client follows for a request that sets no `max_redirects` of its own (0: a
    // redirect is handed back as the answer). A followed redirect never carries `Authorization`, never goes
    // from https to http, and must pass `redirect_allowed`; one more than the limit fails.
    int max_redirects = 0;
    // None when the client may follow a redirect to `url`; else why not (the request fails with it).
    std::function<std::optional<std::string>(std::string_view url)> redirect_allowed;
};

// The program's shared client: user agent "MoxAlt/<version>", 20 s to establish a connection, no limit on the
// whole exchange (a model may stream for minutes), transfers on `loop`.
ClientOptions shared_client_options(asio::io_context* loop);

namespace detail {
struct Transfer;
struct Engine;
}  // namespace detail

// A response whose head has arrived; the body is read as it streams.
class Response {
  public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();  // stops the transfer when the body was not read to its end

    int status() const { return status_; }
    const std::vector<Header>& headers() const { return headers_; }
    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;

    // The next piece of the body, or nothing at its end. A broken transfer gives the client's failure text.
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk();
    // The rest of the body; a body larger than `max_bytes` fails with a clear text.
    asio::awaitable<std::expected<std::string, std::string>> read_all(std::size_t max_bytes);
    // At most `max_bytes` of the rest of the body, the remainder dropped; a failure reads as what arrived.
    asio::awaitable<std::string> read_prefix(std::size_t max_bytes);

    // Stops the transfer now; later reads give nothing.
    void cancel();

  private:
    friend class Client;
    Response(std::shared_ptr<detail::Transfer> transfer, int status, std::vector<Header> headers);

    std::shared_ptr<detail::Transfer> transfer_;
    int status_ = 0;
    std::vector<Header> headers_;
    bool ended_ = false;
};

class Client {
  public:
    static std::expected<std::shared_ptr<Client>, std::string> open(ClientOptions options);
    ~Client();

    // Sends the request and completes when the response head has arrived (whatever its status). Header names
    // and values holding CR, LF or NUL are refused before anything is sent. Runs on the awaiting coroutine's
    // executor.
    // Pass a named Request or one returned by a function: g++ 12 miscompiles an aggregate temporary
    // (`co_await send({.url = u})`) whose life spans the co_await.
    asio::awaitable<std::expected<Response, std::string>> send(Request request);

    const ClientOptions& options() const { return options_; }

  private:
    explicit Client(ClientOptions options, std::shared_ptr<detail::Engine> engine);
    // One hop; `deadline` is when the whole exchange's time limit runs out (none: the hop's own limit).
    asio::awaitable<std::expected<Response, std::string>> send_once(
        Request request, std::optional<std::chrono::steady_clock::time_point> deadline);
    ClientOptions options_;
    std::shared_ptr<detail::Engine> engine_;
};

// Whether a header name or value may be sent: no CR, LF or NUL.
bool header_text_ok(std::string_view text);

// The first header of that name in the list, compared without regard to ASCII case.
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name);

}  // namespace brelin::http
