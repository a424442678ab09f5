#include "core/prompts/prompt_test.hpp"

#include <gtest/gtest.h>

#include "core/openui/openui_page.hpp"
#include "core/prompts/embedded.hpp"

namespace brelin::prompts {
namespace {

using nlohmann::json;

llm::ModelAnswer answer_with(std::vector<llm::AnswerBlock> blocks,
                             llm::StopReason stop = llm::StopReason::tool_use()) {
    return {std::move(stop), std::move(blocks), {120, 45, 30, 0}};
}

llm::AnswerBlock call(std::string name, json input) {
    return llm::AnswerBlock::tool_call({"id-" + name, std::move(name), std::move(input)});
}

// The data a page's one script holds, read back as the page's JavaScript would read it.
json page_data(const std::string& page) {
    const std::string start = "const DATA = ";
    auto from = page.find(start);
    auto to = page.find(";\n(function", from);
    EXPECT_NE(from, std::string::npos);
    EXPECT_NE(to, std::string::npos);
    from += start.size();
    return json::parse(page.substr(from, to - from));
}

TEST(PromptTestReport, SummaryText) {
    PromptTestSide manual{.name = "Manual", .system = std::string(12345, 'x'), .total_ms = 8549};
    manual.tools.assign(20, "tool");
    PromptTestSide automatic{.name = "Automatic", .system = "é", .total_ms = 49.9};
    EXPECT_EQ(prompt_test_summary(manual, automatic),
              "Manual: 12345 characters, 20 tools, 8.5 s. Automatic: 1 characters, 0 tools, 0.0 s.");
}

TEST(PromptTestReport, RecordsTheRenderCallAndTheOthers) {
    PromptTestSide side;
    auto standalone = [](std::string html) { return "[standalone]" + html; };
    record_answer(
        side,
        answer_with({llm::AnswerBlock::text("Here it is."),
                     call("write_file", {{"path", "notes.txt"}, {"content", std::string(300, 'a')}}),
                     call("render_ui", {{"title", "Clock"}, {"html", "<p>tick</p>"}}),
                     call("render_ui", {{"title", "No page"}})}),
        standalone);
    EXPECT_EQ(side.text, "Here it is.");
    EXPECT_EQ(side.stop, "ToolUse");
    EXPECT_EQ(side.input_tokens, 120u);
    EXPECT_EQ(side.output_tokens, 45u);
    EXPECT_EQ(side.cache_read_tokens, 30u);
    EXPECT_EQ(side.app_title, "Clock");
    EXPECT_EQ(side.app_source, "<p>tick</p>");
    EXPECT_EQ(side.app_page, "[standalone]<p>tick</p>");
    EXPECT_FALSE(side.openui);
    ASSERT_EQ(side.calls.size(), 2u);
    EXPECT_TRUE(side.calls[0].starts_with("write_file {\"content\":\"aaa"));
    EXPECT_EQ(side.calls[0].size(), std::string("write_file ").size() + 200);
    EXPECT_EQ(side.calls[1], "render_ui {\"title\":\"No page\"}");

    PromptTestSide openui;
    record_answer(openui, answer_with({call("render_openui", {{"title", 5}, {"code", " root = Card() "}})}),
                  {});
    EXPECT_TRUE(openui.openui);
    EXPECT_EQ(openui.app_title, "");
    EXPECT_EQ(openui.app_source, " root = Card() ");
    EXPECT_EQ(openui.app_page, openui_page("", " root = Card() "));
    EXPECT_NE(openui.app_page->find("root = Card()\n</script>"), std::string::npos);

    PromptTestSide words;
    record_answer(words, answer_with({llm::AnswerBlock::text("Just words.")}, llm::StopReason::end_turn()),
                  {});
    EXPECT_EQ(words.app_page, std::nullopt);
    EXPECT_EQ(words.stop, "EndTurn");
}

TEST(PromptTestReport, CutOffAnswerIsAnErrorNotAnApp) {
    PromptTestSide side;
    record_answer(side,
                  answer_with({llm::AnswerBlock::text("Half"), call("render_ui", {{"html", "<p>half"}})},
                              llm::StopReason::cut_off()),
                  {});
    EXPECT_EQ(side.error, "The model's answer was cut off.");
    EXPECT_EQ(side.app_page, std::nullopt);
    EXPECT_EQ(side.calls, (std::vector<std::string>{"render_ui {\"html\":\"<p>half\"}"}));
    EXPECT_EQ(side.input_tokens, 0u);
    EXPECT_EQ(side.stop, "");
}

TEST(PromptTestReport, PageHoldsItsDataSafely) {
    const std::string template_text(embedded_prompt_test_page());
    ASSERT_NE(template_text.find("/*DATA*/null"), std::string::npos);
    EXPECT_NE(template_text.find("<title>Prompt test</title>"), std::string::npos);

    PromptTestReport report;
    report.request = "a page </script><!-- with \u2028 and \u2029 </SCRIPT>";
    report.prompt = "Compact";
    report.model = "local:llama3";
    report.parallel = true;
    report.sides[0].name = "Manual";
    report.sides[0].app_page = "<html><script>x()</script></html>";
    report.sides[0].error = "500 boom";
    report.sides[1].name = "Automatic";
    report.sides[1].decisions = json{{"why", "w"}, {"parts", json::array()}};
    const std::string page = prompt_test_page(report);

    // One script element: the data can neither end it nor open a comment in it.
    auto count = [&](std::string_view needle) {
        std::size_t n = 0;
        for (auto at = page.find(needle); at != std::string::npos; at = page.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("</script"), 1u);
    EXPECT_EQ(count("<!--"), 0u);
    EXPECT_EQ(count("\u2028"), 0u);
    EXPECT_EQ(count("/*DATA*/"), 0u);
    const json data = page_data(page);
    EXPECT_EQ(data, json::parse(to_json_text(prompt_test_report_json(report))));
    EXPECT_EQ(data["request"], report.request);
    EXPECT_EQ(data["clarifier"], nullptr);
    EXPECT_EQ(data["sides"][0]["error"], "500 boom");
    EXPECT_EQ(data["sides"][0]["decisions"], nullptr);
    EXPECT_EQ(data["sides"][1]["decisions"]["why"], "w");
}

TEST(PromptTestReport, SideKeysInOrder) {
    auto side = prompt_test_side_json(PromptTestSide{});
    std::vector<std::string> keys;
    for (auto& [key, value] : side.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "name",       "prompt",   "system",       "tools",         "tools_chars",
                        "sections",   "left_out", "decisions",    "prompt_ms",     "first_text_ms",
                        "model_ms",   "total_ms", "input_tokens", "output_tokens", "cache_read_tokens",
                        "stop",       "error",    "text",         "app_title",     "app_page",
                        "app_source", "openui",   "calls"}));
    EXPECT_EQ(clarifier_state_word(true), "\"settled\"");
    EXPECT_EQ(clarifier_state_word(false), "\"unasked\"");
}

TEST(PromptTestReport, ToolsChars) {
    std::vector<llm::ToolDef> tools{{"a", "Läuft.", json{{"type", "object"}}, false},
                                    {"b", "", json::object(), false}};
    EXPECT_EQ(tools_chars(tools), 6u + 17u + 0u + 2u);
}

}  // namespace
}  // namespace brelin::prompts
