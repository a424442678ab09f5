#include "app/http_blocking.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>

namespace brelin {
namespace {

asio::awaitable<std::expected<HttpAnswer, std::string>> exchange(http::Client& client, http::Request request,
                                                                 std::size_t max_body) {
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    HttpAnswer answer;
    answer.status = response->status();
    answer.headers = response->headers();
    if (max_body > 0) answer.body = co_await response->read_prefix(max_body);
    co_return answer;
}

}  // namespace

std::optional<std::string_view> HttpAnswer::header(std::string_view name) const {
    return http::find_header(headers, name);
}

std::expected<HttpAnswer, std::string> send_blocking(http::Client& client, http::Request request,
                                                     std::size_t max_body) {
    asio::io_context io;
    std::optional<std::expected<HttpAnswer, std::string>> result;
    std::exception_ptr failure;
    asio::co_spawn(io, exchange(client, std::move(request), max_body),
                   [&](std::exception_ptr error, std::expected<HttpAnswer, std::string> value) {
                       failure = error;
                       if (!error) result.emplace(std::move(value));
                   });
    io.run();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& ex) {
            return std::unexpected(std::string("error sending request: ") + ex.what());
        } catch (...) {
            return std::unexpected(std::string("error sending request"));
        }
    }
    return std::move(*result);
}

std::string bearer(std::string_view token) {
    return "Bearer " + std::string(token);
}

}  // namespace brelin
