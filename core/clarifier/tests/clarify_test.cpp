/*
 * Checks how a clarifier answer becomes app decisions: the request body, the route, the coach's
 * questions, the tool scores and the fitting saved apps. The first tests call the pure functions,
 * feeding them answers that went through the real `parse_clarifier_answer`. The later ones run
 * whole calls against a `FakeClarifier` and compare both the result and the events left in a
 * recording debug sink. Their steps depend on order, because the fake's reply is set before the
 * call that uses it and the client's memo and breaker carry over from one call to the next.
 */
#include "core/clarifier/clarify.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clarifier/tests/fake_clarifier.hpp"
#include "core/llm/tests/model_test_support.hpp"
#include "core/prompts/blocks.hpp"

namespace brelin {
namespace {

using llm::testing::RecordingDebugSink;
using llm::testing::run_awaitable;
using nlohmann::json;
using std::chrono::milliseconds;
using testing::FakeClarifier;

// Wraps the verdicts in a full answer record and parses it as a real reply would be, so the tests
// below use the same types and checks as a live call.
ClarifierAnswer read(const json& answers) {
    auto answer = parse_clarifier_answer(FakeClarifier::answer_json(answers));
    EXPECT_TRUE(answer) << answer.error();
    return *answer;
}

// Each recorded event keeps its JSON as text in `a`. The tests index the result by position, so
// the order of recording matters to them.
std::vector<json> events(const std::shared_ptr<RecordingDebugSink>& debug, const std::string& name) {
    std::vector<json> out;
    for (const auto& r : debug->of_kind("event:" + name)) out.push_back(json::parse(r.a));
    return out;
}

// The ids keep the order of the questions, so comparing the lists checks the order as well as the
// content.
std::vector<std::string> question_ids(const coach::Suggestion& suggestion) {
    std::vector<std::string> ids;
    for (const auto& q : suggestion.questions) ids.push_back(q.id);
    return ids;
}

// No kind must become JSON null, not a missing value or a word such as "none".
TEST(RequestKindJson, NullOrTheKind) {
    EXPECT_EQ(request_kind_json(std::nullopt), json(nullptr));
    EXPECT_EQ(request_kind_json(RequestKind::scholar), "scholar");
    EXPECT_EQ(request_kind_json(RequestKind::form), "form");
    EXPECT_EQ(request_kind_json(RequestKind::app), "app");
}

// The bound of 0.15 is inclusive: 0.15 counts and 0.1499 does not. "none" and "app" are left out
// whatever their score, and the match is case-sensitive, so "None" counts.
TEST(CountsAsClarifierLabel, ThresholdAndExcludedLabels) {
    EXPECT_TRUE(counts_as_clarifier_label("chart", 0.15));
    EXPECT_FALSE(counts_as_clarifier_label("chart", 0.1499));
    EXPECT_FALSE(counts_as_clarifier_label("none", 0.9));
    EXPECT_FALSE(counts_as_clarifier_label("app", 1.0));
    EXPECT_TRUE(counts_as_clarifier_label("None", 0.5));
    // Comparisons with NaN are false, so the check has to ask whether the score reaches the bound;
    // asking whether it is below the bound and negating that would let NaN through.
    EXPECT_FALSE(counts_as_clarifier_label("chart", std::nan("")));
}

// The request goes out trimmed: "  a timer \n" is sent as "a timer".
TEST(ClarifyRequestBody, AsksEveryQuestionInOneRequest) {
    const json body = clarify_request_body("m1", "  a timer \n", "de");
    EXPECT_EQ(body["model"], "m1");
    EXPECT_EQ(body["state"]["request"], "a timer");
    EXPECT_EQ(body["state"]["language"], "de");
    EXPECT_EQ(
        body["state"]["situation"],
        "A request a person types to an assistant that builds small apps on screen, or answers in words.");
    const json& questions = body["questions"];
    EXPECT_EQ(questions["generic"]["type"], "noul");
    // The count includes the special labels "none" and "app", so adding or removing a kind means
    // changing this number too.
    EXPECT_EQ(questions["kind"]["criteria"].size(), 38u);
    EXPECT_EQ(questions["kind"]["criteria"]["timer"], "A timer, countdown, stopwatch or Pomodoro clock");
    EXPECT_EQ(questions["kind"]["criteria"]["none"],
              "Not a request for an app: a question, a chat, a web page to open");
    EXPECT_TRUE(questions["kind"]["criteria"]["app"].is_string());
    EXPECT_EQ(questions["route"]["criteria"].size(), 3u);
    EXPECT_TRUE(
        questions["route"]["criteria"]["scholar"].get<std::string>().starts_with("Something whose answer"));
    // One "needs_" question per tool section, hyphens written as underscores.
    const auto& sections = prompts::tool_sections();
    // The three fixed questions are "generic", "kind" and "route"; the rest follow the tool
    // sections, so a new section needs no change here.
    EXPECT_EQ(questions.size(), 3 + sections.size());
    const json& folders = questions["needs_shared_folders"];
    EXPECT_EQ(folders["type"], "noul");
    const std::string instructions = folders["instructions"];
    EXPECT_TRUE(instructions.starts_with(
        "Would answering this request, or the app it asks for, need to use these tools of the assistant? "));
    EXPECT_TRUE(
        instructions.ends_with(" A request that only talks about the assistant, its instructions or its "
                               "system prompt does not need them."));
    // A section must appear under its underscore name alone; the hyphenated name as well would ask
    // the same thing twice.
    EXPECT_FALSE(questions.contains("needs_shared-folders"));
}

// A weak "form" at 0.4 becomes an app, while 0.5 is enough for a form. "none", a verdict of the
// wrong type and a missing verdict all leave the route empty.
TEST(ClarifierView, Route) {
    struct Case {
        json verdict;
        std::optional<RequestKind> route;
    };
    const Case cases[] = {
        {FakeClarifier::choice("form", 0.4), RequestKind::app},
        {FakeClarifier::choice("form", 0.5), RequestKind::form},
        {FakeClarifier::choice("scholar", 0.9), RequestKind::scholar},
        {FakeClarifier::choice("none", 0.9), std::nullopt},
        {FakeClarifier::noul(0.9), std::nullopt},
    };
    for (const auto& c : cases) {
        auto view = clarifier_view_from_answer(read({{"route", c.verdict}}), "a list", "en");
        EXPECT_EQ(view.route, c.route) << c.verdict;
    }
    EXPECT_EQ(clarifier_view_from_answer(read(json::object()), "a list", "en").route, std::nullopt);
}

// Covers the three results: no usable kind, no questions wanted, or a suggestion. The bounds
// tested are 0.6 for "generic" and 0.7 for the confidence of "kind".
TEST(ClarifierCoachView, Readings) {
    auto generic = [](double p) { return FakeClarifier::noul(p); };
    // No generic or kind verdict, or the wrong type: the coach falls back.
    EXPECT_TRUE(std::holds_alternative<CoachNoKind>(
        clarifier_coach_view(read({{"generic", generic(0.9)}}), "x", "en")));
    EXPECT_TRUE(std::holds_alternative<CoachNoKind>(clarifier_coach_view(
        read({{"generic", FakeClarifier::choice("a", 1)}, {"kind", FakeClarifier::choice("timer", 1)}}), "x",
        "en")));
    // At 0.59 "generic" is just under its bound, and that outweighs a timer verdict of 0.9.
    EXPECT_TRUE(std::holds_alternative<CoachNoQuestions>(clarifier_coach_view(
        read({{"generic", generic(0.59)}, {"kind", FakeClarifier::choice("timer", 0.9)}}), "a timer", "en")));
    // Here the request is generic enough, but a sure "none" says it is not for an app, so again
    // there is nothing to ask.
    EXPECT_TRUE(std::holds_alternative<CoachNoQuestions>(clarifier_coach_view(
        read({{"generic", generic(0.9)}, {"kind", FakeClarifier::choice("none", 0.9)}}), "a timer", "en")));
    // A sure kind that names no rule.
    EXPECT_TRUE(std::holds_alternative<CoachNoKind>(clarifier_coach_view(
        read({{"generic", generic(0.9)}, {"kind", FakeClarifier::choice("spaceship", 0.9)}}), "a timer",
        "en")));

    // Both values sit exactly on their bounds and must count. The verdict picks the timer rule
    // although the request does not contain the word "timer".
    auto sure =
        clarifier_coach_view(read({{"generic", generic(0.6)}, {"kind", FakeClarifier::choice("timer", 0.7)}}),
                             "a pomodoro thing", "en");
    ASSERT_TRUE(std::holds_alternative<coach::Suggestion>(sure));
    const auto& timer = std::get<coach::Suggestion>(sure);
    EXPECT_EQ(timer.rule, "timer");
    EXPECT_EQ(question_ids(timer), (std::vector<std::string>{"kind", "alert", "extras"}));
    EXPECT_TRUE(timer.questions[0].options[0].chosen);
}

TEST(ClarifierCoachView, UnsureKindsGiveTheCombinedQuestion) {
    auto view = clarifier_coach_view(
        read(
            {{"generic", FakeClarifier::noul(0.6)},
             {"kind", FakeClarifier::choice("timer", 0.69, {{"timer", 0.5}, {"clock", 0.3}, {"app", 0.2}})}}),
        "something for time", "en");
    ASSERT_TRUE(std::holds_alternative<coach::Suggestion>(view));
    const auto& s = std::get<coach::Suggestion>(view);
    EXPECT_EQ(s.rule, "clarify");
    // After "meaning" come the questions of both rules. Their ids carry the rule as a prefix,
    // since both rules have a "kind" and an "extras" that would otherwise collide.
    EXPECT_EQ(question_ids(s), (std::vector<std::string>{"meaning", "timer.kind", "timer.alert",
                                                         "timer.extras", "clock.kind", "clock.extras"}));
    const auto& meaning = s.questions[0];
    EXPECT_EQ(meaning.text, "What do you mean?");
    ASSERT_EQ(meaning.options.size(), 2u);
    EXPECT_EQ(meaning.options[0].id, "timer");
    EXPECT_EQ(meaning.options[0].label, "Timer");
    EXPECT_EQ(meaning.options[0].adds, "Make it a timer.");
    EXPECT_EQ(meaning.options[1].id, "clock");
    // An `after` entry names a question and one of its options, so the timer questions wait for
    // "timer" to be picked as the meaning.
    EXPECT_EQ(s.questions[1].after, std::vector<std::string>{"meaning.timer"});
    // A dependency inside the timer rule gets the same prefix; without it the entry would point at
    // an id that does not exist in the combined list.
    EXPECT_EQ(s.questions[2].after,
              (std::vector<std::string>{"timer.kind.pomodoro", "timer.kind.countdown"}));
}

// Walks through what is left after filtering. In the first case "rocket" passes the bound but
// names no rule and "app" is excluded, which leaves "chart". In the second "chart" at 0.1 is too
// low, so nothing remains.
TEST(ClarifierCoachView, FallbacksOfTheCombinedQuestion) {
    struct Case {
        json probabilities;
        std::string rule;
    };
    const Case cases[] = {
        // Only one candidate names a rule: its own questions.
        {{{"chart", 0.4}, {"rocket", 0.3}, {"app", 0.9}}, "chart"},
        // No candidate at all: the app rule.
        {{{"app", 0.9}, {"none", 0.5}, {"chart", 0.1}}, "app"},
        {json::object(), "app"},
        // Equal scores by label; only the first four count.
        {{{"todo", 0.2}, {"notes", 0.2}, {"budget", 0.2}, {"chart", 0.2}, {"timer", 0.2}}, "clarify"},
    };
    for (const auto& c : cases) {
        // "x" names no rule, but at a confidence of 0.3 the label itself is not relied on and the
        // probabilities decide.
        auto view = clarifier_coach_view(read({{"generic", FakeClarifier::noul(0.8)},
                                               {"kind", FakeClarifier::choice("x", 0.3, c.probabilities)}}),
                                         "make it", "en");
        ASSERT_TRUE(std::holds_alternative<coach::Suggestion>(view)) << c.probabilities;
        EXPECT_EQ(std::get<coach::Suggestion>(view).rule, c.rule) << c.probabilities;
    }
    auto four =
        clarifier_coach_view(read({{"generic", FakeClarifier::noul(0.8)},
                                   {"kind", FakeClarifier::choice("x", 0.3, cases[3].probabilities)}}),
                             "make it", "en");
    std::vector<std::string> meanings;
    for (const auto& o : std::get<coach::Suggestion>(four).questions[0].options) meanings.push_back(o.id);
    EXPECT_EQ(meanings, (std::vector<std::string>{"budget", "chart", "notes", "timer"}));
}

// The scores come back under the section's own name, so "needs_shared_folders" is stored as
// "shared-folders". The "needs_stored_files" verdict has the wrong type and is skipped without
// spoiling the others.
TEST(ClarifierView, ToolScoresAndUnneededSections) {
    auto view = clarifier_view_from_answer(read({{"needs_shared_folders", FakeClarifier::noul(0.19)},
                                                 {"needs_email", FakeClarifier::noul(0.2)},
                                                 {"needs_stored_files", FakeClarifier::choice("yes", 1)}}),
                                           "r", "en");
    ASSERT_TRUE(view.tool_scores);
    EXPECT_EQ(*view.tool_scores, (std::map<std::string, double>{{"shared-folders", 0.19}, {"email", 0.2}}));
    // With no tool verdicts the map is absent, not empty, so a caller can tell "not answered" from
    // "answered".
    EXPECT_FALSE(clarifier_view_from_answer(read(json::object()), "r", "en").tool_scores);
}

// No value means that no fit question was answered; an empty list means that one was answered and
// nothing fits.
TEST(FittingOptions, SavedAppQuestions) {
    EXPECT_EQ(fitting_options(read(json::object()), 3), std::nullopt);
    EXPECT_EQ(fitting_options(read({{"fits_0", FakeClarifier::noul(0.2)}}), 3), std::vector<std::size_t>{});
    // With three options the indexes run from 0 to 2. Option 0 fits at 0.5, option 1 has a verdict
    // of the wrong type, option 2 fits at 0.9, and "fits_3" is ignored despite its 0.9 because it
    // lies past the count.
    EXPECT_EQ(fitting_options(read({{"fits_0", FakeClarifier::noul(0.5)},
                                    {"fits_1", FakeClarifier::choice("a", 1)},
                                    {"fits_2", FakeClarifier::noul(0.9)},
                                    {"fits_3", FakeClarifier::noul(0.9)}}),
                              3),
              (std::vector<std::size_t>{0, 2}));
}

// `fake` must be declared first: members are initialised in order and `client` is made from it. It
// is also destroyed last, after the client that points at it.
struct Clarifying {
    FakeClarifier fake;
    std::shared_ptr<ClarifierClient> client = fake.client();
    std::shared_ptr<RecordingDebugSink> debug = std::make_shared<RecordingDebugSink>();

    std::optional<ClarifierView> ask(const std::string& request, const std::string& lang,
                                     const std::string& purpose) {
        // Runs the coroutine to its end before returning, so the calls of one test follow one
        // another and do not overlap.
        return run_awaitable(clarify_request(testing::kPatientLimit, client, FakeClarifier::http(), debug,
                                             request, lang, purpose));
    }
};

// The memo goes by request text and language, not by purpose: the first call is for "coach" and
// the second for "route", yet one request reaches the service.
TEST(ClarifyRequest, TheSameRequestIsAskedOnce) {
    Clarifying c;
    c.fake.answer(FakeClarifier::answer_json({{"generic", FakeClarifier::noul(0.9)},
                                              {"kind", FakeClarifier::choice("timer", 0.9)},
                                              {"route", FakeClarifier::choice("app", 0.8)},
                                              {"needs_email", FakeClarifier::noul(0.1)}}));
    auto first = c.ask("a timer", "en", "coach");
    ASSERT_TRUE(first);
    auto second = c.ask("a timer", "en", "route");
    ASSERT_TRUE(second);
    EXPECT_EQ(c.fake.requests().size(), 1u);
    EXPECT_EQ(second->route, RequestKind::app);

    auto sent = events(c.debug, "clarifier");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["path"], "sys");
    EXPECT_EQ(sent[0]["for"], "coach");
    // A fresh answer is logged with the model that the answer names; the remembered event below
    // shows "clarifier-small" instead.
    EXPECT_EQ(sent[0]["model"], "clarifier-small-v2");
    EXPECT_EQ(sent[0]["rule"], "timer");
    EXPECT_EQ(sent[0]["route"], "app");
    // "needs_email" scored 0.1, low enough for the section to be listed as unneeded.
    EXPECT_EQ(sent[0]["unneeded"], json::array({"email"}));
    EXPECT_EQ(sent[0]["url"], c.fake.endpoint() + "/v1/systemone");
    EXPECT_EQ(sent[0]["sent"], c.fake.bodies()[0]);
    EXPECT_TRUE(sent[0]["ms"].is_number_integer());
    EXPECT_EQ(sent[0]["answer"]["answers"]["kind"]["choice"], "timer");
    // The whole object is compared, so the remembered event must not carry "url", "sent", "ms" or
    // "answer": nothing was sent.
    EXPECT_EQ(sent[1], (json{{"request", "a timer"},
                             {"lang", "en"},
                             {"for", "route"},
                             {"path", "remembered"},
                             {"model", "clarifier-small"},
                             {"route", "app"},
                             {"rule", "timer"}}));

    // Another language or text is asked anew; a failure keeps the memo.
    c.ask("a timer", "de", "route");
    EXPECT_EQ(c.fake.requests().size(), 2u);
    // The memo now holds "a timer" in German. From here the service answers 500, so a later
    // success can come from the memo alone.
    c.fake.status(500, "down");
    EXPECT_FALSE(c.ask("a clock", "de", "route"));
    EXPECT_TRUE(c.ask("a timer", "de", "route"));
    // The third request is the failed "a clock"; the last "a timer" added none.
    EXPECT_EQ(c.fake.requests().size(), 3u);
}

// With the breaker switched off by hand nothing may reach the service, but one event must still
// say why the fallback was taken.
TEST(ClarifyRequest, TheOpenBreakerEvent) {
    Clarifying c;
    c.client->breaker.lock()->switched_off = true;
    EXPECT_FALSE(c.ask("a timer", "en", "tools"));
    EXPECT_TRUE(c.fake.requests().empty());
    auto sent = events(c.debug, "clarifier");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (json{{"request", "a timer"},
                             {"lang", "en"},
                             {"for", "tools"},
                             {"url", c.fake.endpoint() + "/v1/systemone"},
                             {"model", "clarifier-small"},
                             {"path", "fallback"},
                             {"why", "not asked: the breaker is open after failures"}}));
}

// The reply is valid JSON with status 200, so the exchange itself succeeds and the failure appears
// while the verdict is read. It must still reach the breaker, where one failure is two short of a
// pause.
TEST(ClarifyRequest, AnUnreadableAnswerIsAFailureOfTheBreaker) {
    Clarifying c;
    c.fake.answer(json{{"answers", {{"generic", {{"type", "noul"}}}}}});
    EXPECT_FALSE(c.ask("a timer", "en", "route"));
    auto sent = events(c.debug, "clarifier");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["path"], "fallback");
    EXPECT_EQ(sent[0]["why"], "failed: unreadable answer: answers.generic: missing field `noul`");
    // The event keeps the answer that could not be read, so the reason can be checked against it.
    EXPECT_TRUE(sent[0].contains("answer"));
    EXPECT_EQ(c.client->breaker.get().failures_in_a_row, 1u);
}

// Four different requests, so the memo does not step in, and one event for each. They cover a
// clarifier suggestion, an answer without a kind, an answer that wants no questions, and no
// answer.
TEST(ClarifierCoach, SourcesAndReasons) {
    Clarifying c;
    auto coach_events = [&] { return events(c.debug, "coach"); };
    auto ask = [&](const std::string& request) {
        return run_awaitable(
            clarifier_coach(testing::kPatientLimit, c.client, FakeClarifier::http(), c.debug, request, "en"));
    };
    c.fake.answer(FakeClarifier::answer_json(
        {{"generic", FakeClarifier::noul(0.9)}, {"kind", FakeClarifier::choice("chart", 0.9)}}));
    auto view = ask("show my numbers");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->rule, "chart");
    // This answer has a route but neither "generic" nor "kind", so the coach's own rules must find
    // the timer in the text.
    c.fake.answer(FakeClarifier::answer_json({{"route", FakeClarifier::choice("app", 0.9)}}));
    EXPECT_EQ(ask("a timer")->rule, "timer");
    c.fake.answer(FakeClarifier::answer_json(
        {{"generic", FakeClarifier::noul(0.1)}, {"kind", FakeClarifier::choice("chart", 0.9)}}));
    // "generic" at 0.1 means that the request is already specific, so there is no suggestion even
    // though the chart verdict is sure.
    EXPECT_FALSE(ask("a chart of my weekly runs by distance"));
    c.fake.status(503, "busy");
    // After the 503 there is no view at all, and the coach's own rules still match "a stopwatch"
    // to the timer.
    EXPECT_EQ(ask("a stopwatch")->rule, "timer");

    auto sent = coach_events();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], (json{{"request", "show my numbers"},
                             {"from", "sys"},
                             {"why", "the prompt clarifier's view"},
                             {"rule", "chart"},
                             {"questions", 2}}));
    EXPECT_EQ(sent[1]["from"], "coach");
    EXPECT_EQ(sent[1]["why"], "the prompt clarifier's answer did not say which kind of app");
    // Having no suggestion is recorded too, with a null rule and a count of 0.
    EXPECT_EQ(sent[2]["rule"], nullptr);
    EXPECT_EQ(sent[2]["questions"], 0);
    EXPECT_EQ(sent[3]["why"], "the prompt clarifier did not answer (see its clarifier event)");
}

}  // namespace
}  // namespace brelin
