#pragma once
// What the three model clients share below their wire formats: the failure value that knows whether it is
// reported as a local error, and the driver that posts a request and feeds the answer's events (or its one
// JSON document) to the client's reader. Used by the clients only.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/client.hpp"
#include "core/llm/conversation.hpp"
#include "core/llm/provider.hpp"
#include "core/llm/sse.hpp"

namespace brelin::llm {

// A failed model call. `reported`: the HTTP client's own failures and the fixed set-up texts, which go to the
// error reports; failures found in the provider's answer do not. `cancelled`: the caller's task was
// cancelled; nothing about it is reported anywhere.
struct CallFailure {
    std::string text;
    bool reported = false;
    bool cancelled = false;
};

using CallResult = std::expected<ModelAnswer, CallFailure>;

// One event's outcome: keep reading (true), stop reading (false: "[DONE]"), or fail with a text.
using EventOutcome = std::expected<bool, std::string>;

struct StreamHandlers {
    std::function<EventOutcome(const SseEvent&)> on_event;
    // When set, an answer whose content-type begins with "application/json" is read whole and handed here
    // (after it was logged); otherwise every answer is read as server-sent events.
    std::function<std::expected<void, std::string>(const nlohmann::json&)> on_document;
};

// Sends the request, checks the status, and reads the answer through the handlers; each event and document
// goes to the connection's debug sink under `debug_id` first. Completes when the body ends, a handler stops
// or fails, or the transfer fails. The API key never appears in a failure text.
asio::awaitable<std::expected<void, CallFailure>> post_and_stream(const ModelConnection& connection,
                                                                  http::Request request,
                                                                  std::uint64_t debug_id,
                                                                  const StreamHandlers& handlers);

// The connection's debug sink's request operation, or 0 when it has none.
std::uint64_t debug_request(const ModelConnection& connection, std::string_view wire, std::string_view url,
                            const nlohmann::json& body);

// The JSON of one streamed event. Data that is not JSON is ignored (nothing), and the reason goes to `debug`
// as "ignored_event" so that an event refused for a duplicate key or the like does not vanish silently; data
// nested deeper than the JSON reader takes fails the call. `secret` (the call's API key) never reaches the
// debug log.
std::expected<std::optional<nlohmann::json>, std::string> read_event_json(std::string_view data,
                                                                          std::string_view secret,
                                                                          DebugSink* debug);

// A reader's answer as the call's result: a reader's failure (a tool input nested too deep) is not reported.
CallResult finish_call(std::expected<ModelAnswer, std::string> answer);

// Reads object[key] into `out` when it is a whole number from 0 upwards; false (and `out` unchanged)
// otherwise.
bool read_count(const nlohmann::json& object, std::string_view key, std::uint64_t& out);

// The member of an object, or null when the value is not an object or has no such member.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key);
// The member's text, or the empty text when it is missing or not a text.
std::string json_text(const nlohmann::json& object, std::string_view key);

// The Chat Completions and Responses calls: the base-URL check, the request log under `wire`, the bearer and
// session headers, then the driver.
asio::awaitable<std::expected<void, CallFailure>> post_openai_style(const ModelConnection& connection,
                                                                    std::string_view wire,
                                                                    std::string_view path,
                                                                    const nlohmann::json& body,
                                                                    const StreamHandlers& handlers);

}  // namespace brelin::llm
