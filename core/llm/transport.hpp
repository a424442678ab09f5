#pragma once
// What a person reads when a model provider misbehaves: the status check with the provider's own error
// message, the wording for an overloaded model, the authentication headers, and the texts of a failed call to
// a side model.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/http/client.hpp"
#include "core/llm/provider.hpp"

namespace brelin::llm {

// At most this much of an error body is read; the rest is dropped.
inline constexpr std::size_t kMaxErrorBodyBytes = 1024 * 1024;

// The response itself when its status is 2xx; otherwise its body is read (at most kMaxErrorBodyBytes; a body
// that cannot be read counts as empty) and the failure text is made by model_failure_text. `secret` (the
// call's API key) never appears in the text, even when the provider echoes it.
asio::awaitable<std::expected<http::Response, std::string>> check_model_response(
    http::Response response, std::string_view secret = {});

// The text with every occurrence of `secret` replaced by "[hidden]".
std::string hide_secret(std::string text, std::string_view secret);

// Hides a key in the texts of one stream (the events of an answer, in order) also when the server splits
// its echo of the key over several of them: a piece that carries the key on from the text before it (at the
// start of the text or of a quoted string in it), or a last word that begins the key (at the end of the text
// or of a quoted string), is hidden once its part of the key, counted from the key's start, is longer than
// the few characters every key of a provider begins with. Those first characters may show.
class StreamKeyHider {
  public:
    explicit StreamKeyHider(std::string key);
    // The searcher points into the key.
    StreamKeyHider(const StreamKeyHider&) = delete;
    StreamKeyHider& operator=(const StreamKeyHider&) = delete;
    // The next text with the key and every piece of a split key hidden, or nothing when it holds none.
    std::optional<std::string> hide(std::string_view text);

  private:
    std::string key_;
    std::size_t shown_ = 0;
    // Skips through a long text by the key's length where the key cannot be.
    std::boyer_moore_horspool_searcher<std::string::const_iterator> whole_key_;
    std::array<bool, 256> in_key_{};
    // How many of the key's characters the previous text's pieces matched, one entry per open match.
    std::vector<std::size_t> open_;
};

// The failure text of a non-2xx answer: the provider's message with the status in front ("401 invalid
// x-api-key"), the busy text, or the message alone for a 402 "insufficient_credit". `retry_after`: the
// server's "Retry-After" in seconds, when it sent one: the busy text names that wait, and any other 429 text
// ends with "(try again in about N seconds)".
std::string model_failure_text(int status, std::string_view body,
                               std::optional<std::uint64_t> retry_after = std::nullopt);

// The text for an overloaded model (503, 529, and 429 "at capacity"/"ttft_admission_refused"), or nothing.
// The wait is the server's `retry_after` when given, else read from the detail, else "a few seconds".
std::optional<std::string> busy_model_text(int status, std::string_view detail,
                                           std::optional<std::uint64_t> retry_after = std::nullopt);

// A "Retry-After" header value in seconds from now: whole seconds, or an HTTP date (a date already past
// gives 0). Nothing for anything else.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

// The text under "error" then "message", or nothing.
std::optional<std::string> api_error_message(const nlohmann::json& value);

// "Authorization: Bearer <key>" when `with_bearer` and the connection has a key; then "x-opencode-session"
// when the connection has a session.
void add_auth_headers(http::Request& request, const ModelConnection& connection, bool with_bearer);

// Why a call to a side model failed.
struct SideCallFailure {
    struct TimedOut {};
    struct Failed {
        std::string detail;
    };
    struct Busy {};
    struct AccountRefused {
        std::string detail;
    };
    struct Rejected {
        std::string detail;
    };
    std::variant<TimedOut, Failed, Busy, AccountRefused, Rejected> value;
};

// "no answer in time", "failed: …", "busy (rate limited or overloaded)", "the account is refused: …",
// "the request was rejected: …".
std::string call_failure_text(const SideCallFailure& failure);

}  // namespace brelin::llm
