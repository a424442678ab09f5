#include "app/tools/exec/http.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/tools/exec/fs.hpp"
#include "app/tools/sysop/parse.hpp"
#include "base/unicode.hpp"
#include "core/http/client.hpp"
#include "core/web/url.hpp"

namespace brelin {
namespace {

// Only visible ASCII, spaces and tabs.
bool plain_value(std::string_view value) {
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
    }
    return true;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string origin(const web::Url& url) {
    std::string text = url.scheme + "://" + url.host;
    if (url.port) text += ":" + std::to_string(*url.port);
    return text;
}

// Where a Location header leads from `from`; none when that is no address.
std::optional<web::Url> redirect_target(const web::Url& from, std::string_view location) {
    std::string text;
    if (location.starts_with("//")) {
        text = from.scheme + ":" + std::string(location);
    } else if (location.starts_with("/")) {
        text = origin(from) + std::string(location);
    } else if (location.find("://") != std::string_view::npos) {
        text = std::string(location);
    } else {
        const std::size_t slash = from.path.rfind('/');
        text = origin(from) + from.path.substr(0, slash + 1) + std::string(location);
    }
    auto url = web::parse_url(text);
    if (!url) return std::nullopt;
    return std::move(*url);
}

// A redirect is followed without asking only to what the person approved: the same scheme, host and port
// (the parser drops a port that is the scheme's own, so ":80" on http is no change). Any other redirect is
// the answer, and reaching its target is a new request with a card of its own.
bool same_origin(const web::Url& from, const web::Url& to) {
    return from.scheme == to.scheme && lower_ascii(from.host) == lower_ascii(to.host) && from.port == to.port;
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

asio::awaitable<std::expected<Json, std::string>> http_request(http::Client& client,
                                                               const sysop::HttpRequest& op,
                                                               HttpLimits limits) {
    if (!http_token(op.method)) co_return std::unexpected(std::string("invalid HTTP method"));
    http::Request request;
    request.method = op.method;
    request.url = op.url.href;
    if (op.headers && op.headers->is_object()) {
        for (auto it = op.headers->begin(); it != op.headers->end(); ++it) {
            if (!it.value().is_string()) continue;
            if (!http_token(it.key())) co_return std::unexpected(std::string("invalid HTTP header name"));
            request.add_header(it.key(), it.value().get<std::string>());
        }
    }
    if (op.body) request.body = *op.body;

    // Redirects are followed here, not by the client: only those that stay on the approved origin, and the
    // time limit covers the whole chain.
    const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
    web::Url at = op.url;
    std::optional<http::Response> answered;
    for (int followed = 0;; ++followed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        request.time_limit = std::max(left, std::chrono::milliseconds(1));
        request.max_redirects = 0;
        http::Request again = request;
        auto response = co_await client.send(std::move(request));
        if (!response) co_return std::unexpected(response.error());
        const auto location = response->header("location");
        std::optional<web::Url> next =
            is_redirect(response->status()) && location ? redirect_target(at, *location) : std::nullopt;
        if (!next || !same_origin(at, *next)) {
            answered.emplace(std::move(*response));
            break;
        }
        if (followed >= limits.max_redirects)
            co_return std::unexpected(
                fmt::format("error sending request: Maximum ({}) redirects followed", limits.max_redirects));
        const int status = response->status();
        response->cancel();
        // As browsers do: 303 (and 301 or 302 after a POST) asks again with GET and no body.
        if (status == 303 || ((status == 301 || status == 302) && again.method == "POST")) {
            if (again.method != "HEAD") again.method = "GET";
            again.body.clear();
            std::erase_if(again.headers,
                          [](const http::Header& h) { return lower_ascii(h.name) == "content-type"; });
        }
        again.url = next->href;
        at = std::move(*next);
        request = std::move(again);
    }
    http::Response* response = &*answered;

    Json headers = Json::object();
    for (const http::Header& header : response->headers())
        if (plain_value(header.value)) headers[lower_ascii(header.name)] = header.value;

    std::string body;
    std::uint64_t length = 0;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) co_return std::unexpected(chunk.error());
        if (!*chunk) break;
        length += (*chunk)->size();
        // Past the limit the body is only counted: the answer still gives its whole length.
        if (length <= limits.body_limit) {
            body += **chunk;
        } else if (!body.empty()) {
            std::string().swap(body);
        }
    }
    if (length > limits.body_limit)
        co_return std::unexpected(fmt::format("Response is too large ({} bytes).", length));
    Json answer = Json::object();
    answer["body"] = op.base64 ? base64_text(body) : utf8_lossy(body);
    answer["headers"] = std::move(headers);
    answer["status"] = response->status();
    co_return answer;
}

}  // namespace brelin
