#include "core/llm/transport.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/unicode.hpp"
#include "core/json.hpp"

namespace brelin::llm {
namespace {

// A piece of a split key is shown while it reaches no further than this into the key: every key of a
// provider begins with a few such characters ("sk-ant-a", "sk-proj-").
constexpr std::size_t kKeyStartShown = 8;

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

// A whole number of one to four digits (exactly `digits` of them when not 0), or nothing.
std::optional<int> number_of(std::string_view text, std::size_t digits = 0) {
    if (text.empty() || text.size() > 4 || (digits != 0 && text.size() != digits)) return std::nullopt;
    int n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// "08:49:37" into the hour, minute and second of `when`.
bool read_clock(std::string_view text, std::tm& when) {
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') return false;
    const auto h = number_of(text.substr(0, 2), 2), m = number_of(text.substr(3, 2), 2),
               s = number_of(text.substr(6, 2), 2);
    if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) return false;
    when.tm_hour = *h;
    when.tm_min = *m;
    when.tm_sec = *s;
    return true;
}

// "Jan" … "Dec" as 0 … 11.
std::optional<int> month_of(std::string_view text) {
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (std::size_t i = 0; i < kMonths.size(); ++i)
        if (text == kMonths[i]) return static_cast<int>(i);
    return std::nullopt;
}

// An HTTP date in each form a recipient must read, in English whatever the process's locale:
// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
std::optional<std::time_t> http_date(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ' || text[at] == ',' || text[at] == '-') {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != ',' && text[end] != '-') ++end;
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    std::tm when{};
    std::optional<int> day, month, year;
    if (words.size() == 6 && words[5] == "GMT") {
        day = number_of(words[1], 2);
        month = month_of(words[2]);
        year = number_of(words[3]);
        // A two-digit year of the older form is the one in the past 50 years or the next 50.
        if (year && words[3].size() == 2)
            *year += *year < 70 ? 2000 : 1900;
        else if (words[3].size() != 4)
            year.reset();
        if (!read_clock(words[4], when)) return std::nullopt;
    } else if (words.size() == 5) {
        month = month_of(words[1]);
        day = words[2].size() <= 2 ? number_of(words[2]) : std::nullopt;
        year = number_of(words[4], 4);
        if (!read_clock(words[3], when)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!day || !month || !year || *day < 1 || *day > 31) return std::nullopt;
    when.tm_mday = *day;
    when.tm_mon = *month;
    when.tm_year = *year - 1900;
    return timegm(&when);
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
    const auto at = http_date(value);
    if (!at) return std::nullopt;
    const std::time_t now = std::time(nullptr);
    return *at > now ? static_cast<std::uint64_t>(*at - now) : 0;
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

StreamKeyHider::StreamKeyHider(std::string key)
    : key_(std::move(key)),
      shown_(std::min(kKeyStartShown, key_.size() / 2)),
      whole_key_(key_.begin(), key_.end()) {
    for (const char c : key_) in_key_[static_cast<unsigned char>(c)] = true;
}

std::optional<std::string> StreamKeyHider::hide(std::string_view text) {
    if (key_.empty()) return std::nullopt;
    const std::string_view key = key_;
    const auto keyish = [&](std::size_t at) { return in_key_[static_cast<unsigned char>(text[at])]; };
    std::vector<std::pair<std::size_t, std::size_t>> hidden;
    std::vector<std::size_t> next;
    for (auto found = std::search(text.begin(), text.end(), whole_key_); found != text.end();
         found = std::search(found + 1, text.end(), whole_key_)) {
        const auto at = static_cast<std::size_t>(found - text.begin());
        hidden.emplace_back(at, at + key.size());
    }
    // Pieces of a split key sit at the edges of the text or of a quoted string in it (a key holds no quote).
    // They are found from the characters they must begin with, which most texts hold a few of, instead of at
    // every quote: a stream's events are full of quotes.
    const auto each = [&](char c, auto&& visit) {
        for (const void* found = std::memchr(text.data(), c, text.size()); found != nullptr;) {
            const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
            visit(at);
            found =
                at + 1 < text.size() ? std::memchr(text.data() + at + 1, c, text.size() - at - 1) : nullptr;
        }
    };
    // A piece carrying on an open match begins at an edge with the key's next character, and ends the key,
    // the text or the string. Open matches waiting for one character are visited once for it.
    std::array<bool, 256> carried{};
    for (const std::size_t matched : open_) {
        const char c = key[matched];
        if (std::exchange(carried[static_cast<unsigned char>(c)], true)) continue;
        each(c, [&](std::size_t edge) {
            if (edge > 0 && text[edge - 1] != '"') return;
            std::size_t end = edge;
            while (end < text.size() && end - edge <= key.size() && keyish(end)) ++end;
            const bool closes = end == text.size() || text[end] == '"';
            const std::string_view word = text.substr(edge, end - edge);
            for (const std::size_t open : open_) {
                const std::size_t taken = std::min(word.size(), key.size() - open);
                const bool ends_key = open + taken == key.size();
                if (word.substr(0, taken) != key.substr(open, taken) || (!ends_key && !closes)) continue;
                if (open + taken > shown_) hidden.emplace_back(edge, edge + taken);
                if (!ends_key) next.push_back(open + taken);
            }
        });
    }
    // A last word that begins the key and ends at the string's or the text's end, shorter than the key: a run
    // of the key's characters from the key's first one to a quote or the text's end.
    each(key[0], [&](std::size_t at) {
        std::size_t end = at;
        while (end < text.size() && end - at < key.size() && keyish(end)) ++end;
        const std::size_t n = end - at;
        if (n >= key.size() || (end < text.size() && text[end] != '"')) return;
        if (text.substr(at, n) != key.substr(0, n)) return;
        if (n > shown_) hidden.emplace_back(at, end);
        next.push_back(n);
    });
    std::ranges::sort(next);
    next.erase(std::unique(next.begin(), next.end()), next.end());
    open_ = std::move(next);
    if (hidden.empty()) return std::nullopt;
    std::ranges::sort(hidden);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (auto [from, to] : hidden) {
        if (to <= copied) continue;
        if (from >= copied) {
            out.append(text.substr(copied, from - copied));
            out += "[hidden]";
        }
        copied = to;
    }
    out.append(text.substr(copied));
    return out;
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
