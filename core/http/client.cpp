#include "core/http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "base/version.hpp"

namespace brelin::http {
namespace detail {
namespace {

struct Head {
    int status = 0;
    std::vector<Header> headers;
};
struct Body {
    std::string data;
};
struct End {};
struct Fail {
    std::string text;
};
using Event = std::variant<Head, Body, End, Fail>;

// The transfer thread waits while this much of the body is queued and not yet taken by the coroutine.
constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// A suspended coroutine waiting for the next event, type-erased. Completing it posts the resumption to the
// coroutine's own executor, so the transfer thread never runs coroutine code.
struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::error_code ec) = 0;
};

template <class Handler>
struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    void complete(std::error_code ec) override {
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
};

}  // namespace

// The connection cache, DNS cache and TLS sessions that all transfers of one client share.
struct Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    ~Shared() {
        if (share != nullptr) curl_share_cleanup(share);
    }
};

// What the transfer thread and the awaiting coroutine share. Plain data behind one mutex: nothing here
// belongs to an io_context, so the transfer thread may outlive the coroutine's runtime.
struct Transfer {
    std::atomic<bool> cancelled{false};

    std::mutex mutex;
    std::deque<Event> queue;
    std::size_t queued_bytes = 0;
    std::condition_variable room;    // the transfer thread waits here while the queue is full
    std::unique_ptr<Waiter> waiter;  // the coroutine waiting for an event
    CURLM* multi = nullptr;          // the running multi handle, so that cancel can wake its poll

    // Transfer-thread state.
    std::vector<Header> pending_headers;
    bool head_sent = false;
    CURL* easy = nullptr;

    void cancel() {
        std::unique_ptr<Waiter> woken;
        {
            std::lock_guard lock(mutex);
            if (cancelled.exchange(true)) return;
            if (multi != nullptr) curl_multi_wakeup(multi);
            queue.clear();
            woken = std::move(waiter);
            room.notify_all();
        }
        if (woken) woken->complete(asio::error::operation_aborted);
    }

    // Hands one event to the coroutine, waiting while the queue is full. False once cancelled.
    bool deliver(Event event) {
        const std::size_t bytes = std::holds_alternative<Body>(event) ? std::get<Body>(event).data.size() : 0;
        std::unique_ptr<Waiter> woken;
        {
            std::unique_lock lock(mutex);
            room.wait(lock, [&] { return cancelled.load() || queued_bytes < kMaxQueuedBytes; });
            if (cancelled.load()) return false;
            queue.push_back(std::move(event));
            queued_bytes += bytes;
            woken = std::move(waiter);
        }
        if (woken) woken->complete({});
        return true;
    }

    // The next event, or nothing when the transfer was cancelled. Called by the coroutine only.
    asio::awaitable<std::optional<Event>> next() {
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (cancelled.load()) co_return std::nullopt;
                if (!queue.empty()) {
                    Event event = std::move(queue.front());
                    queue.pop_front();
                    if (auto* body = std::get_if<Body>(&event)) queued_bytes -= body->data.size();
                    room.notify_all();
                    co_return event;
                }
            }
            auto token = asio::experimental::as_tuple(asio::use_awaitable);
            auto [ec] = co_await asio::async_initiate<decltype(token), void(std::error_code)>(
                [this](auto handler) {
                    using Handler = decltype(handler);
                    auto slot = asio::get_associated_cancellation_slot(handler);
                    std::unique_lock lock(mutex);
                    if (cancelled.load() || !queue.empty()) {
                        lock.unlock();
                        WaiterFor<Handler>(std::move(handler)).complete({});
                        return;
                    }
                    if (slot.is_connected()) {
                        // The awaiting task was cancelled: stop the transfer, which resumes the waiter.
                        slot.assign([this](asio::cancellation_type) { cancel(); });
                    }
                    waiter = std::make_unique<WaiterFor<Handler>>(std::move(handler));
                },
                token);
            if (ec) co_return std::nullopt;
        }
    }

    bool deliver_head() {
        if (head_sent) return true;
        head_sent = true;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return deliver(Head{static_cast<int>(code), std::move(pending_headers)});
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t bytes = size * count;
        if (self->cancelled.load()) return 0;
        std::string_view line(data, bytes);
        if (line.starts_with("HTTP/")) {
            self->pending_headers.clear();  // a new response (after 100 Continue or a redirect)
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            self->pending_headers.push_back({std::string(trim_ascii(line.substr(0, colon))),
                                             std::string(trim_ascii(line.substr(colon + 1)))});
        }
        return bytes;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t bytes = size * count;
        if (!self->deliver_head()) return CURL_WRITEFUNC_ERROR;
        if (bytes == 0) return 0;
        if (!self->deliver(Body{std::string(data, bytes)})) return CURL_WRITEFUNC_ERROR;
        return bytes;
    }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Transfer*>(user)->cancelled.load() ? 1 : 0;
    }
};

}  // namespace detail

namespace {

using detail::Transfer;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string describe_failure(CURLcode code, const char* error_buffer, bool head_arrived) {
    std::string what =
        error_buffer != nullptr && error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
    if (head_arrived) return "error reading the response body: " + what;
    return "error sending request: " + what;
}

// The whole blocking transfer, on a thread of the blocking pool.
void run_transfer(std::shared_ptr<Transfer> t, std::shared_ptr<detail::Shared> shared, ClientOptions options,
                  Request request) {
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
        t->deliver(detail::Fail{"error sending request: could not start the HTTP client"});
        return;
    }
    t->easy = easy;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_slist* header_list = nullptr;
    bool has_expect = false;
    for (const auto& h : request.headers) {
        header_list = curl_slist_append(header_list, (h.name + ": " + h.value).c_str());
        if (detail::iequals(h.name, "expect")) has_expect = true;
    }
    // No "Expect: 100-continue" round trip before a large body.
    if (!has_expect) header_list = curl_slist_append(header_list, "Expect:");

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_SHARE, shared->share);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (!options.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (options.timeout.count() > 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method == "POST" || !request.body.empty()) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
        if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t.get());

    curl_multi_add_handle(multi, easy);
    {
        std::lock_guard lock(t->mutex);
        t->multi = multi;
    }
    CURLcode result = CURLE_OK;
    for (;;) {
        if (t->cancelled.load()) break;
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        int queued = 0;
        bool finished = false;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                finished = true;
            }
        }
        if (finished || running == 0) break;
        // Cancel wakes this poll at once.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    {
        std::lock_guard lock(t->mutex);
        t->multi = nullptr;
    }
    if (!t->cancelled.load()) {
        if (result == CURLE_OK) {
            if (t->deliver_head()) t->deliver(detail::End{});
        } else {
            t->deliver(detail::Fail{describe_failure(result, error_buffer, t->head_sent)});
        }
    }
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(header_list);
    t->easy = nullptr;
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<detail::Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<detail::Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

}  // namespace

bool header_text_ok(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

ClientOptions shared_client_options(std::function<void(std::function<void()>)> run_blocking) {
    ClientOptions options;
    options.user_agent = "MoxAlt/" + std::string(kAppVersion);
    options.connect_timeout = std::chrono::seconds(20);
    options.run_blocking = std::move(run_blocking);
    return options;
}

Request Request::post_json(std::string url, std::string body) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(body);
    r.add_header("content-type", "application/json");
    return r;
}

std::expected<std::shared_ptr<Client>, std::string> Client::open(ClientOptions options) {
    global_init();
    if (!header_text_ok(options.user_agent)) return std::unexpected("The user agent holds a line break.");
    auto shared = std::make_shared<detail::Shared>();
    shared->share = curl_share_init();
    if (shared->share == nullptr) return std::unexpected("Could not start the HTTP client.");
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &lock_share);
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &unlock_share);
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    return std::shared_ptr<Client>(new Client(std::move(options), std::move(shared)));
}

Client::Client(ClientOptions options, std::shared_ptr<detail::Shared> shared)
    : options_(std::move(options)), shared_(std::move(shared)) {}

Client::~Client() = default;

asio::awaitable<std::expected<Response, std::string>> Client::send(Request request) {
    for (const auto& h : request.headers) {
        if (!header_text_ok(h.name) || !header_text_ok(h.value)) {
            co_return std::unexpected(
                fmt::format("The header \"{}\" holds a line break or NUL character; nothing was sent.",
                            header_text_ok(h.name) ? h.name : std::string("(name)")));
        }
    }
    auto transfer = std::make_shared<Transfer>();
    // A coroutine destroyed while waiting (its task was cancelled) stops the transfer too.
    struct StopOnExit {
        std::shared_ptr<Transfer> t;
        bool keep = false;
        ~StopOnExit() {
            if (!keep) t->cancel();
        }
    } guard{transfer};

    auto job = [t = transfer, shared = shared_, options = options_, req = std::move(request)]() mutable {
        run_transfer(std::move(t), std::move(shared), std::move(options), std::move(req));
    };
    if (options_.run_blocking) {
        options_.run_blocking(std::move(job));
    } else {
        std::thread(std::move(job)).detach();
    }

    auto event = co_await transfer->next();
    if (!event) co_return std::unexpected(std::string("error sending request: cancelled"));
    if (auto* head = std::get_if<detail::Head>(&*event)) {
        guard.keep = true;
        co_return Response(transfer, head->status, std::move(head->headers));
    }
    if (auto* fail = std::get_if<detail::Fail>(&*event)) co_return std::unexpected(std::move(fail->text));
    co_return std::unexpected(std::string("error sending request: no response"));
}

Response::Response(std::shared_ptr<detail::Transfer> transfer, int status, std::vector<Header> headers)
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}

Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        cancel();
        transfer_ = std::move(other.transfer_);
        status_ = other.status_;
        headers_ = std::move(other.headers_);
        ended_ = other.ended_;
    }
    return *this;
}
Response::~Response() {
    cancel();
}

void Response::cancel() {
    if (transfer_) transfer_->cancel();
    transfer_.reset();
    ended_ = true;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    return find_header(headers_, name);
}

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (detail::iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> Response::next_chunk() {
    if (ended_ || !transfer_) co_return std::optional<std::string>();
    // Keep the transfer alive across the wait even if this response is moved from meanwhile.
    auto transfer = transfer_;
    auto event = co_await transfer->next();
    if (!event) {
        ended_ = true;
        co_return std::unexpected(std::string("error reading the response body: cancelled"));
    }
    if (auto* body = std::get_if<detail::Body>(&*event))
        co_return std::optional<std::string>(std::move(body->data));
    ended_ = true;
    if (auto* fail = std::get_if<detail::Fail>(&*event)) co_return std::unexpected(std::move(fail->text));
    co_return std::optional<std::string>();
}

asio::awaitable<std::expected<std::string, std::string>> Response::read_all(std::size_t max_bytes) {
    std::string all;
    for (;;) {
        auto chunk = co_await next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) co_return all;
        if (all.size() + (*chunk)->size() > max_bytes) {
            cancel();
            co_return std::unexpected(
                fmt::format("The answer is larger than {} MiB; it was not read.", max_bytes / (1024 * 1024)));
        }
        all += **chunk;
    }
}

asio::awaitable<std::string> Response::read_prefix(std::size_t max_bytes) {
    std::string all;
    while (all.size() < max_bytes) {
        auto chunk = co_await next_chunk();
        if (!chunk || !*chunk) co_return all;
        all.append(**chunk, 0, max_bytes - all.size());
    }
    cancel();
    co_return all;
}

}  // namespace brelin::http
