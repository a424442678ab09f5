#pragma once
// http_request: one web request for the model or an app, through the program's one HTTP client. Every status
// is an answer. Redirects are followed (at most 10) only to the same host; any other comes back as it came,
// so a new host meets its own approval. Must run on the asynchronous runtime; the caller may drop it at any
// wait (the transfer is removed then).

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "app/tools/sysop/sysop.hpp"
#include "core/json.hpp"

namespace brelin {

namespace http {
class Client;
}

struct HttpLimits {
    std::chrono::milliseconds time_limit = std::chrono::seconds(60);  // the whole exchange, every hop
    std::size_t body_limit = 20'971'520;
    int max_redirects = 10;
};

// {"body", "headers", "status"}; "invalid HTTP method", "invalid HTTP header name", "Response is too large
// (<n> bytes)." (the whole length, counted past the limit without holding it), or the client's text.
asio::awaitable<std::expected<Json, std::string>> http_request(http::Client& client,
                                                               const sysop::HttpRequest& op,
                                                               HttpLimits limits = {});

}  // namespace brelin
