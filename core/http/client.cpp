#include "core/http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "base/file.hpp"
#include "base/version.hpp"

namespace brelin::http {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

// The body is paused while this much of it waits for the coroutine, and resumed once half of it was taken.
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

// "5 minutes", "30 seconds", "1 second", "250 ms".
std::string duration_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    auto plural = [](long long n, const char* unit) {
        return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
    };
    if (ms >= 60000 && ms % 60000 == 0) return plural(ms / 60000, "minute");
    if (ms >= 1000 && ms % 1000 == 0) return plural(ms / 1000, "second");
    return fmt::format("{} ms", ms);
}

// A suspended coroutine waiting for the next event, type-erased. Completing it posts the resumption to the
// coroutine's own executor, so the event loop never runs coroutine code.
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

asio::io_context* default_loop() {
    // One loop for the clients made without one; it lives as long as the process.
    static asio::io_context* loop = [] {
        auto* io = new asio::io_context(1);
        auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(io->get_executor());
        (void)guard;
        std::thread([io] { io->run(); }).detach();
        return io;
    }();
    return loop;
}

}  // namespace

struct Engine;

// What the event loop and the awaiting coroutine share: the queue of events behind one mutex. The easy
// handle and everything curl touches belong to the engine's strand.
struct Transfer : std::enable_shared_from_this<Transfer> {
    std::atomic<bool> cancelled{false};

    std::mutex mutex;
    std::deque<Event> queue;
    std::size_t queued_bytes = 0;
    bool paused = false;             // the body is paused until the coroutine takes some of the queue
    std::unique_ptr<Waiter> waiter;  // the coroutine waiting for an event

    std::shared_ptr<Engine> engine;

    // Strand state.
    Request request;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    std::vector<Header> pending_headers;
    bool head_sent = false;
    curl_off_t uploaded = 0;
    Clock::time_point last_activity;
    std::optional<Clock::time_point> deadline;
    // The end of the whole exchange when this transfer is one hop of several.
    std::optional<Clock::time_point> exchange_deadline;
    // Why the request's address check refused the connection.
    std::optional<std::string> refused;
    // Where a streamed body stands, and why it could not be read.
    std::uint64_t body_offset = 0;
    std::optional<std::string> body_failure;
    std::chrono::milliseconds idle_timeout{0};
    std::chrono::milliseconds time_limit{0};
    std::unique_ptr<asio::steady_timer> limit_timer;

    void cancel();

    // Queues one event for the coroutine and wakes it. Strand only; never waits.
    void deliver(Event event) {
        const std::size_t bytes = std::holds_alternative<Body>(event) ? std::get<Body>(event).data.size() : 0;
        std::unique_ptr<Waiter> woken;
        {
            std::lock_guard lock(mutex);
            if (cancelled.load()) return;
            queue.push_back(std::move(event));
            queued_bytes += bytes;
            woken = std::move(waiter);
        }
        if (woken) woken->complete({});
    }

    void deliver_head() {
        if (head_sent) return;
        head_sent = true;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        deliver(Head{static_cast<int>(code), std::move(pending_headers)});
    }

    // The next event, or nothing when the transfer was cancelled. Called by the coroutine only.
    asio::awaitable<std::optional<Event>> next();

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t bytes = size * count;
        if (self->cancelled.load()) return 0;
        self->last_activity = Clock::now();
        std::string_view line(data, bytes);
        if (line == "\r\n" || line == "\n") {
            // The end of a head. A final answer's head goes to the reader now, before any of its body: a
            // reader may refuse it unread (a length too large), and a body may be slow to come or never come.
            long code = 0;
            curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200) self->deliver_head();
            return bytes;
        }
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
        if (self->cancelled.load()) return CURL_WRITEFUNC_ERROR;
        self->last_activity = Clock::now();
        self->deliver_head();
        if (bytes == 0) return 0;
        {
            std::lock_guard lock(self->mutex);
            // curl keeps the piece and hands it over again once the body is resumed.
            if (self->queued_bytes >= kMaxQueuedBytes) {
                self->paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
        }
        self->deliver(Body{std::string(data, bytes)});
        return bytes;
    }

    // The next piece of a streamed body.
    static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        if (self->cancelled.load()) return CURL_READFUNC_ABORT;
        const BodySource& source = *self->request.body_source;
        std::size_t room = size * count;
        if (source.size) {
            if (self->body_offset >= *source.size) return 0;
            room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *source.size - self->body_offset));
        }
        auto got = source.read(self->body_offset, std::span<char>(buffer, room));
        if (got && *got == 0 && source.size)
            got = std::unexpected(
                fmt::format("the body ended after {} of its {} bytes", self->body_offset, *source.size));
        if (got && *got > room) got = std::unexpected(std::string("the body's source gave too many bytes"));
        if (!got) {
            self->body_failure = std::move(got.error());
            return CURL_READFUNC_ABORT;
        }
        self->body_offset += *got;
        self->last_activity = Clock::now();
        return *got;
    }

    // curl sends the body again from the start (a connection it had to make again).
    static int on_seek(void* user, curl_off_t offset, int origin) {
        auto* self = static_cast<Transfer*>(user);
        if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
        self->body_offset = static_cast<std::uint64_t>(offset);
        return CURL_SEEKFUNC_OK;
    }

    // Called once a connection is made (or reused) and before the request is sent on it.
    static int on_prerequest(void* user, char* primary_ip, char*, int, int) {
        auto* self = static_cast<Transfer*>(user);
        if (self->cancelled.load()) return CURL_PREREQFUNC_ABORT;
        auto refused = self->request.address_check(primary_ip != nullptr ? primary_ip : "");
        if (!refused) return CURL_PREREQFUNC_OK;
        self->refused = std::move(*refused);
        return CURL_PREREQFUNC_ABORT;
    }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
        auto* self = static_cast<Transfer*>(user);
        if (ulnow != self->uploaded) {
            self->uploaded = ulnow;
            self->last_activity = Clock::now();
        }
        return self->cancelled.load() ? 1 : 0;
    }
};

namespace {

std::string describe_failure(CURLcode code, const char* error_buffer, bool head_arrived) {
    std::string what =
        error_buffer != nullptr && error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
    if (head_arrived) return "error reading the response body: " + what;
    return "error sending request: " + what;
}

// One socket curl asked to watch. The descriptor never owns it: curl opens and closes its sockets, and tells
// the engine to forget one before closing it.
struct Watch {
    Watch(const asio::strand<asio::any_io_executor>& strand, curl_socket_t s) : descriptor(strand), fd(s) {
        asio::error_code ec;
        descriptor.assign(s, ec);
        usable = !ec;
    }
    ~Watch() {
        if (descriptor.is_open()) {
            descriptor.release();
        }
    }
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int wanted = 0;  // CURL_POLL_IN, _OUT or _INOUT
    bool reading = false, writing = false, gone = false, usable = false;
};

}  // namespace

// One curl multi handle driven by Asio waits on a strand: curl names the sockets to watch and the time of
// its next time-out; the engine waits for them and hands each readiness back to curl.
struct Engine : std::enable_shared_from_this<Engine> {
    explicit Engine(ClientOptions client_options)
        : options(std::move(client_options)),
          strand(asio::make_strand(asio::any_io_executor(options.loop->get_executor()))),
          curl_timer(strand) {}
    ~Engine() { close(); }

    // Strand only from here on.

    // The multi handle is made for the first transfer: a start that sends nothing never loads curl and its
    // TLS libraries.
    bool open_multi() {
        if (multi != nullptr) return true;
        global_init();
        multi = curl_multi_init();
        if (multi == nullptr) return false;
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        return true;
    }

    void start(const std::shared_ptr<Transfer>& t) {
        if (t->cancelled.load()) return;
        if (closed) {
            t->deliver(Fail{"error sending request: the HTTP client was closed"});
            return;
        }
        if (!open_multi()) {
            t->deliver(Fail{"error sending request: could not start the HTTP client"});
            return;
        }
        CURL* easy = curl_easy_init();
        if (easy == nullptr) {
            t->deliver(Fail{"error sending request: could not start the HTTP client"});
            return;
        }
        t->easy = easy;
        const Request& request = t->request;
        bool has_expect = false;
        for (const auto& h : request.headers) {
            t->header_list = curl_slist_append(t->header_list, (h.name + ": " + h.value).c_str());
            if (iequals(h.name, "expect")) has_expect = true;
        }
        // No "Expect: 100-continue" round trip before a large body.
        if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");

        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);
        if (request.decode_body) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        // A body that comes faster than 16 KiB at a time (a download, a model's answer over a fast link)
        // comes in larger pieces: fewer hand-overs to the reader. A slow stream's pieces are as small as
        // ever.
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
        if (!options.user_agent.empty())
            curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
        // An empty proxy turns off the proxy variables of the environment too.
        if (!options.use_proxy || request.address_check) curl_easy_setopt(easy, CURLOPT_PROXY, "");
        if (request.address_check) {
            curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_prerequest);
            curl_easy_setopt(easy, CURLOPT_PREREQDATA, t.get());
        }
        if (request.method == "HEAD") {
            // A HEAD answer announces a body it never sends: waiting for it would last until the time-out.
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (request.body_source) {
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_read);
            curl_easy_setopt(easy, CURLOPT_READDATA, t.get());
            curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
            curl_easy_setopt(easy, CURLOPT_SEEKDATA, t.get());
            // -1: the length is not known, and HTTP/1.1 sends the body chunked.
            const auto& size = request.body_source->size;
            curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                             size ? static_cast<curl_off_t>(*size) : static_cast<curl_off_t>(-1));
            // Larger pieces mean fewer calls of the source for a file of many megabytes.
            curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
            if (request.method != "PUT")
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else if (request.method == "GET" && request.body.empty()) {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else {
            // A PUT or PATCH without a body still says so ("Content-Length: 0"): servers refuse one that
            // leaves its length open.
            if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH" ||
                !request.body.empty()) {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(request.body.size()));
                // curl would call any body a form ("application/x-www-form-urlencoded").
                if (!find_header(request.headers, "content-type"))
                    t->header_list = curl_slist_append(t->header_list, "Content-Type:");
                curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);
            }
            if (request.method != "POST")
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        // A proxy's answer to CONNECT is not the server's head.
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t.get());

        const auto now = Clock::now();
        t->last_activity = now;
        t->idle_timeout = options.idle_timeout;
        t->time_limit = request.time_limit.count() > 0 ? request.time_limit : options.timeout;
        if (t->time_limit.count() > 0) t->deadline = now + t->time_limit;
        if (t->deadline && t->exchange_deadline) t->deadline = std::min(*t->deadline, *t->exchange_deadline);
        t->limit_timer = std::make_unique<asio::steady_timer>(strand);
        active.emplace(easy, t);
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            finish(t, Fail{"error sending request: could not start the transfer"});
            return;
        }
        arm_limits(t);
    }

    // Ends an active transfer: its last event (if any) goes to the coroutine, the easy handle is freed.
    void finish(const std::shared_ptr<Transfer>& t, std::optional<Event> last) {
        if (t->easy == nullptr) return;
        if (last) t->deliver(std::move(*last));
        active.erase(t->easy);
        curl_multi_remove_handle(multi, t->easy);
        curl_easy_cleanup(t->easy);
        t->easy = nullptr;
        curl_slist_free_all(t->header_list);
        t->header_list = nullptr;
        if (t->limit_timer) t->limit_timer->cancel();
        t->limit_timer.reset();
    }

    // Checks the idle time-out and the time limit when the earlier of the two falls due.
    void arm_limits(const std::shared_ptr<Transfer>& t) {
        if (!t->limit_timer) return;
        Clock::time_point due = Clock::time_point::max();
        if (t->idle_timeout.count() > 0) due = t->last_activity + t->idle_timeout;
        if (t->deadline) due = std::min(due, *t->deadline);
        if (due == Clock::time_point::max()) return;
        t->limit_timer->expires_at(due);
        t->limit_timer->async_wait(
            [self = shared_from_this(), weak = std::weak_ptr<Transfer>(t)](const asio::error_code& ec) {
                auto t = weak.lock();
                if (ec || !t || t->easy == nullptr) return;
                self->check_limits(t);
            });
    }

    void check_limits(const std::shared_ptr<Transfer>& t) {
        const auto now = Clock::now();
        if (t->deadline && now >= *t->deadline) {
            finish(t, Fail{fmt::format("The request took longer than {}; it was stopped.",
                                       duration_text(t->time_limit))});
            return;
        }
        bool paused = false;
        {
            std::lock_guard lock(t->mutex);
            paused = t->paused;
        }
        // A paused body waits for this program, not for the server.
        if (paused) t->last_activity = now;
        if (t->idle_timeout.count() > 0 && now >= t->last_activity + t->idle_timeout) {
            finish(t, Fail{fmt::format("The server sent nothing for {}; the request was stopped.",
                                       duration_text(t->idle_timeout))});
            return;
        }
        arm_limits(t);
    }

    void resume(const std::shared_ptr<Transfer>& t) {
        if (t->easy == nullptr || t->cancelled.load()) return;
        {
            std::lock_guard lock(t->mutex);
            if (!t->paused) return;
            t->paused = false;
        }
        t->last_activity = Clock::now();
        // May hand over the held piece at once, and pause again.
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
        collect_finished();
    }

    void cancelled(const std::shared_ptr<Transfer>& t) {
        finish(t, std::nullopt);
        collect_finished();
    }

    // Every finished transfer's end to its coroutine.
    void collect_finished() {
        if (multi == nullptr) return;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            const CURLcode result = msg->data.result;
            auto found = active.find(msg->easy_handle);
            if (found == active.end()) continue;
            std::shared_ptr<Transfer> t = found->second;
            if (t->cancelled.load()) {
                finish(t, std::nullopt);
            } else if (result == CURLE_OK) {
                t->deliver_head();
                finish(t, End{});
            } else if (t->refused) {
                finish(t, Fail{*t->refused});
            } else if (t->body_failure) {
                finish(t, Fail{*t->body_failure});
            } else {
                finish(t, Fail{describe_failure(result, t->error_buffer, t->head_sent)});
            }
        }
    }

    void socket_action(curl_socket_t s, int mask) {
        if (multi == nullptr) return;
        int running = 0;
        curl_multi_socket_action(multi, s, mask, &running);
        collect_finished();
    }

    void arm(const std::shared_ptr<Watch>& w) {
        if (w->gone || !w->usable) return;
        if ((w->wanted & CURL_POLL_IN) && !w->reading) wait(w, CURL_POLL_IN);
        if ((w->wanted & CURL_POLL_OUT) && !w->writing) wait(w, CURL_POLL_OUT);
    }

    // One wait for the socket to become readable (CURL_POLL_IN) or writable (CURL_POLL_OUT); when it does
    // and curl still wants that, curl is told, and the waits curl now wants are armed again.
    void wait(const std::shared_ptr<Watch>& w, int direction) {
        const bool in = direction == CURL_POLL_IN;
        (in ? w->reading : w->writing) = true;
        w->descriptor.async_wait(
            in ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
            [self = shared_from_this(), w, in, direction](const asio::error_code& ec) {
                (in ? w->reading : w->writing) = false;
                if (w->gone || ec == asio::error::operation_aborted) return;
                if (w->wanted & direction)
                    self->socket_action(w->fd, ec   ? CURL_CSELECT_ERR
                                               : in ? CURL_CSELECT_IN
                                                    : CURL_CSELECT_OUT);
                self->arm(w);
            });
    }

    static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
        auto* self = static_cast<Engine*>(user);
        if (what == CURL_POLL_REMOVE) {
            if (auto found = self->sockets.find(s); found != self->sockets.end()) {
                found->second->gone = true;
                found->second->descriptor.release();  // cancels its waits; curl closes the socket
                self->sockets.erase(found);
            }
            return 0;
        }
        auto& watch = self->sockets[s];
        if (!watch) watch = std::make_shared<Watch>(self->strand, s);
        watch->wanted = what;
        self->arm(watch);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto* self = static_cast<Engine*>(user);
        self->curl_timer.cancel();
        if (timeout_ms < 0) return 0;
        self->curl_timer.expires_after(std::chrono::milliseconds(timeout_ms));
        self->curl_timer.async_wait([weak = self->weak_from_this()](const asio::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            self->socket_action(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    // Fails every transfer and frees curl's handles; the client is gone.
    void close() {
        if (closed) return;
        closed = true;
        auto transfers = active;
        for (auto& [easy, t] : transfers)
            finish(t, Fail{"error sending request: the HTTP client was closed"});
        if (multi != nullptr) curl_multi_cleanup(multi);
        multi = nullptr;
        for (auto& [fd, w] : sockets) {
            w->gone = true;
            w->descriptor.release();
        }
        sockets.clear();
        curl_timer.cancel();
    }

    const ClientOptions options;
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer curl_timer;
    CURLM* multi = nullptr;
    bool closed = false;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> sockets;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
};

void Transfer::cancel() {
    std::unique_ptr<Waiter> woken;
    {
        std::lock_guard lock(mutex);
        if (cancelled.exchange(true)) return;
        queue.clear();
        queued_bytes = 0;
        woken = std::move(waiter);
    }
    if (woken) woken->complete(asio::error::operation_aborted);
    // The transfer leaves the loop at once.
    if (engine)
        asio::post(engine->strand, [engine = engine, t = shared_from_this()] { engine->cancelled(t); });
}

asio::awaitable<std::optional<Event>> Transfer::next() {
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (cancelled.load()) co_return std::nullopt;
            if (!queue.empty()) {
                Event event = std::move(queue.front());
                queue.pop_front();
                if (auto* body = std::get_if<Body>(&event)) queued_bytes -= body->data.size();
                if (paused && queued_bytes <= kMaxQueuedBytes / 2 && engine) {
                    asio::post(engine->strand, [engine = engine, t = weak_from_this()] {
                        if (auto held = t.lock()) engine->resume(held);
                    });
                }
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

}  // namespace detail

namespace {

using detail::Transfer;

}  // namespace

bool header_text_ok(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

ClientOptions shared_client_options(asio::io_context* loop) {
    ClientOptions options;
    options.user_agent = "MoxAlt/" + std::string(kAppVersion);
    options.connect_timeout = std::chrono::seconds(20);
    options.loop = loop;
    return options;
}

BodySource file_body(UniqueFd file, std::uint64_t size) {
    auto held = std::make_shared<UniqueFd>(std::move(file));
    BodySource source;
    source.size = size;
    source.read = [held, size](std::uint64_t offset,
                               std::span<char> into) -> std::expected<std::size_t, std::string> {
        for (;;) {
            const ssize_t n = ::pread(held->get(), into.data(), into.size(), static_cast<off_t>(offset));
            if (n == 0 && offset < size && !into.empty())
                return std::unexpected(
                    fmt::format("the file became shorter while it was sent ({} of {} bytes)", offset, size));
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return std::unexpected(errno_text(errno));
        }
    };
    return source;
}

Request Request::download(std::string url) {
    Request r;
    r.url = std::move(url);
    r.max_redirects = 5;
    r.decode_body = false;
    return r;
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
    if (!header_text_ok(options.user_agent)) return std::unexpected("The user agent holds a line break.");
    if (options.loop == nullptr) options.loop = detail::default_loop();
    auto engine = std::make_shared<detail::Engine>(options);
    return std::shared_ptr<Client>(new Client(std::move(options), std::move(engine)));
}

Client::Client(ClientOptions options, std::shared_ptr<detail::Engine> engine)
    : options_(std::move(options)), engine_(std::move(engine)) {}

Client::~Client() {
    // Transfers still running end with a failure; the engine goes once its last wait has ended.
    asio::post(engine_->strand, [engine = engine_] { engine->close(); });
}

asio::awaitable<std::expected<Response, std::string>> Client::send_once(
    Request request, std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (const auto& h : request.headers) {
        if (!header_text_ok(h.name) || !header_text_ok(h.value)) {
            co_return std::unexpected(
                fmt::format("The header \"{}\" holds a line break or NUL character; nothing was sent.",
                            header_text_ok(h.name) ? h.name : std::string("(name)")));
        }
    }
    auto transfer = std::make_shared<Transfer>();
    transfer->engine = engine_;
    transfer->request = std::move(request);
    transfer->exchange_deadline = deadline;
    // A coroutine destroyed while waiting (its task was cancelled) stops the transfer too.
    struct StopOnExit {
        std::shared_ptr<Transfer> t;
        bool keep = false;
        ~StopOnExit() {
            if (!keep) t->cancel();
        }
    } guard{transfer};

    asio::post(engine_->strand, [engine = engine_, t = transfer] { engine->start(t); });

    auto event = co_await transfer->next();
    if (!event) co_return std::unexpected(std::string("error sending request: cancelled"));
    if (auto* head = std::get_if<detail::Head>(&*event)) {
        guard.keep = true;
        co_return Response(transfer, head->status, std::move(head->headers));
    }
    if (auto* fail = std::get_if<detail::Fail>(&*event)) co_return std::unexpected(std::move(fail->text));
    co_return std::unexpected(std::string("error sending request: no response"));
}

namespace {

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `location` read against `base`; none when it is no usable address.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
    CURLU* url = curl_url();
    if (url == nullptr) return std::nullopt;
    std::optional<std::string> out;
    const std::string target(location);
    if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, target.c_str(), 0) == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) out = std::string(text);
        curl_free(text);
    }
    curl_url_cleanup(url);
    return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && detail::iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

asio::awaitable<std::expected<Response, std::string>> Client::send(Request request) {
    // Redirects are followed here, not by curl: each hop is checked, and none carries `Authorization`.
    const int limit = request.max_redirects > 0 ? request.max_redirects : options_.max_redirects;
    // The time limit spans every hop: a chain of slow redirects cannot outlast it.
    const auto time_limit = request.time_limit.count() > 0 ? request.time_limit : options_.timeout;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (time_limit.count() > 0) deadline = std::chrono::steady_clock::now() + time_limit;
    for (int followed = 0;; ++followed) {
        const std::string from = request.url;
        Request again;
        if (limit > 0) again = request;
        auto response = co_await send_once(std::move(request), deadline);
        if (!response || limit <= 0 || !is_redirect(response->status())) co_return response;
        const auto location = response->header("location");
        if (!location) co_return response;
        if (followed >= limit)
            co_return std::unexpected(
                fmt::format("error sending request: Maximum ({}) redirects followed", limit));
        auto target = resolve_location(from, *location);
        if (!target || !(starts_with_ignoring_case(*target, "https://") ||
                         starts_with_ignoring_case(*target, "http://")))
            co_return std::unexpected(
                std::string("error sending request: a redirect to an unusable address"));
        if (starts_with_ignoring_case(from, "https://") && !starts_with_ignoring_case(*target, "https://"))
            co_return std::unexpected(std::string("error sending request: a redirect from https to http"));
        if (options_.redirect_allowed) {
            if (auto refused = options_.redirect_allowed(*target))
                co_return std::unexpected("error sending request: " + *refused);
        }
        const int status = response->status();
        response->cancel();
        // The credential stays with the address it was meant for.
        std::erase_if(again.headers,
                      [](const Header& h) { return detail::iequals(h.name, "authorization"); });
        // As browsers do: 303 (and 301 or 302 after a POST) asks again with GET and no body.
        if (status == 303 || ((status == 301 || status == 302) && again.method == "POST")) {
            if (again.method != "HEAD") again.method = "GET";
            again.body.clear();
            again.body_source.reset();
            std::erase_if(again.headers,
                          [](const Header& h) { return detail::iequals(h.name, "content-type"); });
        }
        again.url = std::move(*target);
        request = std::move(again);
    }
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
