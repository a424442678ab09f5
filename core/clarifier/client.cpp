/*
 * Sends one POST to the clarifier under a single time limit, turns the reply into JSON or a typed
 * failure, reads that JSON into verdicts and keeps the circuit breaker. The steps are separate:
 * `clarifier_post` does not touch the breaker, so a caller asks `breaker_is_open` first, posts,
 * reads the result with `parse_clarifier_answer`, and then hands the outcome to `breaker_record`
 * or `clarifier_record_failure`. The kind of failure chosen from the status decides how the
 * breaker reacts. The breaker is the state shared between callers and is changed here under its
 * lock, with the clock read before the lock is taken.
 */
#include "core/clarifier/client.hpp"

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/debug_sink.hpp"
#include "core/http/client.hpp"
#include "core/json.hpp"

namespace brelin {
namespace {

using llm::SideCallFailure;

// Of an error reply only the start matters: its "detail" or its first 300 characters.
constexpr std::size_t kMaxErrorReplyBytes = 64 * 1024;

// Checked before parsing, so a hostile answer never becomes a document that is deep to copy, write or free.
std::expected<nlohmann::json, std::string> parse_bounded(std::string_view text) {
    // An offset before the end of the text marks where the nesting passes the limit; an offset at
    // the end means the text may go to the parser.
    if (json_nesting_offset(text, kMaxClarifierAnswerDepth) < text.size())
        return std::unexpected("nested deeper than " + std::to_string(kMaxClarifierAnswerDepth) + " levels");
    return parse_json(text);
}

// For status 200 `body` is the whole reply; for other statuses it may be just the first part.
struct Exchange {
    int status = 0;
    std::string body;
};

// `post_within` sets `timed_out` when the limit is reached; a failed send or read leaves it false
// and explains itself in `text`.
struct ExchangeFailure {
    bool timed_out = false;
    std::string text;
};

// The client pointer is taken by value so that the coroutine frame keeps the client alive while
// the exchange is suspended.
asio::awaitable<std::expected<Exchange, ExchangeFailure>> exchange(std::shared_ptr<http::Client> http,
                                                                   http::Request request) {
    auto response = co_await http->send(std::move(request));
    if (!response) co_return std::unexpected(ExchangeFailure{false, std::move(response.error())});
    Exchange out;
    out.status = response->status();
    // An answer must arrive whole, so a failed read fails the exchange. Other replies matter
    // mainly for their status, which is returned however much of the body came.
    if (out.status == 200) {
        auto body = co_await response->read_all(kMaxClarifierAnswerBytes);
        if (!body) co_return std::unexpected(ExchangeFailure{false, std::move(body.error())});
        out.body = std::move(*body);
    } else {
        out.body = co_await response->read_prefix(kMaxErrorReplyBytes);
    }
    co_return out;
}

// One POST whose whole exchange, connecting included, ends within `limit`: when the time runs out first the
// transfer is cancelled at once.
asio::awaitable<std::expected<Exchange, ExchangeFailure>> post_within(std::shared_ptr<http::Client> http,
                                                                      http::Request request,
                                                                      std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    // The timer is set before the exchange is started, so connecting and reading use up the same
    // limit.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The first side to finish cancels the other: index 0 is the exchange, index 1 the timer. An
    // exchange that ends with an error value also finishes the race, so it is returned without
    // waiting for the limit.
    auto first =
        co_await (exchange(std::move(http), std::move(request)) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return std::unexpected(ExchangeFailure{true, "no answer in time"});
    co_return std::get<0>(std::move(first));
}

// Prefers {"detail": "text"}, or {"detail": {"message": "text"}}. A body that is not JSON, is cut
// off in the middle or has a detail of another shape falls through to its opening characters.
std::string detail_of(std::string_view body) {
    if (auto value = parse_bounded(body); value && value->is_object()) {
        if (auto detail = value->find("detail"); detail != value->end()) {
            if (detail->is_object()) {
                auto message = detail->find("message");
                if (message != detail->end() && message->is_string()) return message->get<std::string>();
            } else if (detail->is_string()) {
                return detail->get<std::string>();
            }
        }
    }
    // The bytes are made valid UTF-8 before the cut, since the prefix read may have split a
    // character.
    return first_chars(utf8_lossy(body), 300);
}

// The "type" field selects the variant, and `TRY` returns the first error to the caller. {"type":
// "noul"} without its number gives "missing field `noul`".
std::expected<Verdict, std::string> read_verdict(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "internally tagged enum Typed"));
    auto type = TRY(get_string(value, "type"));
    if (type == "choice") {
        ChoiceVerdict verdict;
        auto choice = TRY(get_string(value, "choice"));
        verdict.choice = std::move(choice);
        // Absent and null both leave the confidence at 0; a value of another type makes the
        // verdict unreadable.
        if (auto confidence = value.find("confidence"); confidence != value.end() && !confidence->is_null()) {
            if (!confidence->is_number()) return std::unexpected(invalid_type(*confidence, "f64"));
            verdict.confidence = confidence->get<double>();
        }
        // Optional in the same way, but a single score that is not a number fails the verdict
        // instead of being skipped.
        if (auto probabilities = value.find("probabilities");
            probabilities != value.end() && !probabilities->is_null()) {
            if (!probabilities->is_object()) return std::unexpected(invalid_type(*probabilities, "a map"));
            for (const auto& [label, score] : probabilities->items()) {
                if (!score.is_number()) return std::unexpected(invalid_type(score, "f64"));
                verdict.probabilities.emplace(label, score.get<double>());
            }
        }
        return verdict;
    }
    if (type == "noul") {
        auto noul = TRY(get_f64(value, "noul"));
        return NoulVerdict{noul};
    }
    return std::unexpected("unknown variant `" + type + "`, expected `choice` or `noul`");
}

}  // namespace

// The three strings are const after this, so they can be read from several threads without a lock.
// The clock may be empty.
ClarifierClient::ClarifierClient(std::string endpoint_, std::string key_, std::string model_,
                                 MonotonicClock clock)
    : endpoint(std::move(endpoint_)),
      key(std::move(key_)),
      model(std::move(model_)),
      clock_(std::move(clock)) {}

SteadyTime ClarifierClient::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Null means either no verdict for the question or a verdict of the other type. The pointer leads
// into `answers`, so it must not outlive this object or the entry.
const ChoiceVerdict* ClarifierAnswer::choice(std::string_view question) const {
    auto found = answers.find(question);
    return found == answers.end() ? nullptr : std::get_if<ChoiceVerdict>(&found->second);
}

const NoulVerdict* ClarifierAnswer::noul(std::string_view question) const {
    auto found = answers.find(question);
    return found == answers.end() ? nullptr : std::get_if<NoulVerdict>(&found->second);
}

// An endpoint that is empty or consists of slashes gives just the path, as the loop stops on an
// empty view.
std::string systemone_url(std::string_view endpoint) {
    while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
    return std::string(endpoint) + "/v1/systemone";
}

asio::awaitable<std::expected<nlohmann::json, SideCallFailure>> clarifier_post(
    std::chrono::milliseconds limit, std::shared_ptr<http::Client> http,
    std::shared_ptr<ClarifierClient> client, nlohmann::json body) {
    auto request = http::Request::post_json(systemone_url(client->endpoint), to_json_text(body));
    // A clarifier of one's own may run without a key; then no credential header is sent at all.
    if (!client->key.empty()) request.add_header("Authorization", "Bearer " + client->key);
    auto reply = co_await post_within(std::move(http), std::move(request), limit);
    if (!reply) {
        if (reply.error().timed_out) co_return std::unexpected(SideCallFailure{SideCallFailure::TimedOut{}});
        co_return std::unexpected(SideCallFailure{
            SideCallFailure::Failed{llm::hide_secret(std::move(reply.error().text), client->key)}});
    }
    // The status is checked before the body is parsed, so an error reply that is valid JSON is not
    // taken for an answer.
    if (reply->status != 200)
        co_return std::unexpected(clarifier_status_failure(reply->status, reply->body, client->key));
    auto value = parse_bounded(reply->body);
    if (!value) {
        co_return std::unexpected(SideCallFailure{SideCallFailure::Failed{
            "unreadable answer: " + llm::hide_secret(std::move(value.error()), client->key)}});
    }
    co_return std::move(*value);
}

// The kind sets the breaker's reaction: a refused account switches it off, a rejected request
// pauses it, busy pauses it for longer each time up to a limit, and a plain failure is counted.
// Status 500 with the body "down" becomes Failed with "500: down".
SideCallFailure clarifier_status_failure(int status, std::string_view body, std::string_view key) {
    std::string detail = llm::hide_secret(std::to_string(status) + ": " + detail_of(body), key);
    switch (status) {
        case 401:
        case 402:
        case 403:
            return {SideCallFailure::AccountRefused{std::move(detail)}};
        case 400:
        case 413:
        case 415:
        case 422:
            return {SideCallFailure::Rejected{std::move(detail)}};
        case 429:
        case 529:
            // Busy carries no text, so the detail built above is dropped here.
            return {SideCallFailure::Busy{}};
        default:
            return {SideCallFailure::Failed{std::move(detail)}};
    }
}

// "model" may be absent or null, but "answers" must be an object, even if empty. One unreadable
// verdict fails the whole answer, and the error names its question.
std::expected<ClarifierAnswer, std::string> parse_clarifier_answer(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct Answer"));
    ClarifierAnswer answer;
    if (auto model = value.find("model"); model != value.end() && !model->is_null()) {
        if (!model->is_string()) return std::unexpected(invalid_type(*model, "a string"));
        answer.model = model->get<std::string>();
    }
    auto answers = value.find("answers");
    if (answers == value.end()) return std::unexpected(missing_field("answers"));
    if (!answers->is_object()) return std::unexpected(invalid_type(*answers, "a map"));
    for (const auto& [question, verdict] : answers->items()) {
        auto read = read_verdict(verdict);
        if (!read) return std::unexpected("answers." + question + ": " + read.error());
        answer.answers.emplace(question, std::move(*read));
    }
    return answer;
}

bool breaker_is_open(ClarifierClient& client) {
    const SteadyTime now = client.now();
    auto breaker = client.breaker.lock();
    if (breaker->switched_off) return true;
    if (!breaker->paused_until) return false;
    // The pause ends at the exact instant `paused_until`; the stored time is left in place and
    // simply lies in the past.
    return now < *breaker->paused_until;
}

// A success resets the whole breaker, including both counters and the switch. Failures change just
// the fields of their own kind and the pause.
bool breaker_record(ClarifierClient& client, const ClarifierOutcome& outcome) {
    using std::chrono::seconds;
    const SteadyTime now = client.now();
    auto breaker = client.breaker.lock();
    if (outcome) {
        *breaker = ClarifierBreaker{};
        return false;
    }
    return std::visit(
        [&](const auto& failure) -> bool {
            using T = std::decay_t<decltype(failure)>;
            if constexpr (std::is_same_v<T, SideCallFailure::TimedOut> ||
                          std::is_same_v<T, SideCallFailure::Failed>) {
                // The third failure pauses for 300 seconds and restarts the count, so three more
                // are needed for the next pause of this sort. Busy answers in between do not reset
                // it.
                if (++breaker->failures_in_a_row >= 3) {
                    breaker->failures_in_a_row = 0;
                    breaker->paused_until = now + seconds(300);
                }
                return false;
            } else if constexpr (std::is_same_v<T, SideCallFailure::Busy>) {
                // The count before this answer sets the pause: 60 seconds for the first, 300 for
                // the second, 900 from the third on.
                const std::uint32_t before = breaker->busy_in_a_row;
                breaker->paused_until = now + seconds(before == 0 ? 60 : before == 1 ? 300 : 900);
                // Stopping at the maximum keeps the count from wrapping to 0, which would bring
                // back the short pause and a second report.
                if (breaker->busy_in_a_row < UINT32_MAX) ++breaker->busy_in_a_row;
                // True just on the fourth busy answer in a row, so a long busy spell is reported
                // once.
                return breaker->busy_in_a_row == 4;
            } else if constexpr (std::is_same_v<T, SideCallFailure::AccountRefused>) {
                // Calls already under way may bring further refusals; the first one alone is
                // reported.
                const bool was_off = breaker->switched_off;
                breaker->switched_off = true;
                return !was_off;
            } else {
                // What is left, such as Rejected, pauses for 900 seconds and is reported each
                // time.
                breaker->paused_until = now + seconds(900);
                return true;
            }
        },
        outcome.error().value);
}

void clarifier_record_failure(ClarifierClient& client, const SideCallFailure& failure, DebugSink* debug) {
    // Recording stands first in the condition, so the breaker is updated even without a sink.
    if (!breaker_record(client, std::unexpected(failure)) || debug == nullptr) return;
    debug->report("clarifier",
                  "The prompt clarifier (" + client.model + ") " + llm::call_failure_text(failure), "");
}

void clarifier_log(const ClarifierClient& client, std::string_view purpose, const nlohmann::json& body) {
    // The local pointer keeps the hook alive during the call even if `log_hook` is replaced
    // meanwhile.
    std::shared_ptr<const ClarifierLogHook> hook = client.log_hook.get();
    if (!hook) return;
    try {
        (*hook)(client.endpoint, client.model, purpose, body);
    } catch (...) {
        // The log never fails the call it records.
    }
}

}  // namespace brelin
