/*
 * Checks the coach's path from a short request to a finished prompt: how long it waits for the
 * prompt clarifier, who ends up answering a match, and how picked choices become sentences. Most
 * compose cases take their suggestion from the embedded English rules, while one builds its own by
 * hand. The match cases mostly go through one shared fixture that runs coach_match against a fake
 * clarifier and then reads the recorded "coach" events. A fake answer has to be set or held before
 * the match that is meant to ask for it.
 */
#include "core/coach/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clarifier/clarify.hpp"
#include "core/clarifier/tests/fake_clarifier.hpp"
#include "core/llm/tests/model_test_support.hpp"
#include "core/privacy/privacy.hpp"

namespace brelin::coach {
namespace {

using llm::testing::RecordingDebugSink;
using llm::testing::run_awaitable;
using nlohmann::json;
using std::chrono::milliseconds;
using testing::FakeClarifier;

// No value gives 600 ms and a given value is capped at 1500, so 1501 and 5000 both come out as
// 1500. Zero is kept as zero and not treated as a missing value.
TEST(CoachWait, DefaultAndCap) {
    EXPECT_EQ(coach_wait(std::nullopt), milliseconds(600));
    EXPECT_EQ(coach_wait(200), milliseconds(200));
    EXPECT_EQ(coach_wait(1500), milliseconds(1500));
    EXPECT_EQ(coach_wait(1501), milliseconds(1500));
    EXPECT_EQ(coach_wait(5000), milliseconds(1500));
    EXPECT_EQ(coach_wait(0), milliseconds(0));
}

// Depends on the embedded English patterns recognising "a timer" as the timer rule.
Suggestion timer_suggestion() {
    auto s = coach_suggest("a timer", "en");
    EXPECT_TRUE(s);
    return *s;
}

// Finds the sentence a choice adds by question id and choice id. An unknown pair gives "?", so an
// id renamed in the rule file shows up as an odd expected text in the failing case.
std::string adds(const Suggestion& s, const std::string& question, const std::string& choice) {
    for (const auto& q : s.questions) {
        if (q.id != question) continue;
        for (const auto& c : q.options) {
            if (c.id == choice) return c.adds;
        }
    }
    return "?";
}

// The expected sentences are read from the suggestion itself, so rewording the language file does
// not break these cases; renaming an id does.
TEST(CoachCompose, PicksBecomeSentences) {
    const Suggestion timer = timer_suggestion();
    const std::string pomodoro = adds(timer, "kind", "pomodoro");
    const std::string big = adds(timer, "extras", "big");
    const std::string stopwatch = adds(timer, "kind", "stopwatch");
    const std::string sound = adds(timer, "alert", "sound");
    struct Case {
        std::string request;
        std::vector<Pick> picked;
        std::string composed;
    };
    // A request ending in a letter or digit of whatever script gets a full stop before the first
    // sentence, while "?" is left as the ending. With no pick that counts, the trimmed request
    // comes back without a full stop, and a blank request leaves only the sentences. Picks of a
    // multiple-choice question follow the order of its options: log then big is sent, big then log
    // is written.
    const Case cases[] = {
        {"a timer", {{"kind", "pomodoro"}, {"extras", "big"}}, "a timer. " + pomodoro + " " + big},
        // Picks count in the suggestion's order, not the order sent.
        {"a timer", {{"extras", "big"}, {"kind", "pomodoro"}}, "a timer. " + pomodoro + " " + big},
        {"a timer?", {{"kind", "pomodoro"}}, "a timer? " + pomodoro},
        {"un minuteur à café", {{"kind", "pomodoro"}}, "un minuteur à café. " + pomodoro},
        {"timer 3", {{"kind", "pomodoro"}}, "timer 3. " + pomodoro},
        {"タイマー", {{"kind", "pomodoro"}}, "タイマー. " + pomodoro},
        // alert only follows a pomodoro or countdown pick.
        {"a timer", {{"kind", "stopwatch"}, {"alert", "sound"}}, "a timer. " + stopwatch},
        {"a timer",
         {{"kind", "countdown"}, {"alert", "sound"}},
         "a timer. " + adds(timer, "kind", "countdown") + " " + sound},
        // A single-choice question takes the first valid pick.
        {"a timer", {{"kind", "pomodoro"}, {"kind", "countdown"}}, "a timer. " + pomodoro},
        {"a timer",
         {{"kind", "sundial"}, {"kind", "countdown"}},
         "a timer. " + adds(timer, "kind", "countdown")},
        {"a timer",
         {{"extras", "log"}, {"extras", "big"}},
         "a timer. " + big + " " + adds(timer, "extras", "log")},
        {"a timer", {{"nosuch", "big"}}, "a timer"},
        {"  a timer \n", {}, "a timer"},
        {"   ", {{"kind", "pomodoro"}}, pomodoro},
    };
    for (const auto& c : cases) EXPECT_EQ(coach_compose(c.request, timer, c.picked), c.composed) << c.request;
}

// The question ids here contain a dot themselves, so the entry "timer.kind.pomodoro" has to be
// understood as option pomodoro of question "timer.kind".
TEST(CoachCompose, AfterEntriesOfTheCombinedQuestion) {
    Suggestion s{
        "clarify",
        {{"meaning", "What do you mean?", false, {}, {{"timer", "Timer", "Make it a timer.", false}}},
         {"timer.kind", "Which?", false, {"meaning.timer"}, {{"pomodoro", "P", "Pomodoro.", false}}},
         {"timer.alert", "Alert?", false, {"timer.kind.pomodoro"}, {{"sound", "S", "Sound.", false}}}}};
    // Without the pick meaning.timer the question timer.kind is not open, so its pick is dropped.
    // A dropped pick opens nothing either, which takes timer.alert down with it and leaves the
    // bare request.
    EXPECT_EQ(coach_compose("x", s, std::vector<Pick>{{"timer.kind", "pomodoro"}, {"timer.alert", "sound"}}),
              "x");
    EXPECT_EQ(coach_compose("x", s,
                            std::vector<Pick>{
                                {"meaning", "timer"}, {"timer.kind", "pomodoro"}, {"timer.alert", "sound"}}),
              "x. Make it a timer. Pomodoro. Sound.");
}

// A privacy service that applies everywhere and fails or rewrites.
struct FakePrivacy : PrivacyService {
    // Set to true to make scrub_text return an error instead of a text.
    bool fails = false;
    bool model_privacy_applies(std::string_view) override { return true; }
    // Replaces only the first "Alice"; the 5 is the length of that name.
    std::expected<std::string, std::string> scrub_text(std::string_view text) override {
        if (fails) return std::unexpected("Privacy is on, but its placeholders can't be opened (locked)");
        std::string out(text);
        if (auto at = out.find("Alice"); at != std::string::npos) out.replace(at, 5, "[PERSON_1]");
        return out;
    }
};

// The sink and the privacy service are shared pointers, so a test can read or change them after
// they were handed to a match. Privacy stays null unless a test sets it.
struct Matching {
    FakeClarifier fake;
    std::shared_ptr<RecordingDebugSink> debug = std::make_shared<RecordingDebugSink>();
    std::shared_ptr<PrivacyService> privacy;

    // Builds a new setup for each call, because coach_match takes it by move. `on` is the settings
    // switch; without a clarifier the client is null, which is a separate case with its own reason
    // in the event.
    std::optional<Suggestion> match(const std::string& request, bool on, bool with_clarifier,
                                    milliseconds wait = testing::kPatientLimit) {
        CoachMatchSetup setup{on, with_clarifier ? fake.client() : nullptr, FakeClarifier::http(), privacy,
                              debug};
        return run_awaitable(coach_match(request, "en", wait, std::move(setup)));
    }
    // Events come back in the order they were recorded, so back() is the one from the latest
    // match.
    std::vector<json> coach_events() const {
        std::vector<json> out;
        for (const auto& r : debug->of_kind("event:coach")) out.push_back(json::parse(r.a));
        return out;
    }
};

// The first match has a client but the switch is off; the second is switched on but has no client.
// Neither may reach the fake, and each event has to give its own reason.
TEST(CoachMatch, WithoutTheClarifierTheLocalMatchAnswers) {
    Matching m;
    EXPECT_EQ(m.match("a timer", false, true)->rule, "timer");
    EXPECT_EQ(m.match("a timer", true, false)->rule, "timer");
    EXPECT_TRUE(m.fake.requests().empty());
    auto events = m.coach_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["why"], "the prompt clarifier is off in settings");
    EXPECT_EQ(events[1]["why"], "no prompt clarifier");
    EXPECT_EQ(events[1]["from"], "coach");
}

// The local rules would answer timer for this request, so an empty result shows that the
// clarifier's view stands and is not overruled. The event names "sys" as the one who answered even
// though there is no suggestion.
TEST(CoachMatch, TheClarifiersViewAndItsNull) {
    Matching m;
    m.fake.answer(FakeClarifier::answer_json(
        {{"generic", FakeClarifier::noul(0.2)}, {"kind", FakeClarifier::choice("timer", 0.9)}}));
    // A clarifier that says no questions gives null, not the local match.
    EXPECT_FALSE(m.match("a timer", true, true));
    EXPECT_EQ(m.fake.requests().size(), 1u);
    EXPECT_EQ(m.coach_events().back()["from"], "sys");
}

// Both calls get the same client, and the coach's request differs from the turn's only in the
// spaces and line break around it. The single request and the path "remembered" show that the
// turn's route came out of the answer fetched for the coach.
TEST(CoachMatch, TheTurnFindsTheCoachsViewRemembered) {
    Matching m;
    m.fake.answer(FakeClarifier::answer_json({{"generic", FakeClarifier::noul(0.9)},
                                              {"kind", FakeClarifier::choice("timer", 0.9)},
                                              {"route", FakeClarifier::choice("app", 0.9)}}));
    auto client = m.fake.client();
    CoachMatchSetup setup{true, client, FakeClarifier::http(), nullptr, m.debug};
    EXPECT_EQ(
        run_awaitable(coach_match("  a timer \n", "en", testing::kPatientLimit, std::move(setup)))->rule,
        "timer");
    auto turn = run_awaitable(clarify_request(testing::kPatientLimit, client, FakeClarifier::http(), m.debug,
                                              "a timer", "en", "route"));
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->route, RequestKind::app);
    EXPECT_EQ(m.fake.requests().size(), 1u);
    EXPECT_EQ(json::parse(m.debug->of_kind("event:clarifier").back().a)["path"], "remembered");
}

// The lower bound shows the match used its full wait of 1500 ms; the upper one leaves room for a
// slow machine while still proving that it did not hang on the held answer.
TEST(CoachMatch, ASlowClarifierLeavesTheLocalMatchInTime) {
    Matching m;
    auto gate = m.fake.hold(FakeClarifier::answer_json({}));
    const auto started = std::chrono::steady_clock::now();
    auto s = m.match("a pomodoro timer", true, true, coach_wait(1500));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(s);
    EXPECT_EQ(s->rule, "timer");
    // The clarifier's answer is held until the test ends: the local match came when the wait ran out.
    EXPECT_GE(took, milliseconds(1500));
    EXPECT_LT(took, milliseconds(5000));
    EXPECT_EQ(m.coach_events().back()["why"],
              "the prompt clarifier did not answer (see its clarifier event)");
    // Has to stay after the checks: an answer released earlier could end the match before its wait
    // ran out.
    gate->open();
}

// Scrubbed text goes both to the clarifier and into the event. When scrubbing fails, the local
// match still answers, but nothing is sent and no event is written.
TEST(CoachMatch, PrivacyScrubsOrKeepsTheTextHome) {
    Matching m;
    auto privacy = std::make_shared<FakePrivacy>();
    m.privacy = privacy;
    m.fake.answer(FakeClarifier::answer_json(
        {{"generic", FakeClarifier::noul(0.9)}, {"kind", FakeClarifier::choice("timer", 0.9)}}));
    EXPECT_EQ(m.match("a timer for Alice", true, true)->rule, "timer");
    ASSERT_EQ(m.fake.bodies().size(), 1u);
    EXPECT_EQ(m.fake.bodies()[0]["state"]["request"], "a timer for [PERSON_1]");
    EXPECT_EQ(m.coach_events().back()["request"], "a timer for [PERSON_1]");

    // The fixture holds the same object, so the next match sees the change.
    privacy->fails = true;
    const auto events_before = m.coach_events().size();
    // Uses a different request from the one above, so a remembered answer cannot be the reason why
    // the number of requests stays at one.
    EXPECT_EQ(m.match("a stopwatch for Alice", true, true)->rule, "timer");
    EXPECT_EQ(m.fake.requests().size(), 1u);
    EXPECT_EQ(m.coach_events().size(), events_before);
}

}  // namespace
}  // namespace brelin::coach
