#pragma once
// One HTTP exchange run to its end on the calling thread, for the shell's small calls to the maker's server
// (error reports, feedback, account confirmation). Call it only where blocking is allowed: a thread of the
// blocking pool, a task's own thread, or the set-up step.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.hpp"

namespace brelin {

struct HttpAnswer {
    int status = 0;
    std::vector<http::Header> headers;
    std::string body;  // at most the bytes asked for; the rest was dropped

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// The answer of a call to the maker's server when no server address is set up (none is built in and the
// library is on this computer).
inline constexpr std::string_view kNoServerText = "This needs a Brelin server, and none is set up.";

// Sends the request and reads at most `max_body` bytes of the answer's body. Fails with the client's text
// when no answer arrived (the server could not be reached, a time-out, TLS).
std::expected<HttpAnswer, std::string> send_blocking(http::Client& client, http::Request request,
                                                     std::size_t max_body);

// Ends every exchange running now and refuses those that follow until `allow_blocking_exchanges`: they fail
// with "Brelin is quitting.". The
// quit step calls it so the threads waiting on the network can be joined at once. Thread-safe.
void cancel_blocking_exchanges();
// Takes exchanges again (once the threads that were refused have been joined).
void allow_blocking_exchanges();

// "Bearer " and the token.
std::string bearer(std::string_view token);

}  // namespace brelin
