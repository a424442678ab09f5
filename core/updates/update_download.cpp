#include "core/updates/update_download.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/file.hpp"
#include "core/http/client.hpp"

namespace brelin::updates {
namespace {

std::string_view reason_phrase(int status) {
    switch (status) {
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Payload Too Large";
        case 416:
            return "Range Not Satisfiable";
        case 418:
            return "I'm a teapot";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return {};
    }
}

std::optional<std::uint64_t> decimal(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

}  // namespace

std::string status_line(int status) {
    std::string_view phrase = reason_phrase(status);
    if (phrase.empty()) return std::to_string(status) + " <unknown status code>";
    return std::to_string(status) + " " + std::string(phrase);
}

asio::awaitable<std::expected<void, std::string>> download_verified(http::Client& client, std::string url,
                                                                    int fd, const MinisignKey& key,
                                                                    const MinisignSignature& signature,
                                                                    const ProgressSink& progress) {
    http::Request request = http::Request::download(std::move(url));
    request.add_header("Accept", "application/octet-stream");
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    if (response->status() < 200 || response->status() > 299)
        co_return std::unexpected("Download request failed with status: " + status_line(response->status()));
    DownloadProgress at;
    at.total = decimal(response->header("Content-Length"));
    if (at.total && *at.total > kMaxPackageBytes)
        co_return std::unexpected(std::string("The update is larger than 1 GiB."));
    MinisignHasher hasher;
    for (;;) {
        auto piece = co_await response->next_chunk();
        if (!piece) co_return std::unexpected(piece.error());
        if (!*piece) break;
        at.done += (*piece)->size();
        if (at.done > kMaxPackageBytes)
            co_return std::unexpected(std::string("The update is larger than 1 GiB."));
        if (int error = write_all_fd(fd, **piece); error != 0) co_return std::unexpected(errno_text(error));
        hasher.update(**piece);
        if (progress) progress(at);
    }
    if (::fsync(fd) != 0) co_return std::unexpected(errno_text(errno));
    co_return verify_minisign(key, signature, hasher.finish());
}

}  // namespace brelin::updates
