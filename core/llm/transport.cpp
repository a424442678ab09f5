#include "core/llm/transport.hpp"

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "core/json.hpp"

namespace brelin::llm {
namespace {

constexpr std::string_view kBusyPrefix =
    "The model is very busy right now and couldn't take your request. Please try again in ";

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> leading_number(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + digits, n);
    if (ec != std::errc() || end != text.data() + digits) return std::nullopt;
    return n;
}

std::string wait_phrase(std::optional<std::uint64_t> seconds) {
    if (!seconds || *seconds == 0) return "a few seconds";
    if (*seconds == 1) return "about a second";
    return "about " + std::to_string(*seconds) + " seconds";
}

std::string busy_wait_phrase(std::string_view detail) {
    const auto after = detail.rfind("after ");
    return wait_phrase(leading_number(after == std::string_view::npos ? detail : detail.substr(after + 6)));
}

}  // namespace

std::optional<std::string> api_error_message(const nlohmann::json& value) {
    const auto* error = member(value, "error");
    if (error == nullptr) return std::nullopt;
    const auto* message = member(*error, "message");
    if (message == nullptr || !message->is_string()) return std::nullopt;
    return message->get<std::string>();
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
    value = trim_white(value);
    if (auto n = leading_number(value); n && std::to_string(*n).size() == value.size()) return n;
    // An HTTP date: "Wed, 21 Oct 2015 07:28:00 GMT".
    std::tm when{};
    const std::string text(value);
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &when);
    if (end == nullptr || *end != '\0') return std::nullopt;
    const std::time_t at = timegm(&when);
    const std::time_t now = std::time(nullptr);
    return at > now ? static_cast<std::uint64_t>(at - now) : 0;
}

std::optional<std::string> busy_model_text(int status, std::string_view detail,
                                           std::optional<std::uint64_t> retry_after) {
    if (status == 503 || status == 529) return std::string(kBusyPrefix) + wait_phrase(retry_after) + ".";
    if (status == 429 && (detail.find("ttft_admission_refused") != std::string_view::npos ||
                          detail.find("at capacity") != std::string_view::npos)) {
        return std::string(kBusyPrefix) +
               (retry_after ? wait_phrase(retry_after) : busy_wait_phrase(detail)) + ".";
    }
    return std::nullopt;
}

std::string model_failure_text(int status, std::string_view body, std::optional<std::uint64_t> retry_after) {
    std::optional<std::string> detail;
    bool insufficient_credit = false;
    if (auto parsed = parse_json(body)) {
        const nlohmann::json& doc = *parsed;
        detail = api_error_message(doc);
        const auto* error = member(doc, "error");
        if (!detail && error != nullptr && error->is_string()) detail = error->get<std::string>();
        if (!detail) {
            if (const auto* message = member(doc, "message"); message != nullptr && message->is_string()) {
                detail = message->get<std::string>();
            }
        }
        if (error != nullptr) {
            const auto* type = member(*error, "type");
            insufficient_credit = type != nullptr && type->is_string() && *type == "insufficient_credit";
        }
    }
    if (!detail) detail = utf8_lossy(first_chars(body, 500));
    if (status == 402 && insufficient_credit) return *detail;
    if (auto busy = busy_model_text(status, *detail, retry_after)) return *busy;
    if (status == 429 && retry_after && *retry_after > 0)
        return std::to_string(status) + " " + *detail + " (try again in " + wait_phrase(retry_after) + ")";
    return std::to_string(status) + " " + *detail;
}

std::string hide_secret(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8)) {
        text.replace(at, secret.size(), "[hidden]");
    }
    return text;
}

asio::awaitable<std::expected<http::Response, std::string>> check_model_response(http::Response response,
                                                                                 std::string_view secret) {
    if (response.status() >= 200 && response.status() <= 299) co_return std::move(response);
    const int status = response.status();
    // Copied: the caller's view may not outlive the wait.
    const std::string key(secret);
    std::string body;
    while (body.size() < kMaxErrorBodyBytes) {
        auto chunk = co_await response.next_chunk();
        if (!chunk) {
            body.clear();
            break;
        }
        if (!*chunk) break;
        body.append(**chunk, 0, kMaxErrorBodyBytes - body.size());
    }
    std::optional<std::uint64_t> retry_after;
    if (auto header = response.header("retry-after")) retry_after = retry_after_seconds(*header);
    response.cancel();
    co_return std::unexpected(hide_secret(model_failure_text(status, body, retry_after), key));
}

void add_auth_headers(http::Request& request, const ModelConnection& connection, bool with_bearer) {
    if (with_bearer && connection.api_key)
        request.add_header("Authorization", "Bearer " + *connection.api_key);
    if (connection.session) request.add_header("x-opencode-session", *connection.session);
}

std::string call_failure_text(const SideCallFailure& failure) {
    return std::visit(
        [](const auto& f) -> std::string {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, SideCallFailure::TimedOut>) {
                return "no answer in time";
            } else if constexpr (std::is_same_v<T, SideCallFailure::Failed>) {
                return "failed: " + f.detail;
            } else if constexpr (std::is_same_v<T, SideCallFailure::Busy>) {
                return "busy (rate limited or overloaded)";
            } else if constexpr (std::is_same_v<T, SideCallFailure::AccountRefused>) {
                return "the account is refused: " + f.detail;
            } else {
                return "the request was rejected: " + f.detail;
            }
        },
        failure.value);
}

}  // namespace brelin::llm
