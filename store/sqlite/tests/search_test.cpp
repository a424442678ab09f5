#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/fuzzy.hpp"
#include "store/ranking.hpp"
#include "store/sqlite/tests/fixture.hpp"
#include "store/turn_record.hpp"

namespace brelin {
namespace {

using testing::StoreTest;

class Search : public StoreTest {
  protected:
    std::int64_t app(const std::string& prompt, const std::string& title, std::int64_t last_used) {
        auto id = store_->insert_app(prompt, title, "<p>" + title, "anthropic", "m", "");
        EXPECT_TRUE(id) << id.error().text();
        EXPECT_TRUE(conn()->execute("UPDATE apps SET last_used_at = ?2 WHERE id = ?1", {*id, last_used}));
        return *id;
    }
    std::vector<std::int64_t> ids(const std::vector<Ranked>& ranked) {
        std::vector<std::int64_t> out;
        for (const auto& r : ranked) out.push_back(r.id);
        return out;
    }
    std::int64_t prompt(const std::string& text, std::optional<std::int64_t> root = std::nullopt) {
        auto id = *store_->log_prompt(text);
        if (root) {
            EXPECT_TRUE(conn()->execute("UPDATE prompts SET root_id = ?2 WHERE id = ?1", {id, *root}));
        }
        return id;
    }
    void turn(std::int64_t prompt_id, std::int64_t ms, std::int64_t tokens, const std::string& model) {
        TurnRecord t;
        t.prompt_id = prompt_id;
        t.outcome = "ok";
        t.duration_ms = ms;
        t.usage.input = tokens;
        t.model = model;
        ASSERT_TRUE(store_->insert_turn(t));
    }
};
BRELIN_STORE_TEST_SUITE(Search);

TEST_P(Search, RankPutsTheMatchingAppFirst) {
    auto weather = app("make a weather dashboard \u2192 add a radar", "Skies", 10);
    auto timer = app("make a pomodoro timer", "Focus", 30);
    app("a chess board", "Chess", 20);
    auto ranked = store_->rank("weather dashbord please", 0.2f, 12);
    ASSERT_TRUE(ranked) << ranked.error().text();
    ASSERT_FALSE(ranked->empty());
    EXPECT_EQ(ranked->front().id, weather);
    EXPECT_EQ(ranked->front().score, 1.0f);  // the first request matches word for word
    EXPECT_EQ(ranked->front().title, "Skies");
    EXPECT_EQ(ranked->front().prompt, "make a weather dashboard \u2192 add a radar");
    EXPECT_FALSE(ranked->front().downloaded);
    for (const auto& r : *ranked) EXPECT_NE(r.id, timer);
}

TEST_P(Search, RankScoresTitleFirstRequestAndWholeChain) {
    auto by_title = app("something else", "Pomodoro Timer", 1);
    auto by_chain = app("a clock \u2192 turn it into a pomodoro timer", "Clock", 2);
    auto ranked = *store_->rank("pomodoro timer", 0.0f, 12);
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[0].id, by_title);
    EXPECT_EQ(ranked[0].score, 1.0f);
    EXPECT_EQ(ranked[1].id, by_chain);
    EXPECT_EQ(ranked[1].score,
              fuzzy_similarity("pomodoro timer", "a clock \u2192 turn it into a pomodoro timer"));
}

TEST_P(Search, RankWithThresholdZeroKeepsEveryAppMostRecentlyUsedFirstAmongEquals) {
    auto a = app("alpha", "alpha", 100);
    auto b = app("bravo", "bravo", 300);
    auto c = app("charlie", "charlie", 200);
    auto d = app("delta timer", "delta timer", 50);
    auto ranked = *store_->rank("timer", 0.0f, 12);
    EXPECT_EQ(ids(ranked), (std::vector<std::int64_t>{d, b, c, a}));
    EXPECT_EQ(ids(*store_->rank("timer", 0.0f, 2)), (std::vector<std::int64_t>{d, b}));
    for (const auto& r : ranked) EXPECT_FALSE(r.downloaded);
}

TEST_P(Search, RankGivesNothingForEmptyLibrariesNoTokensLimitZeroAndOthersApps) {
    EXPECT_TRUE(store_->rank("timer", 0.0f, 12)->empty());
    auto timer = app("make a timer", "Timer", 1);
    EXPECT_TRUE(store_->rank("make me a thing", 0.2f, 12)->empty());
    EXPECT_TRUE(store_->rank("", 0.2f, 12)->empty());
    EXPECT_TRUE(store_->rank("timer", 0.2f, 0)->empty());
    EXPECT_TRUE(store_->for_owner("someone")->rank("timer", 0.0f, 12)->empty());
    ASSERT_TRUE(store_->delete_current(timer));
    EXPECT_TRUE(store_->rank("timer", 0.0f, 12)->empty());
}

TEST_P(Search, RankSkipsUnreadableRows) {
    app("make a timer", "Timer", 1);
    auto bad = app("make a timer clock", "Timer clock", 2);
    ASSERT_TRUE(conn()->execute("UPDATE apps SET use_count = 'many' WHERE id = ?1", {bad}));
    auto ranked = store_->rank("timer", 0.2f, 12);
    ASSERT_TRUE(ranked) << ranked.error().text();
    EXPECT_EQ(ranked->size(), 1u);
}

// Chains read for one ranking are kept for the next: a chain changed or an app removed since, even by a
// statement of its own, or the library replaced underneath, is read again.
TEST_P(Search, RankReadsAgainWhatChangedSinceTheLastRanking) {
    auto clock = app("make a clock", "Clock", 10);
    app("a chess board", "Chess", 20);
    auto first = store_->rank("weather radar", 0.5f, 12);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->empty());

    ASSERT_TRUE(conn()->execute(
        "UPDATE apps SET prompt = 'make a clock \u2192 a weather radar' WHERE id = ?1", {clock}));
    auto changed = store_->rank("weather radar", 0.5f, 12);
    ASSERT_TRUE(changed) << changed.error().text();
    ASSERT_EQ(ids(*changed), std::vector<std::int64_t>{clock});
    EXPECT_EQ(changed->front().prompt, "make a clock \u2192 a weather radar");

    // The highest id, deleted and given again: the new app's chain is read, not the old one's.
    ASSERT_TRUE(conn()->execute("DELETE FROM apps WHERE id = (SELECT max(id) FROM apps)"));
    auto again = app("a weather radar", "Radar", 30);
    auto reused = store_->rank("weather radar", 0.5f, 12);
    ASSERT_TRUE(reused) << reused.error().text();
    EXPECT_EQ(ids(*reused), (std::vector<std::int64_t>{again, clock}));

    // Another library in place of this one: same ids, other chains.
    const std::string other_path = dir_.file("other.sqlite");
    {
        auto other = open_sqlite_store(other_path, testing::test_folders());
        ASSERT_TRUE(other) << other.error().text();
        for (const char* chain : {"a piano", "a drum machine", "a synth"}) {
            ASSERT_TRUE((*other)->insert_app(chain, chain, "<p>x", "anthropic", "m", ""));
        }
    }
    ASSERT_TRUE(store_->replace(other_path));
    auto replaced = store_->rank("weather radar", 0.5f, 12);
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_TRUE(replaced->empty());
    ASSERT_TRUE(conn()->execute("UPDATE apps SET prompt = 'a weather radar' WHERE title = 'a synth'"));
    auto after = store_->rank("weather radar", 0.5f, 12);
    ASSERT_TRUE(after) << after.error().text();
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(after->front().title, "a synth");
}

// No trigger of the store's connection sees a write of another connection (another process, the command
// line): the kept chains and titles are read again after one.
TEST_P(Search, RankReadsAgainWhatAnotherConnectionChanged) {
    if (!GetParam()) GTEST_SKIP() << "a library in memory has no second connection";
    auto clock = app("make a clock", "Clock", 10);
    auto chess = app("a chess board", "Chess", 20);
    auto first = store_->rank("weather radar", 0.5f, 12);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->empty());

    {
        auto other = Db::open(path_);
        ASSERT_TRUE(other) << other.error().text();
        ASSERT_TRUE((*other)->execute(
            "UPDATE apps SET prompt = 'make a clock \u2192 a weather radar' WHERE id = ?1", {clock}));
        ASSERT_TRUE((*other)->execute("UPDATE apps SET title = 'Weather Radar' WHERE id = ?1", {chess}));
    }
    auto changed = store_->rank("weather radar", 0.5f, 12);
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(ids(*changed), (std::vector<std::int64_t>{chess, clock}));
    ASSERT_EQ(changed->size(), 2u);
    EXPECT_EQ((*changed)[0].title, "Weather Radar");
    EXPECT_EQ((*changed)[1].prompt, "make a clock \u2192 a weather radar");
}

// A request of more words than the kept chains can be scored against is scored against the rows' chains.
// Warming up reads the chains a first ranking would read: the ranking after it reads the index and the
// chains of the apps it gives, and ranks exactly as without the warm-up.
TEST_P(Search, WarmingUpLeavesTheFirstRankingLittleToRead) {
    std::string long_chain = "make a garden planner";
    for (int i = 0; i < 60; ++i) long_chain += " \u2192 make the beds " + std::to_string(i) + " rounder";
    for (int i = 0; i < 300; ++i)
        app(long_chain + " " + std::to_string(i), "Planner " + std::to_string(i), i);
    const auto wanted = app("make a pomodoro timer", "Pomodoro", 1000);
    sqlite3* raw = conn()->raw();
    auto pages_read = [raw] {
        int hit = 0, miss = 0, high = 0;
        sqlite3_db_status(raw, SQLITE_DBSTATUS_CACHE_HIT, &hit, &high, 0);
        sqlite3_db_status(raw, SQLITE_DBSTATUS_CACHE_MISS, &miss, &high, 0);
        return hit + miss;
    };
    int before = pages_read();
    store_->warm_up_ranking();
    EXPECT_GT(pages_read() - before, 300);
    before = pages_read();
    auto ranked = store_->rank("a pomodoro timer", 0.5f, 3);
    ASSERT_TRUE(ranked) << ranked.error().text();
    EXPECT_LT(pages_read() - before, 60);
    EXPECT_EQ(ids(*ranked), std::vector<std::int64_t>{wanted});
}

TEST_P(Search, RankOfAVeryLongRequestReadsTheChains) {
    auto weather = app("make a weather dashboard \u2192 add a radar", "Skies", 10);
    app("a chess board", "Chess", 20);
    std::string request = "weather dashboard radar";
    for (int i = 0; i < 80; ++i) request += " word" + std::to_string(i);
    auto ranked = store_->rank(request, 0.02f, 12);
    ASSERT_TRUE(ranked) << ranked.error().text();
    ASSERT_FALSE(ranked->empty());
    EXPECT_EQ(ranked->front().id, weather);
    EXPECT_EQ(ranked->front().score,
              fuzzy_similarity(request, "make a weather dashboard \u2192 add a radar"));
    EXPECT_EQ(ranked->front().prompt, "make a weather dashboard \u2192 add a radar");
}

TEST(FirstAppReaching, GivesTheFirstAppAtTheThresholdWithItsScore) {
    std::vector<AppSummary> apps(3);
    apps[0].title = "Chess";
    apps[0].prompt = "a chess board";
    apps[1].title = "Clock";
    apps[1].prompt = "a clock \u2192 pomodoro timer";
    apps[2].title = "Pomodoro timer";
    apps[2].prompt = "pomodoro";
    auto found = first_app_reaching(apps, 0.5f, "pomodoro timer");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, 1u);
    EXPECT_EQ(found->second, fuzzy_similarity("pomodoro timer", apps[1].prompt));
    found = first_app_reaching(apps, 1.0f, "pomodoro timer");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, 2u);
    EXPECT_FALSE(first_app_reaching(apps, 0.2f, "make me a thing"));
    EXPECT_FALSE(first_app_reaching({}, 0.0f, "timer"));
    EXPECT_FALSE(first_app_reaching(apps, NAN, "timer"));
}

TEST_P(Search, PromptThreadsGroupFollowUpsOldestFirstWithCosts) {
    auto timer = prompt("make a timer");
    turn(timer, 5000, 1200, "claude");
    auto red = prompt("make it red", timer);
    turn(red, 2000, 300, "");
    prompt("bigger", timer);
    prompt("make it red", timer);  // asked again: listed once, at its newest place
    auto chess = prompt("a chess board");
    turn(chess, 7000, 900, "gpt");
    turn(chess, 6000, 800, "gpt-2");  // the newest answer's cost wins

    auto threads = store_->prompt_threads(500);
    ASSERT_TRUE(threads) << threads.error().text();
    ASSERT_EQ(threads->size(), 2u);
    const PromptThread& first = (*threads)[0];
    EXPECT_EQ(first.text, "a chess board");
    EXPECT_TRUE(first.follow_ups.empty());
    EXPECT_EQ(first.costs, (std::map<std::string, PromptCost>{{"a chess board", {6000, 800, "gpt-2"}}}));
    const PromptThread& second = (*threads)[1];
    EXPECT_EQ(second.text, "make a timer");
    EXPECT_EQ(second.follow_ups, (std::vector<std::string>{"bigger", "make it red"}));
    EXPECT_EQ(second.costs, (std::map<std::string, PromptCost>{{"make a timer", {5000, 1200, "claude"}},
                                                               {"make it red", {2000, 300, std::nullopt}}}));
    EXPECT_EQ(store_->prompt_threads(1)->size(), 1u);
    EXPECT_TRUE(store_->prompt_threads(0)->empty());
}

TEST_P(Search, PromptThreadsLeaveOutCommandsAndBlankRequests) {
    auto command = prompt("  /stats");
    prompt("after a command", command);  // its root is a command: a thread of its own
    prompt("\\help");
    prompt("   ");
    auto self = prompt("self");
    ASSERT_TRUE(conn()->execute("UPDATE prompts SET root_id = id WHERE id = ?1", {self}));
    auto twin = prompt("same text");
    prompt("same text", twin);  // root text equals its own: not a follow-up of itself

    auto threads = *store_->prompt_threads(500);
    std::vector<std::string> texts;
    for (const auto& t : threads) {
        texts.push_back(t.text);
        EXPECT_TRUE(t.follow_ups.empty()) << t.text;
        EXPECT_TRUE(t.costs.empty()) << t.text;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"same text", "self", "after a command"}));
    EXPECT_TRUE(store_->for_owner("someone")->prompt_threads(500)->empty());
}

TEST_P(Search, RecentPromptsAreDistinctNewestFirstWithoutCommands) {
    prompt("make a timer");
    prompt("a chess board");
    prompt("make a timer");
    prompt("  /stats");
    prompt("\\help");
    prompt("   ");
    prompt("");
    prompt("notes");
    auto recent = store_->recent_prompts(500);
    ASSERT_TRUE(recent) << recent.error().text();
    EXPECT_EQ(*recent, (std::vector<std::string>{"notes", "make a timer", "a chess board"}));
    EXPECT_EQ(*store_->recent_prompts(2), (std::vector<std::string>{"notes", "make a timer"}));
    EXPECT_TRUE(store_->recent_prompts(0)->empty());
    EXPECT_TRUE(store_->for_owner("someone")->recent_prompts(500)->empty());
}

// A text asked over and over does not hide the older ones behind it, however long the history.
TEST_P(Search, RecentPromptsLookPastARepeatedRequest) {
    prompt("first");
    prompt("second");
    for (int i = 0; i < 2500; ++i) prompt(i % 2 ? "again" : "/again");
    prompt("second");
    prompt("latest");
    EXPECT_EQ(*store_->recent_prompts(500), (std::vector<std::string>{"latest", "second", "again", "first"}));
    EXPECT_EQ(*store_->recent_prompts(3), (std::vector<std::string>{"latest", "second", "again"}));
    EXPECT_EQ(*store_->recent_prompts(4), (std::vector<std::string>{"latest", "second", "again", "first"}));
}

}  // namespace
}  // namespace brelin
