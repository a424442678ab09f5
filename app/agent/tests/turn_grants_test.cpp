// Tools held back from a turn and granted to the model through the real entry, with a scripted model: the
// grant tools offered, the tool added from the next call with its instructions, and the turn's row.

#include <gtest/gtest.h>

#include "app/agent/tests/turn_fixture.hpp"
#include "app/state/state.hpp"
#include "core/clarifier/tests/fake_clarifier.hpp"
#include "core/llm/tests/model_test_support.hpp"

namespace brelin::testing {
namespace {

// Compares whole names in the list the scripted model recorded for that one call, so two calls of
// the same turn can give different answers.
bool offers(const RecordedCall& call, std::string_view tool) {
    return std::ranges::find(call.tools, tool) != call.tools.end();
}

// Sends a request of task 1 and leaves every reviewed tool on but those of `left_out`.
void request_reviewed(TurnApp& turns, std::string text, std::vector<std::string> left_out) {
    // The switch has to be on before the request is sent, because the review is asked while that
    // turn is being prepared.
    turns.app.store->meta_set("model_tools_review", "1");
    ASSERT_TRUE(turns.call("send_message", send_args(1, std::move(text))).ok());
    // This takes the first review event recorded, so the helper fits one reviewed request per
    // TurnApp unless the desktop is cleared in between.
    std::optional<PageEvent> review = turns.desktop->wait_for("agent://tools-review");
    ASSERT_TRUE(review);
    OrderedJson on = OrderedJson::array();
    // The answer starts from what the review preselected; a tool listed as unselected is therefore
    // left off too.
    for (const auto& name : review->payload["selected"])
        if (std::ranges::find(left_out, name.get<std::string>()) == left_out.end()) on.push_back(name);
    ASSERT_TRUE(turns.call("resolve_tool_review", {{"id", review->payload["id"]}, {"on", on}}).ok());
    ASSERT_TRUE(turns.wait_turn_end(1));
}

// The clarifier rules out the tools of the computer's files: they and their part of the guide are left out.
void rule_out_file_tools(TurnApp& turns, FakeClarifier& clarifier) {
    // The 0.01 given here is the same figure the tools review later shows as `p` for `read_file`.
    clarifier.answer(FakeClarifier::answer_json(
        {{"route", FakeClarifier::choice("app", 0.9)}, {"needs_your_tools", FakeClarifier::noul(0.01)}}));
    turns.app.state->clarifier.set(clarifier.client());
    turns.app.state->http = FakeClarifier::http();
}

// The model asks for a tool it was not offered, and the answer to that request must change the
// tools of the following call within the same turn.
TEST(TurnGrants, AHeldBackToolAskedForByNameIsOfferedFromTheNextCall) {
    auto debug = std::make_shared<llm::testing::RecordingDebugSink>();
    TurnApp turns;
    turns.app.state->services.debug_sink = debug;
    FakeClarifier clarifier;
    rule_out_file_tools(turns, clarifier);
    // Three names come down to one: " read_file " is trimmed, the second is then a duplicate and
    // the empty one is dropped, so the row below lists just "read_file".
    turns.model->push(ScriptedCall::tools(
        {{"call_1",
          "request_tools",
          {{"names", {" read_file ", "read_file", ""}}, {"reason", "to read the notes"}}}}));
    // The tool results lead to a second model call, which needs its own script; with none left the
    // fixture answers with a failure.
    turns.model->push(ScriptedCall::answer("done"));
    ASSERT_TRUE(turns.call("send_message", send_args(1, "summarise my notes")).ok());
    ASSERT_TRUE(turns.wait_turn_end(1));

    const std::vector<RecordedCall> calls = turns.model->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(offers(calls[0], "read_file"));
    EXPECT_TRUE(offers(calls[0], "request_tools"));
    EXPECT_TRUE(offers(calls[0], "find_tools"));
    EXPECT_TRUE(offers(calls[1], "read_file")) << "granted from the next call on";

    // The results of a step travel as the last message of the next request.
    const llm::ChatMessage& results = calls[1].messages.back();
    ASSERT_EQ(results.content.size(), 1u);
    const auto* result = results.content[0].get_if<llm::ToolResult>();
    ASSERT_NE(result, nullptr);
    EXPECT_FALSE(result->is_error);
    // Only the start is compared: the guide's own text follows the heading and may change. The
    // grant has to bring the instructions that were left out along with the tool.
    EXPECT_TRUE(result->content.starts_with(
        "Added `read_file`.\n\nInstructions for the tools added, from your guide:\n\n# Your tools\n"))
        << result->content.substr(0, 200);

    const auto rows = turns.turn_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].tools_granted, std::optional<std::string>(R"(["read_file"])"));
    // The column is compared as text, so the order of the keys and the absence of spaces are part
    // of the expectation.
    EXPECT_EQ(
        rows[0].tool_requests,
        std::optional<std::string>(
            R"([{"tool":"request_tools","by":"name","names":["read_file"],"reason":"to read the notes",)"
            R"("outcome":"granted","why":"left out of this request","decisions":[{"name":"read_file",)"
            R"("added":true,"why":"left out of this request"}],"granted":["read_file"]}])"));
    // One event stands for one call of `request_tools`, however many names it carried.
    EXPECT_EQ(debug->of_kind("event:tool_request").size(), 1u);
}

TEST(TurnGrants, TheToolsReviewShowsTheClarifiersJudgements) {
    TurnApp turns;
    FakeClarifier clarifier;
    rule_out_file_tools(turns, clarifier);
    turns.app.store->meta_set("model_tools_review", "1");
    turns.model->push(ScriptedCall::answer("done"));
    ASSERT_TRUE(turns.call("send_message", send_args(1, "summarise my notes")).ok());
    std::optional<PageEvent> review = turns.desktop->wait_for("agent://tools-review");
    ASSERT_TRUE(review);
    const OrderedJson& said = review->payload["said"];
    ASSERT_TRUE(said.is_object());
    ASSERT_TRUE(said.contains("read_file")) << said.dump();
    EXPECT_EQ(said["read_file"].dump(), R"({"p":0.01,"note":"not_needed"})");
    // OrderedJson keeps keys as they were inserted, so sorted keys here mean the payload was
    // written in name order.
    std::vector<std::string> keys;
    for (const auto& [name, judgement] : said.items()) keys.push_back(name);
    EXPECT_TRUE(std::ranges::is_sorted(keys));
    // A tool that is ruled out stays in the review as unselected, so the person can still turn it
    // on.
    EXPECT_NE(std::ranges::find(review->payload["unselected"], "read_file"),
              review->payload["unselected"].end());
    // Sending the preselection back unchanged lets the waiting turn go on to the model.
    ASSERT_TRUE(
        turns
            .call("resolve_tool_review", {{"id", review->payload["id"]}, {"on", review->payload["selected"]}})
            .ok());
    ASSERT_TRUE(turns.wait_turn_end(1));
}

// `run_command` is off by default and does not count as held back; otherwise the grant tools would
// appear here.
TEST(TurnGrants, WhenEveryToolIsOfferedNeitherGrantToolIs) {
    TurnApp turns;
    turns.model->push(ScriptedCall::answer("ok"));
    ASSERT_TRUE(turns.call("send_message", send_args(1, "a clock")).ok());
    ASSERT_TRUE(turns.wait_turn_end(1));
    const std::vector<RecordedCall> calls = turns.model->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(offers(calls[0], "request_tools"));
    EXPECT_FALSE(offers(calls[0], "find_tools"));
    const auto rows = turns.turn_rows();
    ASSERT_EQ(rows.size(), 1u);
    // An empty JSON list, not NULL: the fixture would read NULL as no value and the comparison
    // would fail.
    EXPECT_EQ(rows[0].tools_granted, std::optional<std::string>("[]"));
    EXPECT_EQ(rows[0].tool_requests, std::optional<std::string>("[]"));
}

TEST(TurnGrants, BothGrantToolsSwitchedOffHoldNothingBack) {
    TurnApp turns;
    turns.app.store->meta_set("model_tools_off", R"(["run_command","request_tools","find_tools"])");
    // The script calls `request_tools` although it is not offered, so the turn has to refuse the
    // call itself.
    turns.model->push(
        ScriptedCall::tools({{"call_1", "request_tools", {{"names", {"read_file"}}, {"reason", "x"}}}}));
    turns.model->push(ScriptedCall::answer("done"));
    // Leaving `read_file` off in the review gives the model something to ask for.
    request_reviewed(turns, "summarise my notes", {"read_file"});
    const std::vector<RecordedCall> calls = turns.model->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(offers(calls[0], "request_tools"));
    EXPECT_FALSE(offers(calls[1], "read_file")) << "nothing can be added";
    const auto* result = calls[1].messages.back().content.at(0).get_if<llm::ToolResult>();
    ASSERT_NE(result, nullptr);
    // The refusal goes back as an error result, and the model gets another call to finish its
    // answer.
    EXPECT_EQ(result->content,
              "`request_tools` is turned off by the user in /model-tools; only they can turn it on there.");
    EXPECT_TRUE(result->is_error);
}

}  // namespace
}  // namespace brelin::testing
