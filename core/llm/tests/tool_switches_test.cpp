#include "core/llm/tool_switches.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brelin::llm {
namespace {

using V = std::vector<std::string>;

TEST(ToolsList, GivesTheNormalForm) {
    EXPECT_EQ(tools_list(V{" read_file ", "run_command", "read_file", "render_ui", ""}),
              (V{"read_file", "run_command"}));
    EXPECT_EQ(tools_list(V{"ab", "a", "B", "\u00a0ab\t", " render_ui "}), (V{"B", "a", "ab"}));
    EXPECT_EQ(tools_list(V{}), V{});
}

TEST(ToolEnabled, NeverSwitchesOffRenderUiAndComparesExactly) {
    EXPECT_TRUE(tool_enabled(V{"render_ui"}, "render_ui"));
    EXPECT_TRUE(tool_enabled(V{"run_command"}, "RUN_COMMAND"));
    EXPECT_FALSE(tool_enabled(V{"run_command"}, "run_command"));
    EXPECT_TRUE(tool_enabled(V{"run_command"}, " run_command"));
}

TEST(ToolsListJson, WritesTheNormalForm) {
    EXPECT_EQ(tools_list_json(V{}), "[]");
    EXPECT_EQ(tools_list_json(V{"run_command"}), R"(["run_command"])");
    EXPECT_EQ(tools_list_json(V{"b", " a", "b"}), R"(["a","b"])");
}

TEST(EstimateContextTokens, CountsSystemAndTools) {
    EXPECT_EQ(estimate_context_tokens(3001, {}), 1000u);
    // name 4 + description 5 + {"a":1} 7... make 31 bytes in all: 4 + 20 + 7.
    const std::vector<ToolDef> tools = {{"tool", std::string(20, 'd'), nlohmann::json{{"a", 1}}, false}};
    EXPECT_EQ(estimate_context_tokens(3001, tools), 1020u);
    // Parameters are written with sorted keys.
    const std::vector<ToolDef> sorted = {{"t", "", nlohmann::json{{"b", 1}, {"a", 2}}, false}};
    EXPECT_EQ(estimate_context_tokens(0, sorted), (1 + std::string(R"({"a":2,"b":1})").size()) / 3 + 10);
}

}  // namespace
}  // namespace brelin::llm
