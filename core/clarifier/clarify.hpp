#pragma once
// Clarifying a request: one request to the prompt clarifier asks how the assistant should answer (the
// route), whether the request is too vague, which kind of app it names, and which tool sections of the
// built-in guide it needs. The answer becomes a `ClarifierView` that the turn, the coach and the tool view
// each read their part of; the last view is remembered on the handle, so the same request and language
// cost one call however many callers ask.
//
// Thread-safe: several clarifications may run at once; only the handle's memo and breaker are shared.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clarifier/client.hpp"
#include "core/coach/rules.hpp"

namespace brelin {

// How the assistant should answer a request.
enum class RequestKind { scholar, form, app };

// The request needs no questions, or is not a request for an app.
struct CoachNoQuestions {};
// The answer does not say which kind of app: the coach falls back on its local match.
struct CoachNoKind {};
using CoachView = std::variant<CoachNoQuestions, CoachNoKind, coach::Suggestion>;

struct ClarifierView {
    std::string request;
    std::string language;
    CoachView coach;
    // Tool-section id to the probability that the request needs its tools; absent when nothing was scored.
    std::optional<std::map<std::string, double>> tool_scores;
    std::optional<RequestKind> route;
};

// The clarifier's own label in events ("path", the coach event's "from").
inline constexpr std::string_view kClarifierSource = "sys";

// Who asks, as the clarifier log and the "clarifier" event's "for" show it.
inline constexpr std::string_view kPurposeRoute = "route";
inline constexpr std::string_view kPurposeCoach = "coach";
inline constexpr std::string_view kPurposeTools = "tools";

// null, "scholar", "form" or "app".
nlohmann::json request_kind_json(std::optional<RequestKind> kind);

// Whether a label of a classification answer counts: a score of at least 0.15 and neither "none" nor "app".
bool counts_as_clarifier_label(std::string_view label, double score);

// The request body: the request and language as the state, and the generic, kind, route and "needs_"
// questions.
nlohmann::json clarify_request_body(std::string_view model, std::string_view request,
                                    std::string_view language);

// What an answer means for a request: route, coach view and tool scores.
ClarifierView clarifier_view_from_answer(const ClarifierAnswer& answer, std::string_view request,
                                         std::string_view language);

// The coach's reading of an answer.
CoachView clarifier_coach_view(const ClarifierAnswer& answer, std::string_view request,
                               std::string_view language);

// The suggestion of one rule's questions; none when no rule has that id.
std::optional<coach::Suggestion> rule_suggestion(std::string_view rule, std::string_view request,
                                                 std::string_view language);

// The combined question "What do you mean?" over two or more candidate rules, with each rule's questions
// shown once its meaning is picked; none with fewer than two rules.
std::optional<coach::Suggestion> meaning_suggestion(std::span<const std::string> candidates,
                                                    std::string_view request, std::string_view language);

// The indices below `count` whose question "fits_<index>" holds with at least 0.5, in order; none when no
// such question has a "noul" verdict at all.
std::optional<std::vector<std::size_t>> fitting_options(const ClarifierAnswer& answer, std::size_t count);

// Who asks the clarifier (the purpose word), about which request and in which language.
struct ClarifierQuestion {
    std::string purpose;
    std::string request;
    std::string language;
};
// How the question went: the answer when one was usable, and how long the exchange took when it was sent.
struct ClarifierAsked {
    std::optional<ClarifierAnswer> answer;
    std::optional<std::int64_t> ms;
};
// Adds the asker's reading of a usable answer to the "clarifier" event before it is sent.
using DescribeAnswer = std::function<void(const ClarifierAnswer& answer, nlohmann::json& event)>;

// The one exchange with the clarifier: nothing is sent while the breaker is open; otherwise the body goes to
// the clarifier log and to the end point within `limit`, the answer is read and the breaker told how it
// went (a failure it marks is reported to `debug` as "The prompt clarifier (<model>) <failure>"). Either way
// one "clarifier" event to `debug` tells the story: the request, "lang", "for", "url", "model", then "sent",
// "ms", "answer", and "path" ("fallback" with "why", or the clarifier's own label with what `describe`
// adds). A null `debug` drops the event and the report.
asio::awaitable<ClarifierAsked> ask_clarifier(std::chrono::milliseconds limit,
                                              std::shared_ptr<http::Client> http,
                                              std::shared_ptr<DebugSink> debug,
                                              std::shared_ptr<ClarifierClient> client,
                                              ClarifierQuestion question, nlohmann::json body,
                                              DescribeAnswer describe = {});

// Asks the clarifier about a request (already trimmed) and sends the "clarifier" event to `debug`. None when
// it gave no usable answer: breaker open, call failed, answer unreadable.
asio::awaitable<std::optional<ClarifierView>> clarify_request(std::chrono::milliseconds limit,
                                                              std::shared_ptr<ClarifierClient> client,
                                                              std::shared_ptr<http::Client> http,
                                                              std::shared_ptr<DebugSink> debug,
                                                              std::string request, std::string language,
                                                              std::string purpose);

// The coach's use of the clarifier: its suggestion, the local match when it gave no usable answer, and the
// "coach" event to `debug` either way.
asio::awaitable<std::optional<coach::Suggestion>> clarifier_coach(std::chrono::milliseconds limit,
                                                                  std::shared_ptr<ClarifierClient> client,
                                                                  std::shared_ptr<http::Client> http,
                                                                  std::shared_ptr<DebugSink> debug,
                                                                  std::string request, std::string language);

}  // namespace brelin
