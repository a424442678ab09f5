#include "core/tools/offer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tools/catalogue.hpp"

namespace brelin::tools {
namespace {

std::vector<llm::ToolDef> defs(std::initializer_list<const char*> list) {
    std::vector<llm::ToolDef> out;
    for (const char* name : list) {
        llm::ToolDef def;
        def.name = name;
        def.description = std::string("test ") + name;
        out.push_back(std::move(def));
    }
    return out;
}

std::vector<std::string> names(const std::vector<llm::ToolDef>& list) {
    std::vector<std::string> out;
    for (const auto& def : list) out.push_back(def.name);
    return out;
}

TEST(ToolStatusText, LabelsByExactName) {
    const std::pair<const char*, const char*> cases[] = {
        {"render_ui", "Building the interface…"},
        {"render_openui", "Building the interface…"},
        {"split_ui", "Arranging the windows…"},
        {"request_tools", "Looking for a tool…"},
        {"list_dir", "Reading files…"},
        {"http_request", "Fetching from the web…"},
        {"folder_list", "Looking through a folder…"},
        {"vfile_info", "Looking through stored files…"},
        {"export_png", "Taking a picture of the app…"},
        {"invites_revoke_code", "Withdrawing invite codes…"},
        {"apps_diff", "Looking through an app's history…"},
        {"email_send", "Sending an email…"},
        {"sqlserver_execute", "Changing the database…"},
        {"postgres_schema", "Reading the database structure…"},
        {"Render_UI", "Working…"},
        {"github_search_issues", "Working…"},
        {"", "Working…"},
    };
    for (const auto& [name, label] : cases) EXPECT_EQ(tool_status_text(name), label) << name;
}

TEST(ToolStatusText, EveryBuiltinHasItsOwnLabelEndingInAnEllipsis) {
    std::vector<llm::ToolDef> all = tool_definitions();
    all.push_back(render_openui_tool());
    for (auto& def : citation_tool_definitions()) all.push_back(std::move(def));
    for (auto& def : invite_tool_definitions()) all.push_back(std::move(def));
    for (const auto& def : all) {
        const std::string_view label = tool_status_text(def.name);
        EXPECT_NE(label, "Working…") << def.name;
        EXPECT_TRUE(label.ends_with("…")) << def.name;
        EXPECT_FALSE(label.ends_with("...")) << def.name;
    }
}

TEST(PickRenderTool, KeepsExactlyOnePageTool) {
    struct Case {
        std::vector<llm::ToolDef> tools;
        bool prefer_openui;
        std::vector<std::string> expected;
    };
    Case cases[] = {
        {defs({"render_ui", "read_file", "render_openui"}), true, {"read_file", "render_openui"}},
        {defs({"render_ui", "read_file", "render_openui"}), false, {"render_ui", "read_file"}},
        {defs({"read_file", "list_dir"}), true, {"read_file", "list_dir", "render_ui"}},
        {defs({}), false, {"render_ui"}},
        {defs({}), true, {"render_ui"}},
        {defs({"render_ui", "x", "render_ui"}), false, {"render_ui", "x", "render_ui"}},
        {defs({"render_openui", "x"}), false, {"x", "render_ui"}},
    };
    for (auto& c : cases) {
        pick_render_tool(c.tools, c.prefer_openui);
        EXPECT_EQ(names(c.tools), c.expected);
    }
}

TEST(PickRenderTool, AppendsTheCatalogueDefinitionWhenMissing) {
    auto tools = defs({"read_file"});
    pick_render_tool(tools, true);
    ASSERT_EQ(tools.size(), 2u);
    const auto catalogue = tool_definitions();
    EXPECT_EQ(tools[1].description, catalogue[0].description);
    EXPECT_EQ(tools[1].parameters, catalogue[0].parameters);
    EXPECT_TRUE(tools[1].eager_input);
    // A definition already in the list is left as it was.
    auto kept = defs({"render_ui"});
    pick_render_tool(kept, false);
    EXPECT_EQ(kept[0].description, "test render_ui");
}

TEST(DropFolderTools, OnlyWithoutSharedFolders) {
    auto tools = defs({"render_ui", "list_folders", "folder_list", "read_file", "folder_search",
                       "folder_read", "folder_write", "folder_delete", "vfile_list"});
    EXPECT_FALSE(drop_folder_tools(tools, 3));
    EXPECT_EQ(tools.size(), 9u);
    EXPECT_TRUE(drop_folder_tools(tools, 0));
    EXPECT_EQ(names(tools), (std::vector<std::string>{"render_ui", "read_file", "vfile_list"}));
    EXPECT_FALSE(drop_folder_tools(tools, 0));

    auto one = defs({"a", "folder_read", "b"});
    EXPECT_TRUE(drop_folder_tools(one, 0));
    EXPECT_EQ(names(one), (std::vector<std::string>{"a", "b"}));
}

const std::string kPage300 = "<div class=\"card\">\n" + std::string(250, 'x') + "\n<p>Hello</p>\n</div>";

TEST(HtmlFromAnswer, FindsPages) {
    struct Case {
        std::string answer;
        std::optional<ExtractedPage> expected;
    };
    const std::string page = "<!doctype html><p>Hi there</p>";
    const std::string div150 = "<div>" + std::string(140, 'y') + "</div>";
    const Case cases[] = {
        // A fenced page in capitals, with a preface and a closing sentence.
        {"Here is your app:\n```HTML\n" + page + "\n```\nEnjoy it!\n",
         ExtractedPage{page, "Here is your app:\n\nEnjoy it!"}},
        {"```html\n  <b>tiny page body here</b>  \n```", ExtractedPage{"<b>tiny page body here</b>", ""}},
        // Fewer than 21 bytes inside the fence.
        {"```html\n<b>short</b>\n```", std::nullopt},
        // A fence that leads nowhere is final.
        {"<html><body>x</body></html>\n```html", std::nullopt},
        {"<html><body>x</body></html>\n```html\n<p>never closed, long enough</p>", std::nullopt},
        // The whole answer is a document, however short.
        {"  \n <HTML><b>x</b></HTML> \n", ExtractedPage{"<HTML><b>x</b></HTML>", ""}},
        {"<!DOCTYPE html>", ExtractedPage{"<!DOCTYPE html>", ""}},
        // A page after a preface needs more than 200 bytes, a final ">" and an end tag.
        {"Sure, here it is:\n" + div150, std::nullopt},
        {"Sure, here it is:\n  " + kPage300 + "\n", ExtractedPage{kPage300, "Sure, here it is:"}},
        {"Sure:\n" + kPage300 + "\nThat's it.", std::nullopt},
        {"Intro\n<section>\n" + kPage300, ExtractedPage{"<section>\n" + kPage300, "Intro"}},
        {"Just words, no page.", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = html_from_answer(c.answer);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.answer;
        if (got) {
            EXPECT_EQ(got->html, c.expected->html) << c.answer;
            EXPECT_EQ(got->rest, c.expected->rest) << c.answer;
        }
    }
}

TEST(HtmlFromAnswer, TrimsUnicodeWhiteSpace) {
    const auto got = html_from_answer("\u3000\u00a0<html>page</html>\u2003");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->html, "<html>page</html>");
}

TEST(TruncateWithNote, CutsAtCharacterBoundaries) {
    struct Case {
        std::string text;
        std::size_t budget;
        std::string expected;
    };
    const Case cases[] = {
        {"0123456789", 4, "0123\n…[truncated 6 bytes]"},
        {"0123456789", 10, "0123456789"},
        {"0123456789", 11, "0123456789"},
        {"hello", 0, "\n…[truncated 5 bytes]"},
        // "é" is two bytes, "€" three: a cut inside a character keeps only what comes before it.
        {"ab€cd", 3, "ab\n…[truncated 5 bytes]"},
        {"ab€cd", 4, "ab\n…[truncated 5 bytes]"},
        {"ab€cd", 5, "ab€\n…[truncated 2 bytes]"},
        {"é", 1, "\n…[truncated 2 bytes]"},
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_with_note(c.text, c.budget), c.expected) << c.text;
}

}  // namespace
}  // namespace brelin::tools
