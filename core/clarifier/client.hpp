#pragma once
// The prompt clarifier: a small side model behind one HTTP end point that answers named questions about a
// request. This is its client handle with the circuit breaker that stops asking a failing clarifier, the one
// exchange with the end point, the reading of its answer, and the clarifier log hook.
//
// Thread-safe. A `ClarifierClient` is shared between the application state and every caller asking at the
// moment; its breaker and memo each sit behind their own short lock, never held across the network exchange
// and never one inside the other. The key goes only into the Authorization header: never into an event, a
// report, an error text or a log line.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/llm/transport.hpp"
#include "core/locked.hpp"

namespace brelin {

namespace http {
class Client;
}

class DebugSink;
struct ClarifierView;

using SteadyTime = std::chrono::steady_clock::time_point;
// Reads the monotonic clock; tests pass one they move by hand.
using MonotonicClock = std::function<SteadyTime()>;

struct ClarifierBreaker {
    std::optional<SteadyTime> paused_until;
    // Time-outs and plain failures since the last success or the last pause of their own.
    std::uint32_t failures_in_a_row = 0;
    // Busy answers since the last success.
    std::uint32_t busy_in_a_row = 0;
    // An account refusal stops every call through this handle.
    bool switched_off = false;
};

// The clarifier log: called by every clarifier caller before sending, with the end point, the model, the
// purpose word and the body.
using ClarifierLogHook = std::function<void(std::string_view endpoint, std::string_view model,
                                            std::string_view purpose, const nlohmann::json& body)>;

class ClarifierClient {
  public:
    ClarifierClient(std::string endpoint, std::string key, std::string model, MonotonicClock clock = {});
    ClarifierClient(const ClarifierClient&) = delete;
    ClarifierClient& operator=(const ClarifierClient&) = delete;

    // The base address as configured.
    const std::string endpoint;
    // The bearer credential: a secret.
    const std::string key;
    // Sent with every request and shown in events and reports.
    const std::string model;

    Locked<ClarifierBreaker> breaker;
    // The last successful clarification (none at first); replaced by each success, never cleared.
    Locked<std::shared_ptr<const ClarifierView>> memo;
    // Where the requests are logged before they are sent (none at first); the program fills it as it hands
    // the client out.
    Locked<std::shared_ptr<const ClarifierLogHook>> log_hook;

    SteadyTime now() const;

  private:
    MonotonicClock clock_;
};

// One verdict of the answer: an option picked, or the probability that a statement holds.
struct ChoiceVerdict {
    std::string choice;
    double confidence = 0;
    std::map<std::string, double> probabilities;
};
struct NoulVerdict {
    double noul = 0;
};
using Verdict = std::variant<ChoiceVerdict, NoulVerdict>;

struct ClarifierAnswer {
    std::string model;
    // A question the service did not answer is absent.
    std::map<std::string, Verdict, std::less<>> answers;

    const ChoiceVerdict* choice(std::string_view question) const;
    const NoulVerdict* noul(std::string_view question) const;
};

// How one call ended: success, or why it failed.
using ClarifierOutcome = std::expected<void, llm::SideCallFailure>;

// The endpoint with every trailing "/" removed, followed by "/v1/systemone".
std::string systemone_url(std::string_view endpoint);

// At most this much of an answer is read; a larger one is a failure.
inline constexpr std::size_t kMaxClarifierAnswerBytes = 1024 * 1024;
// Answers nested deeper than this are unreadable (nothing the clarifier sends comes close).
inline constexpr std::size_t kMaxClarifierAnswerDepth = 64;

// Sends one request and reads the whole answer within `limit` (connecting included). Answers the JSON of a
// 200 reply or the failure; does not consult or change the breaker.
asio::awaitable<std::expected<nlohmann::json, llm::SideCallFailure>> clarifier_post(
    std::chrono::milliseconds limit, std::shared_ptr<http::Client> http,
    std::shared_ptr<ClarifierClient> client, nlohmann::json body);

// The failure of a non-200 reply: the detail from the body ("detail" as text, or its "message"; else the
// first 300 characters) after the status, and the kind by status.
llm::SideCallFailure clarifier_status_failure(int status, std::string_view body, std::string_view key);

// Reads the answer record; the error text says why it is unreadable.
std::expected<ClarifierAnswer, std::string> parse_clarifier_answer(const nlohmann::json& value);

// True when no call may be made now.
bool breaker_is_open(ClarifierClient& client);
// Records the outcome of one call; true when it must be reported.
bool breaker_record(ClarifierClient& client, const ClarifierOutcome& outcome);
// Records a failure and files the report with `debug` when the breaker says so ("The prompt clarifier
// (model) …"); without a sink nothing is filed.
void clarifier_record_failure(ClarifierClient& client, const llm::SideCallFailure& failure, DebugSink* debug);

// Passes the request to the client's log hook; nothing when it has none. Never fails the caller.
void clarifier_log(const ClarifierClient& client, std::string_view purpose, const nlohmann::json& body);

}  // namespace brelin
