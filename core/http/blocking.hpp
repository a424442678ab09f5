#pragma once
// One HTTP exchange waited for on the calling thread, for the program's blocking calls to servers (the
// server client, error reports, feedback). The transfer itself runs on the client's event loop like every
// other; the caller's thread only waits for its end. Call it only where blocking is allowed: a thread of the
// blocking pool, a task's own thread, or the set-up step, never a thread of the client's loop.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.hpp"

namespace brelin::http {

struct Answer {
    int status = 0;
    std::vector<Header> headers;
    std::string body;
    // The body was larger than the bytes asked for; `body` holds only its start.
    bool cut = false;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Sends the request and reads at most `max_body` bytes of the answer's body (`cut` says whether there was
// more; the rest is not read). Fails with the client's text when no answer arrived (the server could not be
// reached, a time-out, TLS) or the body broke off, and with "Brelin is quitting." once the program quits.
std::expected<Answer, std::string> send_blocking(Client& client, Request request, std::size_t max_body);

// The same exchange awaited by a coroutine: the transfer and its reading run on the client's event loop, the
// awaiting coroutine resumes on its own executor when the answer is whole, and no thread waits meanwhile.
asio::awaitable<std::expected<Answer, std::string>> send_awaiting(Client& client, Request request,
                                                                  std::size_t max_body);

// Takes one piece of a streamed body; a failure stops the transfer and becomes the exchange's failure.
using BodySink = std::function<std::expected<void, std::string>(std::string_view piece)>;

// Looks at an answer's status and headers (`body` still empty) before any of its body is read; a failure
// stops the transfer and becomes the exchange's failure.
using HeadCheck = std::function<std::expected<void, std::string>(const Answer& head)>;

// As send_blocking, but the body of an answer below status 400 goes to `sink` piece by piece as it arrives
// (`body` stays empty); a refused answer's body is read into `body` up to `max_body` as before. A body that
// breaks off fails the exchange after the pieces that came. No sink: as send_blocking. A `head_check` runs
// first.
std::expected<Answer, std::string> send_blocking_to(Client& client, Request request, std::size_t max_body,
                                                    const BodySink* sink,
                                                    const HeadCheck* head_check = nullptr);

// Ends every exchange running now and refuses those that follow until `allow_blocking_exchanges`: they fail
// with "Brelin is quitting.". The quit step calls it so the threads waiting on the network can be joined at
// once. Thread-safe.
void cancel_blocking_exchanges();
// Takes exchanges again (once the threads that were refused have been joined).
void allow_blocking_exchanges();

// "Bearer " and the token.
std::string bearer(std::string_view token);

}  // namespace brelin::http
