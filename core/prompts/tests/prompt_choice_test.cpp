#include "core/prompts/prompt_choice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/prompts/blocks.hpp"
#include "core/prompts/library_settings.hpp"
#include "core/prompts/saved.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "store/sqlite/tests/fixture.hpp"

namespace brelin::prompts {
namespace {

using nlohmann::json;

class PromptChoice : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = open_sqlite_store(dir_.file("library.sqlite"), testing::test_folders());
        ASSERT_TRUE(opened) << opened.error().text();
        store_ = *opened;
        folder_ = dir_.path() / "prompts";
    }
    std::vector<std::string> offered(std::span<const llm::ToolDef> extra, bool citations, bool openui) {
        std::vector<std::string> names;
        for (const auto& tool : offered_tools_for_test(*store_, extra, citations, openui))
            names.push_back(tool.name);
        return names;
    }
    testing::TempDir dir_;
    std::shared_ptr<SqliteStore> store_;
    std::filesystem::path folder_;
};

bool has(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(PromptChoice, SettingsReadExactly) {
    struct Case {
        const char* key;
        const char* value;
        bool on;
    };
    const Case cases[] = {
        {"prompt_mode", " auto ", true},        {"prompt_mode", "auto", true},
        {"prompt_mode", "Auto", false},         {"prompt_mode", "manual", false},
        {"prompt_parts_review", "1", true},     {"prompt_parts_review", "11", false},
        {"prompt_parts_review", "true", false}, {"model_tools_review", "1", true},
        {"model_tools_review", " 1", false},
    };
    for (const auto& c : cases) {
        store_->meta_set(c.key, c.value);
        bool on = std::string_view(c.key) == "prompt_mode"           ? prompt_mode_is_auto(*store_)
                  : std::string_view(c.key) == "prompt_parts_review" ? prompt_parts_review_on(*store_)
                                                                     : model_tools_review_on(*store_);
        EXPECT_EQ(on, c.on) << c.key << "=" << c.value;
    }
}

TEST_F(PromptChoice, SwitchedOffListOnANewLibraryIsWrittenOnce) {
    EXPECT_EQ(tools_switched_off(*store_), std::vector<std::string>{"run_command"});
    EXPECT_EQ(store_->meta_get("model_tools_off"), "[\"run_command\"]");
    EXPECT_EQ(store_->meta_get("model_tools_defaulted"), "[\"run_command\"]");
    // Once defaulted, the list is only read: a list the person changed is not written over.
    store_->meta_set("model_tools_off", "[\" http_request \",\"render_ui\"]");
    EXPECT_EQ(tools_switched_off(*store_), std::vector<std::string>{"http_request"});
    EXPECT_EQ(store_->meta_get("model_tools_off"), "[\" http_request \",\"render_ui\"]");
}

TEST_F(PromptChoice, PromptForWindowsAndActivePrompt) {
    EXPECT_EQ(prompt_for_windows("compact", true), "multiple-windows");
    EXPECT_EQ(prompt_for_windows("compact", false), "compact");
    EXPECT_EQ(prompt_for_windows("scholar", true), "scholar");
    EXPECT_FALSE(prompt_is_scholar(folder_));
    ASSERT_TRUE(set_active_prompt(folder_, "openui"));
    EXPECT_TRUE(prompt_is_openui(folder_));
    ASSERT_TRUE(set_active_prompt(folder_, "scholar"));
    EXPECT_TRUE(prompt_is_scholar(folder_));
    EXPECT_FALSE(prompt_is_openui(folder_));
}

TEST_F(PromptChoice, OfferedToolsOfATest) {
    auto names = offered({}, false, false);
    EXPECT_EQ(names.front(), "render_ui");
    EXPECT_FALSE(has(names, "run_command"));  // switched off by default
    EXPECT_FALSE(has(names, "render_openui"));
    EXPECT_FALSE(has(names, "set_citations"));
    EXPECT_TRUE(has(names, "folder_read"));  // the seeded folders are shared

    const std::vector<llm::ToolDef> connector{{"sqlite_query", "Runs SQL.", json::object(), false}};
    tools_switched_off(*store_);
    store_->meta_set("model_tools_off", "[\"http_request\"]");
    ASSERT_TRUE(store_->remove_folder("pictures"));
    ASSERT_TRUE(store_->remove_folder("documents"));
    names = offered(connector, true, true);
    EXPECT_TRUE(has(names, "run_command"));
    EXPECT_FALSE(has(names, "http_request"));
    EXPECT_TRUE(has(names, "set_citations"));
    EXPECT_TRUE(has(names, "render_openui"));
    EXPECT_EQ(names.back(), "sqlite_query");
    for (const char* folder_tool :
         {"list_folders", "folder_list", "folder_search", "folder_read", "folder_write", "folder_delete"}) {
        EXPECT_FALSE(has(names, folder_tool)) << folder_tool;
    }
}

TEST_F(PromptChoice, MergedPartsOfEveryPrompt) {
    auto usual = compose_prompt_parts(folder_, false);
    EXPECT_EQ(usual.name, "compact");
    ASSERT_EQ(usual.parts.size(), usual.in_usual.size());
    const auto compact = *prompt_parts(folder_, "compact");
    EXPECT_GT(usual.parts.size(), compact.size());

    // The usual prompt's parts keep their order; every part of it is marked, the others are not.
    std::vector<Part> marked;
    for (std::size_t i = 0; i < usual.parts.size(); ++i) {
        if (usual.in_usual[i]) marked.push_back(usual.parts[i]);
    }
    EXPECT_EQ(marked, compact);

    // Each title comes once; the parts only the window prompt has are not merged into the compact one.
    std::set<std::string> titles;
    std::set<std::string> compact_titles;
    for (const auto& part : compact) {
        if (auto parsed = parse_prompt_part(part_text(part))) compact_titles.insert(parsed->title);
    }
    for (const auto& part : usual.parts) {
        auto parsed = parse_prompt_part(part_text(part));
        if (!parsed) continue;
        EXPECT_TRUE(titles.insert(parsed->title).second) << parsed->title;
    }
    for (const auto& part : *prompt_parts(folder_, "multiple-windows")) {
        auto parsed = parse_prompt_part(part_text(part));
        if (!parsed || compact_titles.contains(parsed->title)) continue;
        EXPECT_FALSE(titles.contains(parsed->title)) << parsed->title;
    }
    // The scholar prompt's citations part is among them.
    bool citations = false;
    for (const auto& part : *prompt_parts(folder_, "scholar"))
        citations = citations || part.block == "citations";
    if (citations) {
        EXPECT_TRUE(std::any_of(usual.parts.begin(), usual.parts.end(),
                                [](const Part& p) { return p.block == "citations"; }));
    }

    auto windows = compose_prompt_parts(folder_, true);
    EXPECT_EQ(windows.name, "multiple-windows");
}

TEST(OpenUiPatchCheck, Cases) {
    EXPECT_EQ(openui_patch_check("  ", false, std::nullopt).error(), "Missing `code`.");
    EXPECT_EQ(openui_patch_check(" root = Stack() \n", false, "old").value(), "root = Stack()");
    EXPECT_EQ(openui_patch_check(" b = Text(\"x\")\n", true, "a = 1\n\n").value(), "a = 1\nb = Text(\"x\")");
    EXPECT_EQ(openui_patch_check("b = 2", true, std::nullopt).error(),
              "There is no OpenUI app on screen to patch. Send the whole program with `patch: false`.");
}

llm::ChatMessage call(std::string id, std::string name, json input) {
    return {llm::MessageRole::Assistant,
            {llm::AnswerBlock::tool_call({std::move(id), std::move(name), std::move(input)})}};
}
llm::ChatMessage result(std::string id, bool error = false) {
    return {llm::MessageRole::User, {llm::AnswerBlock::tool_result({std::move(id), "ok", error})}};
}

TEST(OpenUiOnScreen, ReplaysSuccessfulCalls) {
    std::vector<llm::ChatMessage> messages{
        call("1", "render_openui", {{"code", "a = 1"}, {"patch", false}}),
        result("1"),
        call("2", "render_openui", {{"code", "b = 2"}, {"patch", true}}),
        result("2"),
        call("3", "render_openui", {{"code", "c = 3"}, {"patch", true}}),
        result("3", true),
        call("4", "apps_open", {{"window", 1}}),
        result("4"),
    };
    EXPECT_EQ(openui_on_screen(messages), "a = 1\nb = 2");

    // A different app opened in window 0 replaces it; a later patch then fails and leaves nothing.
    messages.push_back(call("5", "apps_open", {{"window", 0}}));
    messages.push_back(result("5"));
    EXPECT_EQ(openui_on_screen(messages), std::nullopt);
    messages.push_back(call("6", "render_openui", {{"code", "d = 4"}, {"patch", true}}));
    messages.push_back(result("6"));
    EXPECT_EQ(openui_on_screen(messages), std::nullopt);

    messages.push_back(call("7", "render_openui", {{"code", "e = 5"}}));
    messages.push_back(result("7"));
    messages.push_back(call("8", "render_ui", {{"html", "<p>"}}));
    EXPECT_EQ(openui_on_screen(messages), "e = 5");  // no result yet for the HTML app
    messages.push_back(result("8"));
    EXPECT_EQ(openui_on_screen(messages), std::nullopt);
}

}  // namespace
}  // namespace brelin::prompts
