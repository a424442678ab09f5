// The message box's suggestion data through the real dispatcher.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/commands/registrars.hpp"
#include "app/tests/test_app.hpp"

namespace brelin {
namespace {

using testing::TestApp;

TEST(SuggestData, AnEmptyLibraryAnswersTwoEmptyArrays) {
    TestApp app;
    auto answer = app.call_with_token("get_suggest_data");
    ASSERT_TRUE(answer.ok()) << answer.error();
    // Compared as raw text, so a null or a left-out key in place of an empty array would fail.
    EXPECT_EQ(*answer.answer, R"({"prompts":[],"apps":[]})");
}

TEST(SuggestData, RecentRequestsWithoutCommandsAndAppsMostRecentlyUsedFirst) {
    TestApp app;
    // Only two of the six lines may come back. A slash or backslash at the start marks a command,
    // even after spaces, and the blank line is dropped. "make a timer" was logged twice and
    // appears once, placed by its latest use, so ahead of the chess board.
    for (const char* text : {"make a timer", "/stats", "  \\help", "a chess board", "make a timer", "   "})
        ASSERT_TRUE(app.store->log_prompt(text));
    auto timer = *app.store->insert_app("make a timer", "Timer", "<p>t", "anthropic", "m", "en");
    // A change request updates the app but does not replace its prompt: the answer below still
    // says "make a timer".
    ASSERT_TRUE(app.store->update_app(timer, "make it red", "<p>red", "anthropic", "m"));
    auto chess = *app.store->insert_app("a chess board", "Chess", "<p>c", "anthropic", "m", "");
    {
        // The inner scope gives the store back before the command runs, since that has to read it
        // too.
        auto conn = app.store->lock_store_for_owner();
        // Fixed times make the expected text exact. Timer has three uses and Chess one, yet Chess
        // comes first with 200 against 100, so the order follows the last use and not the number
        // of uses.
        ASSERT_TRUE(conn->execute(
            "UPDATE apps SET last_used_at = 100, created_at = 50, use_count = 3 WHERE id = ?1", {timer}));
        ASSERT_TRUE(
            conn->execute("UPDATE apps SET last_used_at = 200, created_at = 60 WHERE id = ?1", {chess}));
    }
    auto answer = app.call_with_token("get_suggest_data");
    ASSERT_TRUE(answer.ok()) << answer.error();
    // The full text also fixes the order of the keys and shows that an empty language is answered
    // as null.
    const std::string expected =
        R"({"prompts":["make a timer","a chess board"],"apps":[)"
        R"({"id":)" +
        std::to_string(chess) +
        R"(,"title":"Chess","prompt":"a chess board","use_count":1,"created_at":60,"last_used_at":200,)"
        R"("language":null,"public":false,"downloaded":false,"category":null,"design_system":null,"completed":false},)"
        R"({"id":)" +
        std::to_string(timer) +
        R"(,"title":"Timer","prompt":"make a timer","use_count":3,"created_at":50,"last_used_at":100,)"
        R"("language":"en","public":false,"downloaded":false,"category":null,"design_system":null,"completed":false}]})";
    EXPECT_EQ(*answer.answer, expected);
}

// The message box gets the most recently used apps up to the cap, not the whole library.
TEST(SuggestData, AppsAreCappedToTheMostRecentlyUsed) {
    TestApp app;
    {
        auto conn = app.store->lock_store_for_owner();
        // Inserts ten apps more than the cap, each with its number as its time of last use, so
        // "App 1" is the oldest.
        ASSERT_TRUE(conn->exec_sql(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
            "INSERT INTO apps(owner, prompt, prompt_norm, title, html, created_at, updated_at, last_used_at) "
            "SELECT '', 'app ' || i, 'app', 'App ' || i, '<p>', i, i, i FROM n",
            kSuggestedApps + 10)));
    }
    auto answer = app.call_with_token("get_suggest_data");
    ASSERT_TRUE(answer.ok()) << answer.error();
    const auto json = nlohmann::json::parse(*answer.answer);
    ASSERT_EQ(json["apps"].size(), static_cast<std::size_t>(kSuggestedApps));
    EXPECT_EQ(json["apps"].front()["title"], fmt::format("App {}", kSuggestedApps + 10));
    // The ten oldest, App 1 to App 10, fall away, so the last one kept is App 11 whatever the cap
    // is.
    EXPECT_EQ(json["apps"].back()["title"], "App 11");
}

TEST(SuggestData, GuardsComeFirst) {
    TestApp app;
    // A wrong token and a missing one are told apart: the first is refused as unauthorized, the
    // second as a call without a required key.
    EXPECT_EQ(app.call("get_suggest_data", R"({"token":"wrong"})").error(), "unauthorized");
    EXPECT_EQ(app.call("get_suggest_data", "{}").error(),
              "command get_suggest_data missing required key token");
    // With a server library the right token is not enough; as long as nobody is signed in, the
    // command refuses.
    TestApp server({.server_library = true});
    EXPECT_EQ(server.call_with_token("get_suggest_data").error(), "signed_out");
}

}  // namespace
}  // namespace brelin
