/*
 * Runs an asynchronous HTTP exchange to its end on the calling thread, giving each call its own
 * loop. While it runs, the exchange is enrolled in a process-wide set behind a mutex. Cancelling
 * sets a flag that turns new calls away until it is cleared, and posts a cancel signal to each
 * enrolled loop.
 */
#include "app/http_blocking.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <exception>
#include <mutex>
#include <set>

namespace brelin {
namespace {

asio::awaitable<std::expected<HttpAnswer, std::string>> exchange(http::Client& client, http::Request request,
                                                                 std::size_t max_body) {
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    HttpAnswer answer;
    answer.status = response->status();
    answer.headers = response->headers();
    // At most max_body bytes are read; with 0 the body is left unread and stays empty in the
    // answer.
    if (max_body > 0) answer.body = co_await response->read_prefix(max_body);
    co_return answer;
}

constexpr std::string_view kQuitting = "Brelin is quitting.";

// One exchange's own loop and the signal that cancels its coroutine (emitted on that loop only).
struct Exchange {
    asio::io_context io;
    asio::cancellation_signal cancel;
};

// The exchanges running now, so the quit step can end them.
struct Running {
    std::mutex mutex;
    std::set<Exchange*> exchanges;
    bool cancelled = false;
};

Running& running() {
    static Running* the_running = new Running;  // never destroyed: exchanges may end during exit
    return *the_running;
}

// Enrols one exchange's loop for the time it runs; false when the program is quitting.
class Enrolment {
  public:
    explicit Enrolment(Exchange& exchange) : exchange_(exchange) {
        std::lock_guard lock(running().mutex);
        // The flag is read and the exchange added under one lock, so a cancel either finds it in
        // the set or has already turned it away.
        admitted_ = !running().cancelled;
        if (admitted_) running().exchanges.insert(&exchange_);
    }
    ~Enrolment() {
        std::lock_guard lock(running().mutex);
        running().exchanges.erase(&exchange_);
    }
    bool admitted() const { return admitted_; }

  private:
    Exchange& exchange_;
    bool admitted_ = false;
};

}  // namespace

void cancel_blocking_exchanges() {
    std::lock_guard lock(running().mutex);
    running().cancelled = true;
    // The signal is posted because it may only be emitted on the exchange's own loop. Holding the
    // lock keeps each exchange alive meanwhile, as it must leave the set under this mutex before
    // it is destroyed.
    for (Exchange* exchange : running().exchanges)
        asio::post(exchange->io, [exchange] { exchange->cancel.emit(asio::cancellation_type::terminal); });
}

void allow_blocking_exchanges() {
    std::lock_guard lock(running().mutex);
    running().cancelled = false;
}

std::optional<std::string_view> HttpAnswer::header(std::string_view name) const {
    return http::find_header(headers, name);
}

std::expected<HttpAnswer, std::string> send_blocking(http::Client& client, http::Request request,
                                                     std::size_t max_body) {
    Exchange running_exchange;
    std::optional<std::expected<HttpAnswer, std::string>> result;
    std::exception_ptr failure;
    bool cancelled = false;
    {
        Enrolment enrolment(running_exchange);
        if (!enrolment.admitted()) return std::unexpected(std::string(kQuitting));
        asio::co_spawn(running_exchange.io, exchange(client, std::move(request), max_body),
                       asio::bind_cancellation_slot(
                           running_exchange.cancel.slot(),
                           [&](std::exception_ptr error, std::expected<HttpAnswer, std::string> value) {
                               failure = error;
                               if (!error) result.emplace(std::move(value));
                           }));
        running_exchange.io.run();
        // Declared after the enrolment, so it is released first; the enrolment's destructor locks
        // the same mutex, which is not recursive.
        std::lock_guard lock(running().mutex);
        cancelled = running().cancelled;
    }
    // An answer that was complete before the cancel took hold is still returned. Any error or
    // exception is reported as quitting instead.
    if (cancelled && !(result && *result)) return std::unexpected(std::string(kQuitting));
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& ex) {
            return std::unexpected(std::string("error sending request: ") + ex.what());
        } catch (...) {
            return std::unexpected(std::string("error sending request"));
        }
    }
    // Without a failure the completion handler has filled result, so it can be read here.
    return std::move(*result);
}

std::string bearer(std::string_view token) {
    return "Bearer " + std::string(token);
}

}  // namespace brelin
