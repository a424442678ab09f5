#include "core/prompts/parts.hpp"

#include <gtest/gtest.h>

namespace brelin::prompts {
namespace {

std::vector<std::string> texts_of(std::string_view prompt_id) {
    return part_texts(blocks_as_parts(find_builtin_prompt(prompt_id)->blocks));
}

Part own(std::string text) {
    return Part{std::nullopt, std::move(text)};
}
Part edited(std::string block, std::string text) {
    return Part{std::move(block), std::move(text)};
}

TEST(PartText, OwnTextWinsEvenWhenEmpty) {
    EXPECT_EQ(part_text(edited("intro", "")), "");
    EXPECT_EQ(part_text(block_part("intro")), *find_block("intro"));
    EXPECT_EQ(part_text(block_part("no-such-block")), "");
    EXPECT_EQ(part_text(Part{}), "");
    std::string joined;
    std::vector<Part> parts = {own("a"), block_part("no-such-block"), own("b")};
    append_part_texts(parts, joined);
    EXPECT_EQ(joined, "ab");
}

TEST(NormaliseParts, DropsCopiesAndEmptyParts) {
    std::vector<Part> parts = {edited("themes", std::string(*find_block("themes"))),
                               edited("intro", ""),
                               block_part("no-such-block"),
                               own(""),
                               Part{},
                               own("# Mine\n"),
                               edited("games", "# Games\nshorter\n")};
    auto normal = normalise_parts(parts);
    ASSERT_EQ(normal.size(), 3u);
    EXPECT_EQ(normal[0], block_part("themes"));
    EXPECT_EQ(normal[1], own("# Mine\n"));
    EXPECT_EQ(normal[2], edited("games", "# Games\nshorter\n"));
}

TEST(TextToParts, BuiltinPromptsComeBackAsTheirBlocks) {
    for (const auto& recipe : builtin_recipes()) {
        auto parts = text_to_parts(*builtin_prompt_text(recipe.id), {});
        EXPECT_EQ(parts, blocks_as_parts(recipe.blocks)) << recipe.id;
    }
    EXPECT_EQ(text_to_parts(*builtin_prompt_text("compact"), {}).size(), 31u);
    EXPECT_EQ(text_to_parts(*builtin_prompt_text("original"), {}).size(), 28u);
    EXPECT_TRUE(text_to_parts("", {}).empty());
}

TEST(TextToParts, EditedSectionNamesItsBlockByTitle) {
    std::string edited_themes = "# Themes\nMy own rules for themes.\n\n";
    std::string text = std::string(*find_block("intro")) + edited_themes + std::string(*find_block("games"));
    auto parts = text_to_parts(text, {});
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], block_part("intro"));
    EXPECT_EQ(parts[1], edited("themes", edited_themes));
    EXPECT_EQ(parts[2], block_part("games"));

    auto original_hints = blocks_as_parts(find_builtin_prompt("original")->blocks);
    auto hinted = text_to_parts(text, original_hints);
    EXPECT_EQ(hinted[1], edited("themes-original", edited_themes));
}

TEST(TextToParts, UnknownTitlesAndLeadingText) {
    auto parts = text_to_parts("Hello, I am a custom assistant.\n\n# My rules\nBe brief.\n", {});
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], edited("intro", "Hello, I am a custom assistant.\n\n"));
    EXPECT_EQ(parts[1], own("# My rules\nBe brief.\n"));
}

TEST(TextToParts, SeveralHeadingBlocksRunOverDeeperHeadings) {
    std::string openui(*find_block("openui"));
    std::string changed = openui;
    changed.replace(changed.find("short program"), 13, "compact program");
    std::string tail = "## Games\nMy games.\n";
    auto parts = text_to_parts(changed + "## Extra\nmore\n" + tail, {});
    ASSERT_EQ(parts.size(), 1u);  // level-2 sections after it belong to it too
    EXPECT_EQ(parts[0].block, "openui");

    auto with_next = text_to_parts(changed + "# Themes\nx\n", {});
    ASSERT_EQ(with_next.size(), 2u);
    EXPECT_EQ(with_next[0], edited("openui", changed));

    // An edited single-heading block stops at the very next heading.
    auto games = text_to_parts("## Games\nMine.\n### Detail\nmore\n", {});
    ASSERT_EQ(games.size(), 2u);
    EXPECT_EQ(games[0], edited("games", "## Games\nMine.\n"));
    EXPECT_EQ(games[1], own("### Detail\nmore\n"));
}

TEST(TextToParts, TrailingWhiteSpaceCountsOnlyAtTheEnd) {
    std::string games(*find_block("games"));
    std::string trimmed_games = games.substr(0, games.size() - 1);  // one line feed fewer
    auto last = text_to_parts(std::string(*find_block("themes")) + trimmed_games, {});
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[1], block_part("games"));

    auto earlier = text_to_parts(trimmed_games + std::string(*find_block("themes")), {});
    ASSERT_EQ(earlier.size(), 2u);
    EXPECT_EQ(earlier[0], edited("games", trimmed_games));
    EXPECT_EQ(earlier[1], block_part("themes"));
}

TEST(PromptPartsForRequest, CompactWithoutWindows) {
    auto chosen = prompt_parts_for_request(texts_of("compact"), false);
    for (const char* left_out :
         {"games", "learning-and-the-real-world", "charts-and-dashboards", "calculators-and-converters",
          "music-and-audio", "web-news-and-video", "more-than-one-window"}) {
        auto block = *find_block(left_out);
        auto heading_line = std::string(block.substr(0, block.find('\n') + 1));
        EXPECT_EQ(chosen.text.find(heading_line), std::string::npos) << left_out;
    }
    ASSERT_GE(chosen.sections.size(), 2u);
    EXPECT_EQ(chosen.sections[0], "Windows");
    EXPECT_EQ(chosen.sections[1], "Stored files");
    EXPECT_EQ(std::count(chosen.sections.begin(), chosen.sections.end(), "How to respond"), 0);
    EXPECT_NE(chosen.text.find("# How to respond\n"), std::string::npos);
    EXPECT_EQ(chosen.text.find("<!--"), std::string::npos);

    auto with_windows = prompt_parts_for_request(texts_of("compact"), true);
    EXPECT_NE(std::find(with_windows.sections.begin(), with_windows.sections.end(), "More than one window"),
              with_windows.sections.end());
}

TEST(PromptPartsByChoice, ToolsDecideMarkedPartsAndTheirChildren) {
    std::vector<std::string> texts = {"# Intro\nhello\n",
                                      "## Email (`email`)\n<!-- tools: email_* -->\nmail\n",
                                      "### Drafts\nunder mail\n", "## Notes\nnotes\n"};
    std::vector<std::string> offered = {"render_ui", "sqlite_query"};
    auto chosen = prompt_parts_by_choice(texts, offered, false);
    EXPECT_EQ(chosen.text, "# Intro\nhello\n## Notes\nnotes\n");
    EXPECT_TRUE(chosen.sections.empty());

    offered.push_back("email_send");
    auto with_mail = prompt_parts_by_choice(texts, offered, false);
    EXPECT_EQ(with_mail.text,
              "# Intro\nhello\n## Email (`email`)\nmail\n### Drafts\nunder mail\n## Notes\nnotes\n");
    EXPECT_EQ(with_mail.sections, std::vector<std::string>{"Email (`email`)"});
}

TEST(ParsePromptPart, HeadingMarkerAndChars) {
    auto part = parse_prompt_part("#### Word\r\n<!-- tools: a*; mode: auto -->\nbody é\n");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->title, "Word");
    EXPECT_EQ(part->level, 4);
    EXPECT_EQ(part->marker, (PartMarker{{"a*"}, true, false}));
    EXPECT_EQ(part->chars, char_count("#### Word\r\nbody é\n"));

    auto plain = parse_prompt_part("# Title\nAn ordinary sentence.\n");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->marker);
    EXPECT_FALSE(part_tools_absent(*plain, {}));
    EXPECT_FALSE(tools_match_patterns(*plain, RequestContext{.tools_used = {"a"}}));

    EXPECT_FALSE(parse_prompt_part("####### Seven\n"));
    EXPECT_FALSE(parse_prompt_part("#Letter\n"));
    EXPECT_FALSE(parse_prompt_part("text first\n# Heading\n"));
    EXPECT_FALSE(parse_prompt_part(""));
}

TEST(StripPromptMarkers, KeepsMarkersInsideFences) {
    std::string text =
        "# T\n<!-- tools: a -->\nbody\n```\n<!-- tools: b -->\n```\n  <!-- mode: auto -->\nend";
    EXPECT_EQ(strip_prompt_markers(text), "# T\nbody\n```\n<!-- tools: b -->\n```\nend");
    auto part = parse_prompt_part(text);
    EXPECT_EQ(part->chars, char_count("# T\nbody\n```\n<!-- tools: b -->\n```\nend"));
    EXPECT_EQ(strip_prompt_markers("<!-- just a comment -->\n"), "<!-- just a comment -->\n");
}

TEST(NameMatchesPattern, PrefixAndExact) {
    std::vector<std::string> email = {"email_*"};
    EXPECT_TRUE(name_matches_pattern(email, "email_send"));
    EXPECT_FALSE(name_matches_pattern(email, "mail_send"));
    std::vector<std::string> exact = {"email"};
    EXPECT_FALSE(name_matches_pattern(exact, "email_send"));
    EXPECT_TRUE(name_matches_pattern(exact, "email"));
    EXPECT_FALSE(name_matches_pattern({}, "email"));
    std::vector<std::string> star = {"*"};
    EXPECT_TRUE(name_matches_pattern(star, "anything"));
}

TEST(PartTests, AbsentMatchingAndDoubt) {
    auto part = *parse_prompt_part("## Mail\n<!-- tools: email_* -->\n");
    EXPECT_TRUE(part_tools_absent(part, {}));
    std::vector<std::string> names = {"render_ui", "email_read_message"};
    EXPECT_FALSE(part_tools_absent(part, names));

    RequestContext context;
    EXPECT_FALSE(tools_match_patterns(part, context));
    context.tools_wanted = {"email_send"};
    EXPECT_TRUE(tools_match_patterns(part, context));

    EXPECT_FALSE(tool_in_doubt(context, "render_ui"));
    EXPECT_FALSE(tool_in_doubt(context, "render_openui"));
    EXPECT_FALSE(tool_in_doubt(context, "email_send"));
    EXPECT_TRUE(tool_in_doubt(context, "sqlite_query"));
    context.tools_used = {"sqlite_query"};
    EXPECT_FALSE(tool_in_doubt(context, "sqlite_query"));

    EXPECT_TRUE(is_how_to_respond_part("How to respond"));
    EXPECT_FALSE(is_how_to_respond_part("How to Respond"));
}

TEST(ShortenForQuestion, CollapsesAndCuts) {
    EXPECT_EQ(shorten_for_question("  a \n\t b  c "), "a b c");
    std::string exact(300, 'x');
    EXPECT_EQ(shorten_for_question(exact), exact);
    EXPECT_EQ(shorten_for_question(exact + "y"), exact + "…");
    EXPECT_EQ(shorten_for_question("a\u00a0b"), "a b");
}

TEST(EveryNameInText, WordBeginnings) {
    std::vector<std::string> names = {"todo", "list"};
    EXPECT_TRUE(every_name_in_text(names, "A todo-lists app"));
    EXPECT_FALSE(every_name_in_text(names, "My To-Do lists"));
    EXPECT_TRUE(every_name_in_text(names, "TODO LIST"));
    EXPECT_FALSE(every_name_in_text({}, "todo list"));
    std::vector<std::string> accented = {"café"};
    EXPECT_TRUE(every_name_in_text(accented, "CAFÉS nearby"));
}

TEST(NameLists, Helpers) {
    std::vector<std::string> names = {"render_ui", "render_openui", " email_send ", "", "sqlite_query"};
    EXPECT_EQ(names_without_openui(names),
              (std::vector<std::string>{"render_ui", " email_send ", "", "sqlite_query"}));
    std::vector<std::string> drop = {"sqlite_query", "render_ui"};
    EXPECT_EQ(names_without(names, drop), (std::vector<std::string>{"render_openui", " email_send ", ""}));
    EXPECT_EQ(names_for_tool_list(names),
              (std::vector<std::string>{"render_openui", "email_send", "sqlite_query"}));
}

TEST(AssembleParts, LeftOutParentsHideChildren) {
    std::vector<DecidedPart> parts = {{"lead text\n", false}, {"## A\n<!-- tools: x -->\na\n", false},
                                      {"### A1\na1\n", true}, {"trailing of A1\n", true},
                                      {"## B\nb\n", true},    {"### B1\nb1\n", false}};
    auto chosen = assemble_parts(parts);
    EXPECT_EQ(chosen.text, "lead text\n## B\nb\n");
    EXPECT_EQ(chosen.sections, std::vector<std::string>{"B"});
}

TEST(PromptPartsForTools, OpenuiPartFollowsTheDisplayTool) {
    std::vector<std::string> texts = {"# Intro\nx\n", "# OpenUI apps\n<!-- tools: render_openui -->\nlang\n",
                                      "## Windows\ny\n"};
    std::vector<bool> flags = {true, false, true};
    auto with_openui = prompt_parts_for_tools(texts, flags, "render_openui");
    EXPECT_EQ(with_openui.sections, (std::vector<std::string>{"Intro", "OpenUI apps", "Windows"}));
    auto with_html = prompt_parts_for_tools(texts, flags, "render_ui");
    EXPECT_EQ(with_html.sections,
              (std::vector<std::string>{"Intro"}));  // "Windows" sits under the left-out part
    auto short_flags = prompt_parts_for_tools(texts, {true}, "render_ui");
    EXPECT_EQ(short_flags.sections, (std::vector<std::string>{"Intro"}));
}

}  // namespace
}  // namespace brelin::prompts

namespace brelin::prompts {
namespace {

TEST(PartApplies, WhichSectionsTheClarifierIsAskedAbout) {
    struct Case {
        const char* text;
        std::vector<std::string> offered;
        std::vector<std::string> used;
        bool several_windows;
        bool asked;
    };
    const std::vector<Case> cases = {
        {"## Notes\nPlain.\n", {}, {}, false, true},
        {"# How to respond\nAlways.\n", {"render_ui"}, {}, false, false},
        {"## Split\n<!-- screen: windows; tools: render_ui -->\n", {"render_ui"}, {}, false, false},
        {"## Split\n<!-- screen: windows -->\n", {}, {}, true, true},
        {"## Mail\n<!-- tools: email_* -->\n", {"render_ui"}, {}, false, false},
        {"## Mail\n<!-- tools: email_* -->\n", {"email_send"}, {}, false, true},
        {"## Mail\n<!-- tools: email_* -->\n", {"email_send"}, {"email_read"}, false, false},
        {"## All\n<!-- tools: * -->\n", {"render_ui"}, {}, false, true},
    };
    for (const auto& c : cases) {
        RequestContext context;
        context.tools_used = c.used;
        context.several_windows = c.several_windows;
        auto part = parse_prompt_part(c.text);
        ASSERT_TRUE(part) << c.text;
        EXPECT_EQ(part_applies(context, c.offered, *part), c.asked) << c.text;
    }
}

}  // namespace
}  // namespace brelin::prompts
