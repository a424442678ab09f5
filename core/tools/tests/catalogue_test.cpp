#include "base/tests/build_paths.hpp"
#include "core/tools/catalogue.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace brelin::tools {
namespace {

// A definition as the Anthropic Messages API receives it; the golden file holds one per line.
std::string wire_text(const llm::ToolDef& def) {
    Json wire = Json::object();
    wire["name"] = def.name;
    wire["description"] = def.description;
    wire["input_schema"] = def.parameters;
    if (def.eager_input) wire["eager_input_streaming"] = true;
    return to_json_text(wire);
}

std::vector<std::string> golden_lines() {
    std::ifstream in(build_paths::source_dir().string() + "/core/tools/tests/data/tool_definitions.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<llm::ToolDef> every_builtin() {
    std::vector<llm::ToolDef> all = tool_definitions();
    all.push_back(render_openui_tool());
    for (auto& def : citation_tool_definitions()) all.push_back(std::move(def));
    for (auto& def : invite_tool_definitions()) all.push_back(std::move(def));
    return all;
}

const llm::ToolDef& find(const std::vector<llm::ToolDef>& defs, const std::string& name) {
    for (const auto& def : defs) {
        if (def.name == name) return def;
    }
    throw std::runtime_error("no tool " + name);
}

std::vector<std::string> names(const std::vector<llm::ToolDef>& defs) {
    std::vector<std::string> out;
    for (const auto& def : defs) out.push_back(def.name);
    return out;
}

TEST(ToolCatalogue, EveryDefinitionSerialisesByteForByteAsTheGolden) {
    const std::vector<std::string> golden = golden_lines();
    const std::vector<llm::ToolDef> all = every_builtin();
    ASSERT_EQ(golden.size(), 37u);
    ASSERT_EQ(all.size(), golden.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(wire_text(all[i]), golden[i]) << all[i].name;
    }
}

TEST(ToolCatalogue, BuiltinsComeInOfferOrderAndTwoCallsAgree) {
    const std::vector<std::string> expected{"render_ui",         "split_ui",
                                            "read_window",       "read_file",
                                            "write_file",        "list_dir",
                                            "http_request",      "open_url",
                                            "list_folders",      "folder_list",
                                            "folder_search",     "folder_read",
                                            "folder_write",      "folder_delete",
                                            "database_exists",   "convert_datafile_to_db",
                                            "vfile_save",        "create_presentation",
                                            "export_pdf",        "export_png",
                                            "vfile_list",        "vfile_info",
                                            "vfile_read",        "vfile_open",
                                            "vfile_export",      "vfile_delete",
                                            "create_theme",      "create_design_system",
                                            "get_design_system", "run_command"};
    const auto first = tool_definitions();
    EXPECT_EQ(names(first), expected);
    const auto second = tool_definitions();
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(wire_text(first[i]), wire_text(second[i]));

    EXPECT_EQ(names(invite_tool_definitions()),
              (std::vector<std::string>{"invites_list", "invites_show", "invites_create", "invites_revoke",
                                        "invites_revoke_code"}));
    EXPECT_EQ(names(citation_tool_definitions()), std::vector<std::string>{"set_citations"});
    EXPECT_EQ(render_openui_tool().name, "render_openui");
}

TEST(ToolCatalogue, NamesAreUniqueLowerCaseWords) {
    std::set<std::string> seen;
    const std::regex form("[a-z]+(_[a-z]+)*");
    for (const auto& def : every_builtin()) {
        EXPECT_TRUE(seen.insert(def.name).second) << def.name;
        EXPECT_TRUE(std::regex_match(def.name, form)) << def.name;
        EXPECT_EQ(def.description.find('\n'), std::string::npos) << def.name;
        EXPECT_EQ(def.parameters.at("type"), "object") << def.name;
    }
}

TEST(ToolCatalogue, ExactlySevenToolsStreamTheirInputEarly) {
    std::set<std::string> eager;
    for (const auto& def : every_builtin()) {
        if (def.eager_input) eager.insert(def.name);
    }
    EXPECT_EQ(eager, (std::set<std::string>{"render_ui", "split_ui", "write_file", "folder_write",
                                            "vfile_save", "create_presentation", "render_openui"}));
}

TEST(ToolCatalogue, SchemasWithoutRequiredArgumentsHaveNoRequiredMember) {
    const auto all = every_builtin();
    for (const char* name : {"split_ui", "vfile_save", "export_pdf", "export_png", "vfile_list",
                             "get_design_system", "invites_list", "invites_create", "list_folders"}) {
        EXPECT_FALSE(find(all, name).parameters.contains("required")) << name;
    }
    const auto& list_folders = find(all, "list_folders").parameters;
    EXPECT_EQ(to_json_text(list_folders), R"({"properties":{},"type":"object"})");
    EXPECT_EQ(find(all, "http_request").parameters.at("required"), Json::array({"url"}));
    EXPECT_EQ(find(all, "http_request").parameters.at("properties").at("method").at("enum"),
              Json::array({"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"}));
    EXPECT_EQ(find(all, "invites_revoke_code").parameters.at("required"), Json::array({"code"}));
}

TEST(ToolCatalogue, ParagraphsAreJoinedByRunsOfSpaces) {
    const auto all = every_builtin();
    const auto runs = [](const std::string& text, std::size_t width) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] != ' ') {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < text.size() && text[j] == ' ') ++j;
            if (j - i == width) ++count;
            if (j - i > 1) {
                EXPECT_EQ(j - i, width);
            }
            i = j;
        }
        return count;
    };
    EXPECT_EQ(runs(find(all, "split_ui").description, 17), 5u);
    EXPECT_EQ(runs(find(all, "create_presentation").description, 17), 3u);
    EXPECT_EQ(runs(find(all, "set_citations").description, 13), 2u);
}

TEST(ToolCatalogue, WrittenOutMembersAreSortedAndBoundsKeepTheirNumberKind) {
    const auto all = every_builtin();
    const std::string render = to_json_text(find(all, "render_ui").parameters);
    EXPECT_LT(render.find("\"html\""), render.find("\"title\""));
    EXPECT_LT(render.find("\"description\""), render.find("\"type\""));

    const auto& theme = find(all, "create_theme").parameters.at("properties");
    EXPECT_EQ(
        to_json_text(theme.at("logo_opacity")),
        R"({"description":"Opacity of the logo, default 0.9. Use a lower value (0.15-0.3) for a big watermark.","maximum":1,"minimum":0.1,"type":"number"})");
    const auto& invites = find(all, "invites_create").parameters.at("properties");
    EXPECT_EQ(to_json_text(invites.at("credit_usd").at("minimum")), "0");
    EXPECT_EQ(to_json_text(invites.at("days").at("maximum")), "3650");
    const auto& png = find(all, "export_png").parameters.at("properties").at("scale");
    EXPECT_EQ(to_json_text(png.at("minimum")), "1");
    EXPECT_EQ(to_json_text(png.at("maximum")), "3");
    EXPECT_EQ(find(all, "open_url").parameters.at("properties").at("url").at("description"),
              "Address (\"example.com\" is fine) or a search query.");
}

TEST(ToolCatalogue, CitationSchemaIsClosed) {
    const auto citations = citation_tool_definitions();
    ASSERT_EQ(citations.size(), 1u);
    const Json& schema = citations[0].parameters;
    EXPECT_EQ(schema.at("additionalProperties"), false);
    const Json& list = schema.at("properties").at("citations");
    EXPECT_EQ(list.at("minItems"), 1);
    EXPECT_FALSE(list.contains("description"));
    EXPECT_EQ(list.at("items").at("additionalProperties"), false);
    EXPECT_EQ(list.at("items").at("required"), Json::array({"id", "title", "claim"}));
}

}  // namespace
}  // namespace brelin::tools
