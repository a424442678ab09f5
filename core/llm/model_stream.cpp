#include "core/llm/model_stream.hpp"

#include <fmt/format.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "core/debug_sink.hpp"
#include "core/json.hpp"
#include "core/llm/transport.hpp"

namespace brelin::llm {
namespace {

// A non-streamed answer may not be larger than this.
constexpr std::size_t kMaxDocumentBytes = 64 * 1024 * 1024;
// Nor may a streamed one: what the readers keep (text, tool input, reasoning) grows with the stream.
constexpr std::size_t kMaxStreamBytes = 256 * 1024 * 1024;

}  // namespace

std::uint64_t debug_request(const ModelConnection& connection, std::string_view wire, std::string_view url,
                            const nlohmann::json& body) {
    return connection.debug ? connection.debug->request(wire, url, connection.model, body) : 0;
}

std::expected<std::optional<nlohmann::json>, std::string> read_event_json(std::string_view data,
                                                                          std::string_view secret,
                                                                          DebugSink* debug) {
    auto parsed = read_json(data);
    if (parsed) return std::optional<nlohmann::json>(std::move(*parsed));
    if (parsed.error().too_deep) {
        return std::unexpected(
            fmt::format("The model's stream sent an event nested more than {} levels deep; reading stopped.",
                        kMaxJsonDepth));
    }
    if (!data.empty() && debug != nullptr) {
        // The parser's text may quote the data; the data itself is in the log already.
        std::string reason = std::move(parsed.error().text);
        if (auto quoted = reason.find("; last read"); quoted != std::string::npos) reason.resize(quoted);
        debug->event("ignored_event", nlohmann::json{{"reason", hide_secret(std::move(reason), secret)}});
    }
    return std::optional<nlohmann::json>();
}

CallResult finish_call(std::expected<ModelAnswer, std::string> answer) {
    if (!answer) return std::unexpected(CallFailure{std::move(answer.error()), false, false});
    return std::move(*answer);
}

bool read_count(const nlohmann::json& object, std::string_view key, std::uint64_t& out) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    if (it == object.end()) return false;
    if (it->is_number_unsigned()) {
        out = it->get<std::uint64_t>();
        return true;
    }
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(it->get<std::int64_t>());
        return true;
    }
    return false;
}

const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string json_text(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = json_member(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

asio::awaitable<std::expected<void, CallFailure>> post_openai_style(const ModelConnection& connection,
                                                                    std::string_view wire,
                                                                    std::string_view path,
                                                                    const nlohmann::json& body,
                                                                    const StreamHandlers& handlers) {
    if (connection.base_url.empty()) {
        co_return std::unexpected(
            CallFailure{"No base URL configured. Type /model-login to set one.", true, false});
    }
    const std::string url = connection.base_url + std::string(path);
    const std::uint64_t debug_id = debug_request(connection, wire, url, body);
    http::Request request = http::Request::post_json(url, to_json_text(body));
    add_auth_headers(request, connection, true);
    co_return co_await post_and_stream(connection, std::move(request), debug_id, handlers);
}

asio::awaitable<std::expected<void, CallFailure>> post_and_stream(const ModelConnection& connection,
                                                                  http::Request request,
                                                                  std::uint64_t debug_id,
                                                                  const StreamHandlers& handlers) {
    const std::string key = connection.api_key.value_or("");
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    auto fail = [&](std::string text, bool reported) {
        const bool cancelled = cancellation.cancelled() != asio::cancellation_type::none;
        return std::unexpected(CallFailure{hide_secret(std::move(text), key), reported, cancelled});
    };
    if (!connection.client) co_return fail("error sending request: no HTTP client", true);

    auto sent = co_await connection.client->send(std::move(request));
    if (!sent) co_return fail(std::move(sent.error()), true);
    auto response = co_await check_model_response(std::move(*sent), key);
    if (!response) co_return fail(std::move(response.error()), false);

    const bool document =
        handlers.on_document && response->header("content-type").value_or("").starts_with("application/json");
    if (document) {
        auto body = co_await response->read_all(kMaxDocumentBytes);
        if (!body) co_return fail(std::move(body.error()), true);
        auto parsed = parse_json(*body);
        if (!parsed) co_return fail("error decoding response body: " + parsed.error(), true);
        if (DebugSink* sink = connection.debug.get())
            sink->sse(debug_id, "", hide_secret(to_json_text(*parsed), key));
        if (auto handled = handlers.on_document(*parsed); !handled) co_return fail(handled.error(), false);
        co_return std::expected<void, CallFailure>{};
    }

    SseBuffer buffer;
    StreamKeyHider key_hider(key);
    std::vector<SseEvent> events;
    std::size_t streamed = 0;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) co_return fail(std::move(chunk.error()), true);
        if (!*chunk) break;
        streamed += (*chunk)->size();
        if (streamed > kMaxStreamBytes) {
            response->cancel();
            co_return fail("The answer is larger than 256 MiB; reading stopped.", false);
        }
        if (auto parsed = parse_sse_events(buffer, **chunk, events); !parsed) {
            response->cancel();
            co_return fail(std::move(parsed.error()), false);
        }
        for (const auto& event : events) {
            // Cancelled from the sink or while this piece was read: nothing more reaches the sink.
            if (cancellation.cancelled() != asio::cancellation_type::none) {
                response->cancel();
                co_return fail("cancelled", false);
            }
            if (DebugSink* sink = connection.debug.get()) {
                // A server may echo the key inside an event, or split over several: the debug log never
                // holds it.
                const auto data = key_hider.hide(event.data);
                if (!key.empty() && event.event.find(key) != std::string::npos) {
                    sink->sse(debug_id, hide_secret(event.event, key), data ? *data : event.data);
                } else {
                    sink->sse(debug_id, event.event, data ? *data : event.data);
                }
            }
            auto outcome = handlers.on_event(event);
            if (!outcome) {
                response->cancel();
                co_return fail(std::move(outcome.error()), false);
            }
            if (!*outcome) {
                response->cancel();
                co_return std::expected<void, CallFailure>{};
            }
        }
    }
    co_return std::expected<void, CallFailure>{};
}

}  // namespace brelin::llm
