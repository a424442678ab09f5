#include "core/library_tools.hpp"

#include <gtest/gtest.h>

namespace brelin {
namespace {

TEST(LibraryTools, EightDefinitionsWithTheirTitlesAndAccess) {
    const std::vector<ConnectorTool> tools = app_tool_definitions();
    std::vector<std::string> rows;
    for (const ConnectorTool& tool : tools)
        rows.push_back(tool.name + " | " + tool.title + " | " +
                       (tool.access == ToolAccess::Change ? "change" : "read"));
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "apps_list | Read the app library | read",
                        "apps_get | Read an app | read",
                        "apps_versions | Read an app's history | read",
                        "apps_diff | Read an app's history | read",
                        "apps_open | Open an app | read",
                        "apps_save | Change an app | change",
                        "apps_create | Add an app | change",
                        "apps_restore | Change an app | change",
                    }));
}

TEST(LibraryTools, SchemasAreObjectSchemasWithTheirRequiredArguments) {
    const std::vector<ConnectorTool> tools = app_tool_definitions();
    EXPECT_EQ(tools[0].schema, Json::parse(R"({"type": "object", "properties": {
        "query": {"type": "string", "description": "Only apps whose title or request contains this text."},
        "limit": {"type": "integer", "description": "Most apps to return. Default 100, max 1000."}}})"));
    EXPECT_FALSE(tools[0].schema.contains("required"));
    EXPECT_EQ(tools[4].schema["properties"]["window"]["minimum"], 0);
    EXPECT_EQ(tools[3].schema["required"], Json({"id", "version"}));
    EXPECT_EQ(tools[5].schema["required"], Json({"id", "html"}));
    EXPECT_EQ(tools[6].schema["required"], Json({"title", "html"}));
    EXPECT_EQ(tools[1].schema["properties"]["id"],
              Json::parse(R"({"type": "integer", "description": "The app's id, from apps_list."})"));
    EXPECT_EQ(tools[7].schema["properties"]["version"],
              Json::parse(R"({"type": "integer", "description": "A version number from apps_versions."})"));
    const llm::ToolDef def = model_tool_def(tools[2]);
    EXPECT_EQ(def.name, "apps_versions");
    EXPECT_EQ(def.parameters, tools[2].schema);
}

TEST(LibraryTools, TheNoteOfASaveTakesTheTrimmedRequest) {
    EXPECT_EQ(describe_app_tool_call(Json("  fixed the header  ")), "Note: fixed the header");
    const std::string long_request = std::string(299, 'a') + "\xC3\xA9" + "b";  // 301 characters
    EXPECT_EQ(describe_app_tool_call(Json(long_request)), "Note: " + std::string(299, 'a') + "\xC3\xA9");
    EXPECT_EQ(describe_app_tool_call(Json(42)), "");
    EXPECT_EQ(describe_app_tool_call(Json(nullptr)), "");
    EXPECT_EQ(describe_app_tool_call(Json(" \t ")), "");
}

}  // namespace
}  // namespace brelin
