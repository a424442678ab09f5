/*
 * Pins the score of a name against one app and the choice among several, using small made-up apps
 * and no shared state.
 */
#include "core/agent/like_apps.hpp"

#include <gtest/gtest.h>

namespace brelin::agent {
namespace {

AppSummary app(std::int64_t id, std::string title, std::string request = {}) {
    AppSummary summary;
    summary.id = id;
    summary.title = std::move(title);
    summary.prompt = std::move(request);
    return summary;
}

TEST(LikeAppScore, ScoresByTitleThenWordsThenRequest) {
    struct Case {
        std::string name, title, request;
        int score;
    } cases[] = {
        {"Todo List", " todo list ", "", 4},
        {"todo", "Todo List", "", 3},
        {"list todo", "My Todo Lists", "", 2},
        {"caf", "Le CAFÉ du coin", "", 2},
        {"budget", "Money", "a budget planner → with charts", 1},
        {"charts", "Money", "a budget planner → with charts", 0},
        {"", "Anything", "anything", 0},
        {"!!!", "Ideas !!!", "x !!!", 0},
        {"!!!", "!!!", "", 4},
    };
    for (const Case& c : cases) EXPECT_EQ(like_app_score(c.name, c.title, c.request), c.score) << c.name;
}

// "notes" equals the name and scores 4, which shuts out "Notes Pro" with 3. The six timers all
// score 3, so the first five in library order stay.
TEST(LikeAppMatches, TheBestScoreWinsAndAtMostFiveAreOffered) {
    std::vector<AppSummary> apps = {app(1, "Notes Pro"), app(2, "notes"), app(3, "Other")};
    EXPECT_EQ(like_app_matches("Notes", apps), (std::vector<std::size_t>{1}));
    std::vector<AppSummary> six;
    for (int i = 0; i < 6; ++i) six.push_back(app(i, "Timer " + std::to_string(i)));
    EXPECT_EQ(like_app_matches("timer", six), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(like_app_matches("weather", apps).empty());
}

}  // namespace
}  // namespace brelin::agent
