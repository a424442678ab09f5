/*
 * Pins the exact results of the helpers around answer blocks: pulling text and tool calls out of
 * them, turning raw tool input into an object, estimating tokens, stepping through the tools that
 * are kept and printing stop reasons. The tests share no state and need no server. Separators,
 * rounding and error texts are compared literally, so changing one of them fails here.
 */
#include "core/llm/conversation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brelin::llm {
namespace {

using nlohmann::json;

TEST(TextOfBlocks, JoinsTextBlocksWithABlankLine) {
    const std::vector<AnswerBlock> mixed = {
        AnswerBlock::text("a"), AnswerBlock::tool_call({"t1", "x", json::object()}), AnswerBlock::text("b")};
    EXPECT_EQ(text_of_blocks(mixed), "a\n\nb");
    EXPECT_EQ(text_of_blocks(std::vector<AnswerBlock>{AnswerBlock::text("")}), "");
    // An empty text block still takes part in the join, so "" and "x" give the separator and then
    // "x". The tool call above is skipped without leaving a second separator.
    EXPECT_EQ(text_of_blocks(std::vector<AnswerBlock>{AnswerBlock::text(""), AnswerBlock::text("x")}),
              "\n\nx");
    EXPECT_EQ(text_of_blocks(std::vector<AnswerBlock>{AnswerBlock::image("image/png", "AAAA")}), "");
}

TEST(ToolCallsOfBlocks, CopiesCallsInOrder) {
    // The tool result shares the id "1" with the first call but must not be taken for a call.
    const std::vector<AnswerBlock> blocks = {
        AnswerBlock::tool_call({"1", "a", json{{"k", 1}}}), AnswerBlock::text("t"),
        AnswerBlock::tool_result({"1", "ok", false}), AnswerBlock::tool_call({"2", "b", json::object()})};
    const auto calls = tool_calls_of_blocks(blocks);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (ToolCall{"1", "a", json{{"k", 1}}}));
    EXPECT_EQ(calls[1].id, "2");
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(ParseToolInput, TurnsEveryTextIntoAnObject) {
    const std::string long_text(300, 'x');
    struct Case {
        std::string text;
        json expected;
    };
    // Valid JSON that is not an object is wrapped like broken JSON, as raw text under
    // __invalid_json, while blank text simply means no arguments. The last row keeps 150 one-byte
    // and 50 two-byte letters: 200 characters, but 250 bytes.
    const Case cases[] = {
        {"", json::object()},
        {" \n\t \r\n", json::object()},
        {"\u00a0\u2003", json::object()},  // Unicode white space counts too
        {"  {\"a\": [1, 2]}  ", json{{"a", {1, 2}}}},
        {"[1,2]", json{{"__invalid_json", "[1,2]"}}},
        {"\"text\"", json{{"__invalid_json", "\"text\""}}},
        {"null", json{{"__invalid_json", "null"}}},
        {"{\"html\": \"<p>cut", json{{"__invalid_json", "{\"html\": \"<p>cut"}}},
        {long_text, json{{"__invalid_json", std::string(200, 'x')}}},
        // 200 characters, not bytes: a two-byte letter is never cut apart.
        {std::string(150, 'a') + repeat("\xc3\xa9", 100),
         json{{"__invalid_json", std::string(150, 'a') + repeat("\xc3\xa9", 50)}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_tool_input(c.text).value(), c.expected) << c.text;
    // Nested past the reader's bound: no value that would later overflow the stack, but a failure.
    std::string deep;
    // Each level opened here is closed again below, so the text is well-formed and only its depth
    // can be the reason for the refusal.
    for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
    auto refused = parse_tool_input(deep + "1" + std::string(100000, '}'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "The model wrote a tool input nested more than 512 levels deep; the answer was not used.");
}

TEST(EstimateBlockTokens, FollowsTheTable) {
    // The sums fit one token per three bytes, rounded down, plus a fixed cost: 10 / 3 = 3, plus 4,
    // is 7 for text; 6 / 3 = 2, plus 12, is 14 for a tool result.
    EXPECT_EQ(estimate_block_tokens(AnswerBlock::text("0123456789")), 7u);
    EXPECT_EQ(estimate_block_tokens(AnswerBlock::text("")), 4u);
    EXPECT_EQ(estimate_block_tokens(AnswerBlock::image("image/png", std::string(100000, 'A'))), 1600u);
    EXPECT_EQ(estimate_block_tokens(AnswerBlock::tool_result({"id", "", false})), 12u);
    EXPECT_EQ(estimate_block_tokens(AnswerBlock::tool_result({"id", "123456", true})), 14u);
    // name (4) + {"a":1} (7) = 11 -> 3 + 12
    EXPECT_EQ(estimate_block_tokens(AnswerBlock::tool_call({"id", "name", json{{"a", 1}}})), 15u);
    // {"type":"thinking"} is 19 bytes -> 6
    EXPECT_EQ(estimate_block_tokens(AnswerBlock::native(json{{"type", "thinking"}}, false)), 6u);
}

std::vector<std::string> kept_names(const std::vector<ToolDef>& defs, const std::vector<std::string>& held,
                                    const std::vector<std::string>& excluded) {
    std::vector<std::string> names;
    // next_kept_argument moves this past the tool it returns, which is what lets the loop end; an
    // empty result means no kept tool is left.
    std::size_t position = 0;
    while (auto def = next_kept_argument(defs, position, held, excluded)) names.push_back(def->name);
    return names;
}

TEST(NextKeptArgument, SkipsHeldExcludedAndTheFixedTools) {
    std::vector<ToolDef> defs;
    for (const char* name : {"render_ui", "read_file", "request_tools", "find_tools", "render_openui",
                             "write_file", "run_command", "list_apps"}) {
        defs.push_back({name, "d", json{{"type", "object"}}, false});
    }
    using V = std::vector<std::string>;
    EXPECT_EQ(kept_names(defs, {}, {}), (V{"read_file", "write_file", "run_command", "list_apps"}));
    EXPECT_EQ(kept_names(defs, {"read_file"}, {}), (V{"write_file", "run_command", "list_apps"}));
    // Names match by exact case: "Write_File" does not exclude write_file.
    EXPECT_EQ(kept_names(defs, {}, {"run_command", "Write_File"}),
              (V{"read_file", "write_file", "list_apps"}));

    // Each step goes on from where the previous one stopped and yields an independent copy.
    std::size_t position = 0;
    auto first = next_kept_argument(defs, position, V{}, V{});
    ASSERT_TRUE(first);
    first->parameters["changed"] = true;
    // defs[1] is read_file, the first tool kept, because render_ui at index 0 is skipped.
    EXPECT_FALSE(defs[1].parameters.contains("changed"));
    EXPECT_EQ(next_kept_argument(defs, position, V{}, V{})->name, "write_file");
}

TEST(StopReasonDebug, NamesTheVariant) {
    EXPECT_EQ(stop_reason_debug(StopReason::end_turn()), "EndTurn");
    EXPECT_EQ(stop_reason_debug(StopReason::tool_use()), "ToolUse");
    EXPECT_EQ(stop_reason_debug(StopReason::max_tokens()), "MaxTokens");
    EXPECT_EQ(stop_reason_debug(StopReason::refusal("content filter")), "Refusal(\"content filter\")");
    // Quotes inside the text come out escaped, so the printed form stays one quoted string.
    EXPECT_EQ(stop_reason_debug(StopReason::other("say \"hi\"")), "Other(\"say \\\"hi\\\"\")");
    EXPECT_EQ(stop_reason_debug(StopReason::cut_off()), "CutOff");
}

}  // namespace
}  // namespace brelin::llm
