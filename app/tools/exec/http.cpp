#include "app/tools/exec/http.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/tools/exec/fs.hpp"
#include "base/unicode.hpp"
#include "core/http/client.hpp"
#include "core/web/url.hpp"

namespace brelin {
namespace {

bool tchar(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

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

// A redirect stays with the host the person approved, over http or https, never down from https to http.
bool same_host(std::string_view from, std::string_view to) {
    auto a = web::parse_url(from);
    auto b = web::parse_url(to);
    if (!a || !b) return false;
    if (b->scheme != "http" && b->scheme != "https") return false;
    if (a->scheme == "https" && b->scheme != "https") return false;
    return lower_ascii(a->host) == lower_ascii(b->host);
}

}  // namespace

bool http_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!tchar(c)) return false;
    return true;
}

asio::awaitable<std::expected<Json, std::string>> http_request(http::Client& client,
                                                               const sysop::HttpRequest& op,
                                                               HttpLimits limits) {
    if (!http_token(op.method)) co_return std::unexpected(std::string("invalid HTTP method"));
    http::Request request;
    request.method = op.method;
    request.url = op.url.href;
    request.time_limit = limits.time_limit;
    request.max_redirects = limits.max_redirects;
    request.follow_redirect = same_host;
    if (op.headers && op.headers->is_object()) {
        for (auto it = op.headers->begin(); it != op.headers->end(); ++it) {
            if (!it.value().is_string()) continue;
            if (!http_token(it.key())) co_return std::unexpected(std::string("invalid HTTP header name"));
            request.add_header(it.key(), it.value().get<std::string>());
        }
    }
    if (op.body) request.body = *op.body;
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(response.error());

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
