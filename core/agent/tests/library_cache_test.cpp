/*
 * Checks how ranked library candidates turn into a step, and how the judge is asked and its
 * answers are read. The step test calls pure functions with made-up scores. The judge tests run
 * ask_library_judge against a FakeClarifier, whose answer or status is set before the call and
 * whose recorded bodies can be read after it.
 */
#include "core/agent/library_cache.hpp"

#include <gtest/gtest.h>

#include "core/clarifier/tests/fake_clarifier.hpp"
#include "core/llm/tests/model_test_support.hpp"

namespace brelin::agent {
namespace {

using Kind = CacheStep::Kind;

// Keeps the scores in the order given, so a caller must list them best first. The ids count from
// 1, while the picked indices in the cases count from 0.
std::vector<Ranked> ranked(std::initializer_list<float> scores) {
    std::vector<Ranked> list;
    std::int64_t id = 1;
    for (float score : scores) {
        Ranked app;
        app.id = id++;
        app.title = "App " + std::to_string(app.id);
        app.score = score;
        list.push_back(app);
    }
    return list;
}

// 0.85 beside a weak 0.3 reopens, while 0.79 alone goes to the judge and falls back to a choice.
// Even 0.9 does not reopen when a 0.6 stands beside it. A list of weak scores goes to the judge
// with the model as fallback, and the lists of seven are cut to their first six indices.
TEST(LibraryCacheStep, TheRankedCandidatesDecide) {
    struct Case {
        std::string name;
        std::vector<Ranked> candidates;
        Kind kind;
        std::vector<std::size_t> picked;
        Kind fallback;
    } cases[] = {
        {"one at 0.85 reopens", ranked({0.85f, 0.3f}), Kind::Reopen, {0}, Kind::Model},
        {"one at 0.79 asks the judge, else a choice", ranked({0.79f}), Kind::Judge, {0}, Kind::Choose},
        {"0.6 and 0.9 are a choice", ranked({0.9f, 0.6f}), Kind::Choose, {0, 1}, Kind::Model},
        {"all below 0.5: the first six judged",
         ranked({0.4f, 0.4f, 0.3f, 0.3f, 0.3f, 0.2f, 0.2f}),
         Kind::Judge,
         {0, 1, 2, 3, 4, 5},
         Kind::Model},
        {"seven strong: six offered",
         ranked({0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f}),
         Kind::Choose,
         {0, 1, 2, 3, 4, 5},
         Kind::Model},
        {"nothing: the model", {}, Kind::Model, {}, Kind::Model},
    };
    for (const Case& c : cases) {
        CacheStep step = library_cache_step(c.candidates);
        EXPECT_EQ(step.kind, c.kind) << c.name;
        EXPECT_EQ(step.candidates, c.picked) << c.name;
        EXPECT_EQ(step.fallback, c.fallback) << c.name;
    }
    // Fitting indices point into `judged`, not into the ranked list: fitting 1 means judged[1],
    // which is ranked index 4.
    const std::vector<std::size_t> judged = {2, 4, 5};
    EXPECT_EQ(after_judge(judged, std::vector<std::size_t>{1}).candidates, (std::vector<std::size_t>{4}));
    EXPECT_EQ(after_judge(judged, std::vector<std::size_t>{0, 2}).kind, Kind::Choose);
    EXPECT_EQ(after_judge(judged, std::vector<std::size_t>{}).kind, Kind::Model);
}

// The two answers sit on either side of the border: 0.5 fits and 0.49 does not, so just index 0
// comes back.
TEST(LibraryJudge, AsksOneQuestionPerCandidateAndReadsTheNumbers) {
    testing::FakeClarifier fake;
    fake.answer(testing::FakeClarifier::answer_json(
        {{"fits_0", testing::FakeClarifier::noul(0.5)}, {"fits_1", testing::FakeClarifier::noul(0.49)}}));
    // Fifty characters more than the 400 that the question keeps, so that the cut and its ellipsis
    // show at the end of fits_1.
    const std::string long_request(450, 'w');
    auto debug = std::make_shared<llm::testing::RecordingDebugSink>();
    auto fits = llm::testing::run_awaitable(
        ask_library_judge(testing::kPatientLimit, testing::FakeClarifier::http(), debug, fake.client(),
                          "  a timer  ", "en", {{"Timer", "a \"kitchen\" timer"}, {"Clock", long_request}}));
    ASSERT_TRUE(fits);
    EXPECT_EQ(*fits, std::vector<std::size_t>{0});
    // Its one "clarifier" event says who asked and which apps fit.
    const auto events = debug->of_kind("event:clarifier");
    ASSERT_EQ(events.size(), 1u);
    const nlohmann::json event = nlohmann::json::parse(events[0].a);
    EXPECT_EQ(event["for"], "library");
    EXPECT_EQ(event["fits"], nlohmann::json::array({0}));
    auto body = fake.bodies().at(0);
    EXPECT_EQ(body["model"], "clarifier-small");
    // The request was passed with spaces around it; the body carries it trimmed.
    EXPECT_EQ(body["state"]["request"], "a timer");
    EXPECT_EQ(body["questions"]["fits_0"]["type"], "noul");
    EXPECT_EQ(body["questions"]["fits_0"]["instructions"],
              "Does this saved app already do what the request asks? Different wording is fine; a different "
              "purpose or a missing feature the request requires is not. \"Timer\", built for: a \"kitchen\" "
              "timer");
    EXPECT_TRUE(body["questions"]["fits_1"]["instructions"].get<std::string>().ends_with(
        std::string(400, 'w') + "…"));
}

// No usable answer is an empty optional, which a caller can tell from an empty list, where the
// judge answered and no app fits. A choice in place of a number and a status of 500 both lead
// there. The debug sink may be null.
TEST(LibraryJudge, AnAnswerThatIsNotANumberIsNoAnswer) {
    testing::FakeClarifier fake;
    fake.answer(
        testing::FakeClarifier::answer_json({{"fits_0", testing::FakeClarifier::choice("yes", 0.9)}}));
    auto fits = llm::testing::run_awaitable(
        ask_library_judge(testing::kPatientLimit, testing::FakeClarifier::http(), nullptr, fake.client(),
                          "timer", "en", {{"Timer", "a timer"}}));
    EXPECT_FALSE(fits);
    fake.status(500, R"({"detail":"down"})");
    fits = llm::testing::run_awaitable(
        ask_library_judge(testing::kPatientLimit, testing::FakeClarifier::http(), nullptr, fake.client(),
                          "timer", "en", {{"Timer", "a timer"}}));
    EXPECT_FALSE(fits);
}

}  // namespace
}  // namespace brelin::agent
