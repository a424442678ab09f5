/*
 * Exercises how the store logs requests and the turns that answer them, on a real SQLite database.
 * The tests act through store_, then read the raw rows back through conn(), so they check the
 * stored columns and not just return values. Requests can be linked to an app and to an earlier
 * root request, and turns point at a request. Several tests use a second owner's view of the store
 * to show that one owner's calls leave another's rows alone.
 */
#include <gtest/gtest.h>

#include "store/sqlite/tests/fixture.hpp"
#include "store/turn_record.hpp"

namespace brelin {
namespace {

using testing::StoreTest;

class Turns : public StoreTest {
  protected:
    // Logs one request and returns its id, making it a follow-up when root is given. It checks
    // with EXPECT because gtest's ASSERT macros work only in functions returning void.
    std::int64_t prompt(const std::string& text, std::optional<std::int64_t> root = std::nullopt) {
        auto id = store_->log_prompt(text);
        EXPECT_TRUE(id) << id.error().text();
        if (root) {
            EXPECT_TRUE(store_->set_prompt_root(*id, root));
        }
        return *id;
    }
    // Tests read this row by position: 0 text, 1 app_id, 2 from_cache, 3 created_at, 4 root_id.
    // Changing the SELECT order breaks them.
    Row prompt_row(std::int64_t id) {
        return *conn()->query_row(
            "SELECT text, app_id, from_cache, created_at, root_id FROM prompts WHERE id = ?1", {id});
    }
    std::int64_t count(const std::string& sql) { return *conn()->first_int(sql); }
    // Takes the turn with the highest id, so call it right after the insert under test. Tests
    // index these columns by position, for example 6 is source, 13 first_token_ms, 22
    // system_prompt and 26 to 30 the tool lists.
    Row last_turn() {
        return *conn()->query_row(
            "SELECT owner, prompt_id, app_id, provider, model, effort, source, fresh, outcome, started_at, "
            "duration_ms, wait_ms, lookup_ms, first_token_ms, steps, tool_calls, renders, html_bytes, "
            "input_tokens, output_tokens, cache_read, cache_write, system_prompt, prompt_sections, "
            "prompt_hash, "
            "prompt_misses, tools_unused, tools_offered, tools_called, tools_granted, tool_requests "
            "FROM turns ORDER BY id DESC LIMIT 1");
    }
};
BRELIN_STORE_TEST_SUITE(Turns);

TEST_P(Turns, LogPromptKeepsTheTextAsTyped) {
    auto id = prompt("  make a timer \n");
    Row row = prompt_row(id);
    EXPECT_EQ(*col_text(row, 0), "  make a timer \n");
    EXPECT_TRUE(row[1].is_null());
    EXPECT_EQ(*col_int(row, 2), 0);
    EXPECT_GT(*col_int(row, 3), 0);
    EXPECT_TRUE(row[4].is_null());
    EXPECT_EQ(prompt("next"), id + 1);
}

TEST_P(Turns, LinkPromptOnlyToAnAppOfTheSameOwner) {
    auto mine = *store_->insert_app("timer", "Timer", "<p>", "p", "m", "");
    auto theirs = *store_->for_owner("someone")->insert_app("clock", "Clock", "<p>", "p", "m", "");
    auto id = prompt("timer");
    // Linking to another owner's app reports success yet changes nothing, so the null app_id below
    // is the real check.
    ASSERT_TRUE(store_->link_prompt(id, theirs, true));
    EXPECT_TRUE(prompt_row(id)[1].is_null());
    ASSERT_TRUE(store_->link_prompt(id, mine, true));
    EXPECT_EQ(*col_int(prompt_row(id), 1), mine);
    EXPECT_EQ(*col_int(prompt_row(id), 2), 1);
    // Another owner cannot link my request.
    ASSERT_TRUE(store_->for_owner("someone")->link_prompt(id, theirs, false));
    EXPECT_EQ(*col_int(prompt_row(id), 1), mine);
}

TEST_P(Turns, SetPromptRootRefusesItselfAndStrangers) {
    auto root = prompt("make a timer");
    auto follow = prompt("make it red");
    ASSERT_TRUE(store_->set_prompt_root(follow, root));
    EXPECT_EQ(*col_int(prompt_row(follow), 4), root);
    // A refused root is no error either: the call succeeds and the earlier root stays.
    ASSERT_TRUE(store_->set_prompt_root(follow, follow));  // not its own root
    EXPECT_EQ(*col_int(prompt_row(follow), 4), root);
    ASSERT_TRUE(store_->set_prompt_root(follow, 9999));  // unknown
    EXPECT_EQ(*col_int(prompt_row(follow), 4), root);
    auto foreign = *store_->for_owner("someone")->log_prompt("theirs");
    ASSERT_TRUE(store_->set_prompt_root(follow, foreign));
    EXPECT_EQ(*col_int(prompt_row(follow), 4), root);
    // Passing no root clears the link, unlike the refused values above.
    ASSERT_TRUE(store_->set_prompt_root(follow, std::nullopt));
    EXPECT_TRUE(prompt_row(follow)[4].is_null());
}

TEST_P(Turns, DeletePromptWithAndWithoutFollowUps) {
    for (bool with_follow_ups : {true, false}) {
        // Both rounds share one database, so the second must start from an empty table.
        ASSERT_TRUE(conn()->execute("DELETE FROM prompts"));
        auto root = prompt("make a timer");
        prompt("make a timer");
        prompt("make a timer");
        prompt("make it red", root);
        prompt("bigger", root);
        prompt("unrelated");
        auto removed = store_->delete_prompt("make a timer", with_follow_ups);
        ASSERT_TRUE(removed) << removed.error().text();
        // Three requests share the text and two follow up on the first. With follow-ups 3 + 2 = 5
        // go and only "unrelated" is left; without them 3 go and 3 stay.
        EXPECT_EQ(*removed, with_follow_ups ? 5 : 3);
        EXPECT_EQ(count("SELECT count(*) FROM prompts"), with_follow_ups ? 1 : 3);
        // Follow-ups that outlive their root must lose the link, or they would point at a deleted
        // request.
        EXPECT_EQ(count("SELECT count(*) FROM prompts WHERE root_id IS NOT NULL"), 0);
    }
}

TEST_P(Turns, DeletePromptIsAllOrNothing) {
    auto root = prompt("make a timer");
    prompt("make it red", root);
    // The second statement (the requests themselves) fails after the first removed the follow-up.
    ASSERT_TRUE(
        conn()->exec_sql("CREATE TEMP TRIGGER keep_roots BEFORE DELETE ON prompts "
                         "WHEN old.root_id IS NULL BEGIN SELECT RAISE(ABORT, 'kept'); END"));
    auto removed = store_->delete_prompt("make a timer", true);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(), "kept");
    // Both rows are still there, so the follow-up's deletion was rolled back with the failed
    // statement.
    EXPECT_EQ(count("SELECT count(*) FROM prompts"), 2);
    ASSERT_TRUE(conn()->exec_sql("DROP TRIGGER keep_roots"));
    EXPECT_EQ(*store_->delete_prompt("make a timer", true), 2);
}

TEST_P(Turns, DeletePromptLeavesOtherOwnersAndTurnsKeepTheirRows) {
    auto id = prompt("make a timer");
    auto foreign = store_->for_owner("someone");
    ASSERT_TRUE(foreign->log_prompt("make a timer"));
    TurnRecord turn;
    turn.prompt_id = id;
    turn.outcome = "ok";
    ASSERT_TRUE(store_->insert_turn(turn));
    EXPECT_EQ(*store_->delete_prompt("make a timer", true), 1);
    EXPECT_EQ(count("SELECT count(*) FROM prompts"), 1);
    // The turn outlives its request and only its prompt_id becomes NULL.
    EXPECT_EQ(count("SELECT count(*) FROM turns WHERE prompt_id IS NULL"), 1);
}

TEST_P(Turns, InsertTurnMapsEveryField) {
    TurnRecord t;
    t.prompt_id = prompt("timer");
    t.provider = "anthropic";
    t.model = "claude";
    t.effort = "high";
    t.from_library = false;
    t.fresh = true;
    t.outcome = "ok";
    t.started_at = 1700000000;
    t.duration_ms = 5000;
    t.wait_ms = 1000;
    t.lookup_ms = 12;
    t.first_token_ms = 800;
    t.steps = 3;
    t.tool_calls = 2;
    t.renders = 1;
    t.html_bytes = 4096;
    t.usage = {100, 200, 300, 400};
    t.system_prompt = "default";
    t.prompt_sections = {"layout", "charts"};
    t.prompt_hash = "abc";
    // An empty list is stored as "[]" here because a system prompt is set; without one the column
    // is NULL.
    t.prompt_misses = {};
    // Offered but empty gives "[]", while tools_unused and tools_granted, left unset, give NULL.
    t.tools_offered = std::vector<std::string>{};
    t.tools_called = std::vector<std::string>{"render_ui", "web \"fetch\""};
    // ordered_json keeps "tool" before "ms"; the plain json type would sort the keys and change
    // the stored text.
    t.tool_requests = std::vector<nlohmann::ordered_json>{{{"tool", "x"}, {"ms", 5}}, 7};
    ASSERT_TRUE(store_->insert_turn(t));
    Row row = last_turn();
    const Row expected{"",
                       *t.prompt_id,
                       nullptr,
                       "anthropic",
                       "claude",
                       "high",
                       "model",
                       1,
                       "ok",
                       std::int64_t{1700000000},
                       5000,
                       1000,
                       12,
                       800,
                       3,
                       2,
                       1,
                       4096,
                       100,
                       200,
                       300,
                       400,
                       "default",
                       "[\"layout\",\"charts\"]",
                       "abc",
                       "[]",
                       nullptr,
                       "[]",
                       "[\"render_ui\",\"web \\\"fetch\\\"\"]",
                       nullptr,
                       "[{\"tool\":\"x\",\"ms\":5},7]"};
    // Comparing the whole row also catches two columns swapped in the insert, since most
    // neighbouring numbers differ.
    EXPECT_EQ(row, expected);
}

TEST_P(Turns, InsertTurnWithoutSystemPromptDropsSectionsAndMisses) {
    TurnRecord t;
    t.from_library = true;
    t.outcome = "cancelled";
    // Both lists are filled on purpose: with no system_prompt they must still be stored as NULL.
    t.prompt_sections = {"layout"};
    t.prompt_misses = {"charts"};
    ASSERT_TRUE(store_->insert_turn(t));
    Row row = last_turn();
    EXPECT_EQ(*col_text(row, 6), "library");
    EXPECT_EQ(*col_text(row, 3), "");  // an empty provider stays empty
    EXPECT_TRUE(row[13].is_null());    // first_token_ms
    EXPECT_TRUE(row[22].is_null());
    EXPECT_TRUE(row[23].is_null());
    EXPECT_TRUE(row[25].is_null());
    for (std::size_t i = 26; i <= 30; ++i) EXPECT_TRUE(row[i].is_null()) << i;
}

TEST_P(Turns, InsertTurnForAnotherOwner) {
    TurnRecord t;
    t.outcome = "error";
    // The record carries no owner, so the stored one comes from the store view that inserts it.
    ASSERT_TRUE(store_->for_owner("someone")->insert_turn(t));
    EXPECT_EQ(*col_text(last_turn(), 0), "someone");
}

}  // namespace
}  // namespace brelin
