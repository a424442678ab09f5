/*
 * Runs one HTTP exchange as a coroutine on the client's event loop and hands the finished answer
 * to a thread that sleeps until then. The waiting calls record each exchange in a process-wide set
 * before starting it and take it out once it has ended, so the quit step can reach those still
 * running. Two kinds of mutex are in play: one guards that set and its quit flag, the other, one
 * per exchange, guards the result passed from the loop to the waiting thread. The awaiting variant
 * uses the same coroutine but neither enters the set nor blocks a thread.
 */
#include "core/http/blocking.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

namespace brelin::http {
namespace {

// `client`, `sink` and `head_check` are borrowed for the whole exchange, so they must outlive the
// coroutine. `send_blocking_to` ensures this by not returning before the completion handler has
// run.
asio::awaitable<std::expected<Answer, std::string>> exchange(Client& client, Request request,
                                                             std::size_t max_body, const BodySink* sink,
                                                             const HeadCheck* head_check) {
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    Answer answer;
    answer.status = response->status();
    answer.headers = response->headers();
    if (head_check != nullptr) {
        if (auto taken = (*head_check)(answer); !taken) {
            response->cancel();
            co_return std::unexpected(std::move(taken.error()));
        }
    }
    const bool to_sink = sink != nullptr && answer.status < 400;
    // With no room and no sink the body is left unread and `cut` stays false, even if the server
    // had one to send; destroying `response` stops the transfer.
    if (max_body == 0 && !to_sink) co_return answer;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        // An empty optional marks the end of the body.
        if (!*chunk) break;
        if (to_sink) {
            if (auto taken = (*sink)(**chunk); !taken) {
                response->cancel();
                co_return std::unexpected(std::move(taken.error()));
            }
            continue;
        }
        // Cannot wrap below zero, since `body` never grows past `max_body`. With `max_body` 10 and
        // 8 bytes held, room is 2: a 5-byte piece adds 2 and sets `cut`, a 2-byte piece fits
        // whole. A full body still waits for the next event, which tells an exact fit from a cut
        // one.
        const std::size_t room = max_body - answer.body.size();
        if ((*chunk)->size() > room) {
            answer.body.append(**chunk, 0, room);
            answer.cut = true;
            response->cancel();
            break;
        }
        answer.body += **chunk;
    }
    co_return answer;
}

constexpr std::string_view kQuitting = "Brelin is quitting.";

// One exchange: the strand its coroutine runs on, the signal that cancels it (emitted on that strand), and
// its result for the waiting thread.
struct Exchange {
    explicit Exchange(asio::io_context& loop) : strand(asio::make_strand(loop)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal cancel;
    // Guards `done`, `result` and `failure`.
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<std::expected<Answer, std::string>> result;
    std::exception_ptr failure;
};

// The exchanges running now, so the quit step can end them.
struct Running {
    std::mutex mutex;
    std::set<std::shared_ptr<Exchange>> exchanges;
    bool cancelled = false;
};

Running& running() {
    static Running* the_running = new Running;  // never destroyed: exchanges may end during exit
    return *the_running;
}

}  // namespace

void cancel_blocking_exchanges() {
    std::lock_guard lock(running().mutex);
    running().cancelled = true;
    // The lambda shares ownership, so the signal still exists if the exchange ends before the post
    // runs.
    for (const auto& exchange : running().exchanges)
        asio::post(exchange->strand,
                   [exchange] { exchange->cancel.emit(asio::cancellation_type::terminal); });
}

void allow_blocking_exchanges() {
    std::lock_guard lock(running().mutex);
    running().cancelled = false;
}

std::optional<std::string_view> Answer::header(std::string_view name) const {
    return find_header(headers, name);
}

asio::awaitable<std::expected<Answer, std::string>> send_awaiting(Client& client, Request request,
                                                                  std::size_t max_body) {
    co_return co_await asio::co_spawn(asio::make_strand(*client.options().loop),
                                      exchange(client, std::move(request), max_body, nullptr, nullptr),
                                      asio::use_awaitable);
}

std::expected<Answer, std::string> send_blocking(Client& client, Request request, std::size_t max_body) {
    return send_blocking_to(client, std::move(request), max_body, nullptr);
}

std::expected<Answer, std::string> send_blocking_to(Client& client, Request request, std::size_t max_body,
                                                    const BodySink* sink, const HeadCheck* head_check) {
    auto ongoing = std::make_shared<Exchange>(*client.options().loop);
    {
        std::lock_guard lock(running().mutex);
        // Checked under the same lock as the insertion, so an exchange is either refused here or
        // in the set when the quit step walks it.
        if (running().cancelled) return std::unexpected(std::string(kQuitting));
        running().exchanges.insert(ongoing);
    }
    asio::co_spawn(ongoing->strand, exchange(client, std::move(request), max_body, sink, head_check),
                   asio::bind_cancellation_slot(
                       ongoing->cancel.slot(),
                       [ongoing](std::exception_ptr error, std::expected<Answer, std::string> value) {
                           std::lock_guard lock(ongoing->mutex);
                           ongoing->failure = error;
                           // After an exception `value` is only a default-constructed placeholder,
                           // so `result` stays empty.
                           if (!error) ongoing->result.emplace(std::move(value));
                           ongoing->done = true;
                           ongoing->done_cv.notify_all();
                       }));
    {
        std::unique_lock lock(ongoing->mutex);
        // The predicate covers an exchange that finished before this thread began to wait, as well
        // as spurious wake-ups.
        ongoing->done_cv.wait(lock, [&] { return ongoing->done; });
    }
    bool cancelled = false;
    {
        std::lock_guard lock(running().mutex);
        running().exchanges.erase(ongoing);
        cancelled = running().cancelled;
    }
    // An answer that arrived whole is still returned during quitting; a failure or exception is
    // reported as the quit instead.
    if (cancelled && !(ongoing->result && *ongoing->result)) return std::unexpected(std::string(kQuitting));
    if (ongoing->failure) {
        // Exceptions thrown by the sink or head check also end up here and become error text.
        try {
            std::rethrow_exception(ongoing->failure);
        } catch (const std::exception& ex) {
            return std::unexpected(std::string("error sending request: ") + ex.what());
        } catch (...) {
            return std::unexpected(std::string("error sending request"));
        }
    }
    // `result` is set here: the handler fills it whenever it stores no exception.
    return std::move(*ongoing->result);
}

std::string bearer(std::string_view token) {
    return "Bearer " + std::string(token);
}

}  // namespace brelin::http
