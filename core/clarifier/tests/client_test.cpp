/*
 * Tests the clarifier client at three depths: the pure steps that build the URL, name a status
 * failure and parse an answer; real HTTP exchanges over loopback with a scripted fake; and the
 * breaker that pauses calls after failures. The breaker is first fed hand-made outcomes, then
 * driven through clarify_request, where the fake's answers decide what it records. Two kinds of
 * time are in play: breaker pauses follow a clock the test moves by hand, while request limits run
 * in real time. A test can therefore skip five minutes for free, but each expected timeout costs
 * its full limit.
 */
#include "core/clarifier/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/clarifier/clarify.hpp"
#include "core/clarifier/tests/fake_clarifier.hpp"
#include "core/llm/tests/model_test_support.hpp"
#include "core/tests/loopback_port.hpp"

namespace brelin {
namespace {

using llm::SideCallFailure;
using llm::testing::RecordingDebugSink;
using llm::testing::run_awaitable;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeClarifier;
using testing::ManualClock;

// Usable in an assertion message whatever the outcome: error() may be read only when the result
// holds no value, so a success gives a fixed marker instead.
std::string failure_text(const std::expected<nlohmann::json, SideCallFailure>& result) {
    return result ? std::string("(answered)") : llm::call_failure_text(result.error());
}

// Runs one exchange to its end on the calling thread, with the fixed body {"q":1}. The default
// limit is 30 seconds, so a test that expects a timeout has to pass a shorter one.
std::expected<nlohmann::json, SideCallFailure> post(const FakeClarifier& fake,
                                                    std::shared_ptr<ClarifierClient> client,
                                                    milliseconds limit = testing::kPatientLimit) {
    return run_awaitable(
        clarifier_post(limit, FakeClarifier::http(), std::move(client), nlohmann::json{{"q", 1}}));
}

TEST(SystemoneUrl, OneSlashBeforeThePath) {
    // However many slashes end the endpoint, one is left before the path, and a base path such as
    // /base stays in front of it.
    const std::pair<std::string, std::string> cases[] = {
        {"https://c.example", "https://c.example/v1/systemone"},
        {"https://c.example/", "https://c.example/v1/systemone"},
        {"https://c.example///", "https://c.example/v1/systemone"},
        {"https://c.example/base/", "https://c.example/base/v1/systemone"},
    };
    for (const auto& [endpoint, url] : cases) EXPECT_EQ(systemone_url(endpoint), url) << endpoint;
}

TEST(ClarifierStatusFailure, KindsAndDetails) {
    // Longer than the 300 characters a failure text quotes, so the 401 case below shows the cut.
    const std::string plain(1000, 'x');
    struct Case {
        int status;
        std::string body;
        std::string text;
    };
    // The quoted detail is the "detail" string, or the string at "detail.message". When neither is
    // a string, as with message 7 or the list [1], the raw body is quoted instead. Busy answers
    // (429 and 529) drop the body altogether. In the 404 case the two bytes that are not valid
    // UTF-8 become one replacement character each, so the text stays printable.
    const Case cases[] = {
        {401, R"({"detail":{"message":"bad key"}})", "the account is refused: 401: bad key"},
        {401, R"({"detail":"bad key"})", "the account is refused: 401: bad key"},
        {401, plain, "the account is refused: 401: " + plain.substr(0, 300)},
        {402, R"({"detail":"no credit"})", "the account is refused: 402: no credit"},
        {403, R"({"detail":{"message":7}})", R"(the account is refused: 403: {"detail":{"message":7}})"},
        {400, R"({"detail":"too long"})", "the request was rejected: 400: too long"},
        {413, "", "the request was rejected: 413: "},
        {415, R"({"detail":"json only"})", "the request was rejected: 415: json only"},
        {422, R"({"detail":[1]})", R"(the request was rejected: 422: {"detail":[1]})"},
        {429, R"({"detail":"slow down"})", "busy (rate limited or overloaded)"},
        {529, "overloaded", "busy (rate limited or overloaded)"},
        {500, "boom", "failed: 500: boom"},
        {503, "<html>down</html>", "failed: 503: <html>down</html>"},
        {404, "\xff\xfe ok", "failed: 404: \xef\xbf\xbd\xef\xbf\xbd ok"},
    };
    // The key "k3y" is in none of these bodies, so nothing is hidden here and the texts compare
    // exactly.
    for (const auto& c : cases) {
        EXPECT_EQ(llm::call_failure_text(clarifier_status_failure(c.status, c.body, "k3y")), c.text)
            << c.status;
    }
    // A detail that echoes the key never shows it.
    EXPECT_EQ(llm::call_failure_text(clarifier_status_failure(401, R"({"detail":"bad key k3y"})", "k3y")),
              "the account is refused: 401: bad key [hidden]");
}

TEST(ParseClarifierAnswer, ReadsTheAnswerRecord) {
    // The model may be left out and reads as an empty string, but "answers" has to be there even
    // when it holds nothing.
    auto empty = parse_clarifier_answer(nlohmann::json::parse(R"({"answers":{}})"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->model, "");
    EXPECT_TRUE(empty->answers.empty());

    // Unknown fields, "extra" at the top and "x" inside a verdict, are ignored, so the service can
    // add fields without breaking the client. A choice without confidence or probabilities reads
    // as 0 and an empty map.
    auto full = parse_clarifier_answer(nlohmann::json::parse(
        R"({"model":"m","extra":1,"answers":{"kind":{"type":"choice","choice":"timer"},
            "route":{"type":"choice","choice":"form","confidence":0.4,"probabilities":{"form":0.4,"app":0.6},"x":1},
            "generic":{"type":"noul","noul":0.7}}})"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->model, "m");
    // A lookup gives a null pointer when there is no such verdict, so this stops the test before
    // the lines below dereference it.
    ASSERT_NE(full->choice("kind"), nullptr);
    EXPECT_EQ(full->choice("kind")->confidence, 0);
    EXPECT_TRUE(full->choice("kind")->probabilities.empty());
    EXPECT_EQ(full->choice("route")->probabilities.at("app"), 0.6);
    EXPECT_EQ(full->noul("generic")->noul, 0.7);
    // The other verdict type reads as unanswered.
    EXPECT_EQ(full->noul("kind"), nullptr);
    EXPECT_EQ(full->choice("missing"), nullptr);
}

TEST(ParseClarifierAnswer, UnreadableAnswers) {
    // An error inside one verdict starts with its path, such as "answers.g: ", which tells which
    // question went wrong. Errors about the record itself have no path.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"model":"m"})", "missing field `answers`"},
        {R"([])", "invalid type: sequence, expected struct Answer"},
        {R"({"answers":[]})", "invalid type: sequence, expected a map"},
        {R"({"answers":{"g":{"type":"noul"}}})", "answers.g: missing field `noul`"},
        {R"({"answers":{"g":{"type":"maybe"}}})",
         "answers.g: unknown variant `maybe`, expected `choice` or `noul`"},
        {R"({"answers":{"g":{"choice":"x"}}})", "answers.g: missing field `type`"},
        {R"({"answers":{"k":{"type":"choice"}}})", "answers.k: missing field `choice`"},
        {R"({"answers":{"k":{"type":"choice","choice":"x","probabilities":{"a":"high"}}}})",
         "answers.k: invalid type: string \"high\", expected f64"},
    };
    for (const auto& [body, error] : cases) {
        // Every body here is valid JSON, so the error comes from the shape check. A syntax error
        // would throw in json::parse before reaching it.
        auto read = parse_clarifier_answer(nlohmann::json::parse(body));
        ASSERT_FALSE(read) << body;
        EXPECT_EQ(read.error(), error) << body;
    }
}

TEST(ClarifierPost, SendsTheEnvelopeWithTheKeyInTheHeaderOnly) {
    FakeClarifier fake;
    fake.answer(FakeClarifier::answer_json({{"generic", FakeClarifier::noul(0.3)}}));
    // The suffix makes the endpoint end in two slashes, so the target checked below also shows
    // that the trimming reaches the request on the wire.
    auto result = post(fake, fake.client({}, "//"));
    ASSERT_TRUE(result) << failure_text(result);
    EXPECT_EQ((*result)["answers"]["generic"]["noul"], 0.3);
    auto requests = fake.requests();
    // Has to hold before requests[0] is read, and shows that one call sends one request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/systemone");
    EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + FakeClarifier::kKey);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // An exact match, so nothing, the key included, was added to the caller's body.
    EXPECT_EQ(requests[0].body, R"({"q":1})");
}

TEST(ClarifierPost, HostileAndBrokenAnswersAreFailures) {
    FakeClarifier fake;
    // About 200 KB, well under the 1 MiB cap, so it is the nesting and not the size that gets this
    // answer refused.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        int status;
        std::string content_type;
        std::string body;
        std::string starts;
    };
    // A 200 answer can fail by size, by depth or by syntax. The deep body comes back under status
    // 500, where it is quoted as plain text and the depth limit plays no part. The 401 body
    // carries the key inside its detail, to show that it is hidden on this path too.
    const Case cases[] = {
        {200, "text/html", "<!doctype html><html><body>Welcome</body></html>", "failed: unreadable answer: "},
        {200, "application/json", deep, "failed: unreadable answer: nested deeper than 64 levels"},
        {200, "application/json", R"({"answers":{"g":)", "failed: unreadable answer: EOF while parsing"},
        {200, "application/json", std::string(2 * 1024 * 1024, ' '),
         "failed: The answer is larger than 1 MiB"},
        {401, "application/json", std::string(R"({"detail":"key )") + FakeClarifier::kKey + R"( is wrong"})",
         "the account is refused: 401: key [hidden] is wrong"},
        {500, "application/json", deep, "failed: 500: [[[["},
    };
    for (const auto& c : cases) {
        fake.status(c.status, c.body, c.content_type);
        // A new client for each case, so nothing one failure leaves behind can affect the next.
        auto result = post(fake, fake.client());
        ASSERT_FALSE(result) << c.body.substr(0, 40);
        const auto text = failure_text(result);
        // Only the start is compared, because the parser's own words or the rest of a quoted body
        // may follow.
        EXPECT_TRUE(text.starts_with(c.starts)) << text;
        EXPECT_EQ(text.find(FakeClarifier::kKey), std::string::npos);
    }
}

TEST(ClarifierPost, TheLimitCoversTheWholeExchange) {
    FakeClarifier fake;
    // The head arrives at once; the body is held.
    auto gate = fake.hold(FakeClarifier::answer_json({}));
    // Taken before the call, so the measured time includes connecting and sending as well as the
    // stalled read.
    const auto started = std::chrono::steady_clock::now();
    auto result = post(fake, fake.client(), milliseconds(200));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<SideCallFailure::TimedOut>(result.error().value));
    // The held body never comes: returning at all shows the limit ended the read. How close to the limit it
    // returns is measured by the clarifier benchmark, not here.
    EXPECT_GE(took, milliseconds(200));
    // A loose upper bound for slow machines, still far below the 30 second default, so a limit
    // that was ignored would show.
    EXPECT_LT(took, milliseconds(5000));
    gate->open();
}

TEST(ClarifierPost, ASilentServerTimesOutBeforeAnyHead) {
    // The kernel completes the connection; nobody ever reads the request or answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind. getsockname then reads it back
    // in network byte order, which is why ntohs is needed for the URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening is enough for the kernel to finish the handshake without an accept. Without this
    // call the connection would be refused and the result would be Failed, not TimedOut.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    FakeClarifier fake;
    auto client = std::make_shared<ClarifierClient>(
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), FakeClarifier::kKey, "m");
    // The listener has to stay open until this returns, or the connection would break before the
    // limit. It is closed ahead of the assertions because a failed ASSERT leaves the test at once.
    auto result = post(fake, client, milliseconds(200));
    ::close(listener);
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<SideCallFailure::TimedOut>(result.error().value));
}

TEST(ClarifierPost, AnUnreachableEndPointFails) {
    FakeClarifier fake;
    auto client = std::make_shared<ClarifierClient>(testing::closed_loopback_url(), FakeClarifier::kKey, "m");
    auto result = post(fake, client);
    ASSERT_FALSE(result);
    // Failed and not TimedOut: the connection error is passed on as soon as it is known, without
    // waiting out the 30 second limit.
    EXPECT_TRUE(std::holds_alternative<SideCallFailure::Failed>(result.error().value));
}

// Wraps a failure as the outcome that breaker_record takes. It takes its argument by value, so the
// shared constants below can be used again and again. A default outcome, written {}, stands for a
// success.
ClarifierOutcome fail(SideCallFailure failure) {
    return std::unexpected(std::move(failure));
}
const SideCallFailure kTimedOut{SideCallFailure::TimedOut{}};
const SideCallFailure kBusy{SideCallFailure::Busy{}};
const SideCallFailure kRefused{SideCallFailure::AccountRefused{"401: no"}};
const SideCallFailure kRejected{SideCallFailure::Rejected{"400: no"}};

TEST(Breaker, ThreeFailuresInARowPauseFiveMinutes) {
    ManualClock clock;
    ClarifierClient client("http://x", "k", "m", clock.clock());
    // The return value says whether this failure should be reported to the user. Timeouts and
    // plain failures add to the same count and are not reported.
    EXPECT_FALSE(breaker_record(client, fail(kTimedOut)));
    EXPECT_FALSE(breaker_record(client, fail(SideCallFailure{SideCallFailure::Failed{"x"}})));
    // A success in between restarts the count.
    EXPECT_FALSE(breaker_record(client, {}));
    EXPECT_FALSE(breaker_record(client, fail(kTimedOut)));
    EXPECT_FALSE(breaker_record(client, fail(kTimedOut)));
    EXPECT_FALSE(breaker_is_open(client));
    // The third failure since the success starts the pause and sets the count back to 0, so after
    // the pause it again takes three failures to start another.
    EXPECT_FALSE(breaker_record(client, fail(kTimedOut)));
    EXPECT_TRUE(breaker_is_open(client));
    EXPECT_EQ(client.breaker.get().failures_in_a_row, 0u);
    // The pause covers the seconds 0 to 299 and is over at exactly 300.
    clock.advance(seconds(299));
    EXPECT_TRUE(breaker_is_open(client));
    clock.advance(seconds(1));
    EXPECT_FALSE(breaker_is_open(client));
}

TEST(Breaker, BusyBacksOffAndReportsOnlyTheFourth) {
    ManualClock clock;
    ClarifierClient client("http://x", "k", "m", clock.clock());
    // The pause grows from 60 to 300 to 900 seconds and then stays at 900.
    const int pauses[] = {60, 300, 900, 900, 900};
    const bool reported[] = {false, false, false, true, false};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(breaker_record(client, fail(kBusy)), reported[i]) << i;
        // Each pause is checked one second before its end and again at its end, and it has run out
        // before the next busy answer is recorded. Round 0, for example, is still open at 59
        // seconds and closed at 60.
        clock.advance(seconds(pauses[i] - 1));
        EXPECT_TRUE(breaker_is_open(client)) << i;
        clock.advance(seconds(1));
        EXPECT_FALSE(breaker_is_open(client)) << i;
    }
    // Neither kind of failure resets the other's count.
    EXPECT_FALSE(breaker_record(client, fail(kTimedOut)));
    // Busy answers and failures are counted apart: five busy answers, then one timeout, leave 5
    // and 1.
    EXPECT_EQ(client.breaker.get().busy_in_a_row, 5u);
    EXPECT_EQ(client.breaker.get().failures_in_a_row, 1u);
}

TEST(Breaker, RefusedAccountSwitchesOffAndRejectedPausesFifteenMinutes) {
    ManualClock clock;
    ClarifierClient refused("http://x", "k", "m", clock.clock());
    // A refusal is reported once. The second one returns false, because the client is already
    // switched off.
    EXPECT_TRUE(breaker_record(refused, fail(kRefused)));
    EXPECT_FALSE(breaker_record(refused, fail(kRefused)));
    // A year later the breaker is still open, so a refusal has no timed end.
    clock.advance(seconds(365 * 24 * 3600));
    EXPECT_TRUE(breaker_is_open(refused));

    ClarifierClient rejected("http://x", "k", "m", clock.clock());
    EXPECT_TRUE(breaker_record(rejected, fail(kRejected)));
    // Unlike a refusal, each rejection is reported. Both are recorded at the same clock time and
    // the pause still ends after 900 seconds, so pauses do not add up.
    EXPECT_TRUE(breaker_record(rejected, fail(kRejected)));
    clock.advance(seconds(899));
    EXPECT_TRUE(breaker_is_open(rejected));
    clock.advance(seconds(1));
    EXPECT_FALSE(breaker_is_open(rejected));
}

// The breaker driven through the real exchange: what the fake answers decides the pauses and reports.
struct Driven {
    FakeClarifier fake;
    ManualClock clock;
    // Members are initialised in the order they are declared, so fake and clock have to stay above
    // this line. The client's clock shares its time with the clock member, so advancing that one
    // moves the breaker's time too.
    std::shared_ptr<ClarifierClient> client = fake.client(clock);
    std::shared_ptr<RecordingDebugSink> debug = std::make_shared<RecordingDebugSink>();

    // Takes the full path: the breaker check, the request if it is allowed, and the recording of
    // the outcome. An empty result means there was no usable answer, whether the call failed or
    // was never sent.
    std::optional<ClarifierView> ask(const std::string& request,
                                     milliseconds limit = testing::kPatientLimit) {
        return run_awaitable(
            clarify_request(limit, client, FakeClarifier::http(), debug, request, "en", "route"));
    }
    std::vector<std::string> reports() const {
        std::vector<std::string> out;
        // An empty last field still leaves its bar, which is why the expected reports end in "|".
        for (const auto& r : debug->of_kind("report")) out.push_back(r.a + "|" + r.b + "|" + r.c);
        return out;
    }
};

TEST(BreakerDriven, ThreeTimeOutsPauseTheClarifier) {
    Driven d;
    auto gate = d.fake.hold(FakeClarifier::answer_json({}));
    // Each round waits out a real 200 ms, while the breaker's clock stands still.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(d.ask("a timer " + std::to_string(i), milliseconds(200)));
    EXPECT_TRUE(breaker_is_open(*d.client));
    EXPECT_EQ(d.client->breaker.get().failures_in_a_row, 0u);
    // The baseline for the checks below: the count must not move while the breaker is open, and
    // must grow by one once the pause is over.
    const auto sent = d.fake.requests().size();
    EXPECT_FALSE(d.ask("a timer 4"));
    EXPECT_EQ(d.fake.requests().size(), sent);
    EXPECT_TRUE(d.reports().empty());
    // The gate is opened and a new answer scripted before the clock moves, so the next request
    // gets an immediate reply.
    gate->open();
    d.fake.answer(FakeClarifier::answer_json({}));
    d.clock.advance(seconds(300));
    EXPECT_TRUE(d.ask("a timer 5"));
    EXPECT_EQ(d.fake.requests().size(), sent + 1);
}

TEST(BreakerDriven, BusyAnswersAreReportedOnTheFourth) {
    Driven d;
    d.fake.status(429, R"({"detail":"slow down"})");
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(d.ask("chart " + std::to_string(i)));
        // 900 seconds is the longest busy pause, so every round gets past the breaker and all five
        // requests reach the fake.
        d.clock.advance(seconds(900));
    }
    EXPECT_EQ(d.fake.requests().size(), 5u);
    EXPECT_EQ(d.reports(),
              std::vector<std::string>{
                  "clarifier|The prompt clarifier (clarifier-small) busy (rate limited or overloaded)|"});
}

TEST(BreakerDriven, AnAuthenticationFailureSwitchesTheClientOff) {
    Driven d;
    d.fake.status(401, std::string(R"({"detail":{"message":"unknown key )") + FakeClarifier::kKey + R"("}})");
    EXPECT_FALSE(d.ask("notes"));
    // Longer than any of the timed pauses, so if the second ask is not sent, the client is off and
    // not just paused.
    d.clock.advance(seconds(100000));
    EXPECT_FALSE(d.ask("notes again"));
    EXPECT_EQ(d.fake.requests().size(), 1u);
    EXPECT_EQ(d.reports(),
              std::vector<std::string>{"clarifier|The prompt clarifier (clarifier-small) the account "
                                       "is refused: 401: unknown key [hidden]|"});
    // Looks through every debug record and not just the reports, since a key could also slip out
    // through an event.
    for (const auto& record : d.debug->records()) {
        EXPECT_EQ((record.a + record.b + record.c).find(FakeClarifier::kKey), std::string::npos)
            << record.kind;
    }
}

TEST(ClarifierLog, TheHookSeesEveryRequestBeforeItIsSent) {
    Driven d;
    std::vector<std::string> logged;
    // The hook holds references to locals of this test, so it must not be called after they are
    // gone. Setting it to null below removes it.
    d.client->log_hook.set(
        std::make_shared<const ClarifierLogHook>([&](std::string_view endpoint, std::string_view model,
                                                     std::string_view purpose, const nlohmann::json& body) {
            logged.push_back(std::string(model) + " " + std::string(purpose) + " " +
                             body["state"]["request"].get<std::string>() +
                             (endpoint == d.client->endpoint ? " ok" : " wrong endpoint"));
        }));
    d.ask("a dice roller");
    d.client->log_hook.set(nullptr);
    // With no hook set the request still runs but adds no line, so the log keeps its single entry.
    d.ask("a coin toss");
    EXPECT_EQ(logged, std::vector<std::string>{"clarifier-small route a dice roller ok"});
}

}  // namespace
}  // namespace brelin
