#include "core/mcp/tools.hpp"

#include <gtest/gtest.h>

#include <set>

namespace brelin {
namespace {

std::vector<McpTool> listing(std::string_view connector, const Json& entries) {
    std::vector<std::string> taken;
    std::vector<McpTool> tools;
    for (const Json& entry : entries)
        if (auto tool = parse_mcp_tool(connector, entry, taken)) tools.push_back(std::move(*tool));
    return tools;
}

TEST(McpToolNames, MadeSafeAndCut) {
    struct Case {
        std::string tool;
        std::string name;
    } cases[] = {
        {"read.file", "files_read_file"},
        {"r\xc3\xa9sum\xc3\xa9", "files_r_sum_"},  // one "_" per character, not per byte
        {"a-b_c D", "files_a-b_c_D"},
        {std::string(70, 'x'), "files_" + std::string(58, 'x')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mcp_tool_name("files", c.tool), c.name) << c.tool;
        EXPECT_LE(mcp_tool_name("files", c.tool).size(), 64u);
    }
}

TEST(McpTools, ListingKeepsOrderAndMakesNamesDistinct) {
    const Json entries = Json::parse(R"([
        {"name": "read.file"}, {"title": "no name"}, 42, {"name": 7}, {"name": "read_file"}
    ])");
    auto tools = listing("files", entries);
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].name, "files_read_file");
    EXPECT_EQ(tools[0].server_name, "read.file");
    EXPECT_EQ(tools[1].name, "files_read_file_x");
    EXPECT_EQ(tools[1].server_name, "read_file");
}

TEST(McpTools, ThreeNamesSharingSixtyBytesEndDistinct) {
    const std::string stem(60, 'n');
    Json entries = Json::array();
    for (const char* tail : {"a", "b", "c", "d"}) entries.push_back(Json{{"name", stem + tail}});
    auto tools = listing("s", entries);
    ASSERT_EQ(tools.size(), 4u);
    std::set<std::string_view> names;
    for (const McpTool& tool : tools) {
        EXPECT_LE(tool.name.size(), 64u) << tool.name;
        EXPECT_EQ(
            tool.name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"),
            std::string_view::npos);
        names.insert(tool.name);
    }
    EXPECT_EQ(names.size(), 4u);
}

TEST(McpTools, TitlesSchemasAndAccess) {
    const std::string long_title(70, 't');
    const Json entries = Json::parse(R"([
        {"name": "a", "annotations": {"readOnlyHint": true, "title": "From annotations"}, "title": "Own"},
        {"name": "b", "annotations": {"readOnlyHint": "true"}, "title": "Own title", "inputSchema": [1]},
        {"name": "c", "inputSchema": {"properties": {}}},
        {"name": "d", "title": ")" + long_title +
                                     R"(", "inputSchema": {"type": "object", "required": ["x"]}}
    ])");
    auto tools = listing("x", entries);
    ASSERT_EQ(tools.size(), 4u);
    EXPECT_TRUE(tools[0].read_only);
    EXPECT_EQ(tools[0].title, "From annotations");
    EXPECT_FALSE(tools[1].read_only);
    EXPECT_EQ(tools[1].title, "Own title");
    EXPECT_EQ(tools[1].input_schema, Json::parse(R"({"type": "object", "properties": {}})"));
    EXPECT_EQ(tools[2].title, "c");
    EXPECT_EQ(tools[2].input_schema, Json::parse(R"({"type": "object", "properties": {}})"));
    EXPECT_EQ(tools[3].title, std::string(60, 't') + "\n…[truncated 10 bytes]");
    EXPECT_EQ(tools[3].input_schema, Json::parse(R"({"type": "object", "required": ["x"]})"));
    // The same texts listed again are the same stored texts.
    auto again = listing("x", entries);
    EXPECT_EQ(again[3].title.data(), tools[3].title.data());
}

TEST(McpToolResults, Cases) {
    struct Case {
        const char* answer;
        std::expected<Json, std::string> result;
    } cases[] = {
        {R"({"content": [{"type": "image", "data": "x"}, {"type": "text", "text": "hello"}]})",
         Json("[image not shown]\nhello")},
        {R"({"content": [{"type": "audio"}, {"type": "resource", "resource": {"uri": "file:///a", "text": "body"}},
                         {"type": "resource", "resource": {"uri": "file:///b"}}, {"type": "resource_link", "uri": "u"},
                         {"type": "other", "text": "skipped"}, {"text": "no type"}, {"type": "text", "text": ""}]})",
         Json("[audio not shown]\nbody\nfile:///b\nu")},
        {R"({"isError": true})", std::unexpected(std::string("The tool failed."))},
        {R"({"isError": true, "content": [{"type": "text", "text": "bad path"}]})",
         std::unexpected(std::string("bad path"))},
        {R"({"structuredContent": {"rows": [1, 2]}})", Json::parse(R"({"rows": [1, 2]})")},
        {R"({"content": [{"type": "text", "text": "t"}], "structuredContent": 5})", Json("t")},
        {R"({})", Json("")},
        {R"([1])", Json("")},
    };
    for (const Case& c : cases) EXPECT_EQ(mcp_tool_result(Json::parse(c.answer)), c.result) << c.answer;
}

TEST(McpToolResults, LongTextIsCutAtACharacterBoundary) {
    std::string text = std::string(204799, 'a') + "\xc3\xa9" + "tail";
    Json answer = {{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
    auto result = mcp_tool_result(answer);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->get<std::string>(), std::string(204799, 'a') + "\n…[truncated 6 bytes]");
}

}  // namespace
}  // namespace brelin
