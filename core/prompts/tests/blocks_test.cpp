#include "core/prompts/blocks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/prompts/embedded.hpp"

namespace brelin::prompts {
namespace {

const std::vector<std::string> kCompact = {"intro",
                                           "how-to-respond",
                                           "asking-questions",
                                           "building-the-interface",
                                           "brelin-bridge",
                                           "the-ui-kit",
                                           "microphone-and-camera",
                                           "speech",
                                           "games",
                                           "learning-and-the-real-world",
                                           "charts-and-dashboards",
                                           "calculators-and-converters",
                                           "music-and-audio",
                                           "web-news-and-video",
                                           "windows",
                                           "more-than-one-window",
                                           "separate-windows",
                                           "stored-files",
                                           "presentations",
                                           "powerpoint",
                                           "shared-folders",
                                           "shared-page-data",
                                           "connectors",
                                           "email",
                                           "databases",
                                           "fixing-errors",
                                           "fixing-reported-errors",
                                           "your-tools",
                                           "themes",
                                           "design-systems",
                                           "invites"};

std::vector<std::string> with_inserted(std::vector<std::string> list, std::string_view after,
                                       std::string id) {
    auto it = std::find(list.begin(), list.end(), after);
    list.insert(it + 1, std::move(id));
    return list;
}

TEST(BuiltinRecipes, EmbeddedCatalogueParses) {
    // The build-time check of the catalogue: a broken one would leave the program without built-in prompts.
    EXPECT_EQ(catalogue_fault(), std::nullopt);
    auto parsed = parse_recipes(embedded_recipes());
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->size(), builtin_recipes().size());
}

TEST(BuiltinRecipes, BrokenCataloguesAreErrorsNotStops) {
    const std::pair<const char*, const char*> cases[] = {
        {"[[prompt]\nid = 1", ""},
        {"title = \"no prompts\"", "core/prompts/recipes.toml: no [[prompt]] tables"},
        {"prompt = [1]", "core/prompts/recipes.toml: a prompt is not a table"},
        {"[[prompt]]\nid = \"a\"\nname = \"A\"",
         "core/prompts/recipes.toml: a prompt lacks id, name or blocks"},
        {"[[prompt]]\nid = \"a\"\nname = \"A\"\nblocks = [\"x\", 2]",
         "core/prompts/recipes.toml: a block id is not a string"},
    };
    for (const auto& [text, expected] : cases) {
        auto parsed = parse_recipes(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_TRUE(parsed.error().starts_with("core/prompts/recipes.toml: ")) << parsed.error();
        if (*expected != '\0') {
            EXPECT_EQ(parsed.error(), expected);
        }
    }
    auto good = parse_recipes("[[prompt]]\nid = \"a\"\nname = \"A\"\nblocks = [\"intro\"]\nextra = 1");
    ASSERT_TRUE(good.has_value());
    ASSERT_EQ(good->size(), 1u);
    EXPECT_EQ((*good)[0].blocks, std::vector<std::string>{"intro"});
}

TEST(BuiltinRecipes, SixPromptsInMenuOrder) {
    const auto& recipes = builtin_recipes();
    ASSERT_EQ(recipes.size(), 6u);
    std::vector<std::pair<std::string, std::string>> expected = {{"original", "Original"},
                                                                 {"compact", "Compact"},
                                                                 {"scholar", "Scholar"},
                                                                 {"openui", "OpenUI"},
                                                                 {"multiple-windows", "Multiple windows"},
                                                                 {"chat", "Chat"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(recipes[i].id, expected[i].first);
        EXPECT_EQ(recipes[i].name, expected[i].second);
    }
}

TEST(BuiltinRecipes, BlockListsFollowCompact) {
    EXPECT_EQ(find_builtin_prompt("compact")->blocks, kCompact);
    EXPECT_EQ(find_builtin_prompt("scholar")->blocks,
              with_inserted(kCompact, "asking-questions", "citations"));
    EXPECT_EQ(find_builtin_prompt("openui")->blocks, with_inserted(kCompact, "asking-questions", "openui"));
    auto windows = kCompact;
    std::erase(windows, "more-than-one-window");
    std::replace(windows.begin(), windows.end(), std::string("windows"), std::string("multiple-windows"));
    EXPECT_EQ(find_builtin_prompt("multiple-windows")->blocks, windows);
    EXPECT_EQ(find_builtin_prompt("chat")->blocks, std::vector<std::string>{"chat"});
    const auto& original = find_builtin_prompt("original")->blocks;
    EXPECT_EQ(original.size(), 28u);
    EXPECT_EQ(original[1], "how-to-respond-original");
    EXPECT_EQ(original.back(), "invites");
}

// The embedded catalogue is checked here, at build time, instead of failing in the program.
TEST(BuiltinRecipes, EveryListedBlockExistsAndEveryBlockIsListed) {
    for (const auto& recipe : builtin_recipes()) {
        for (const auto& id : recipe.blocks) EXPECT_TRUE(find_block(id)) << recipe.id << " lists " << id;
    }
    for (const auto& block : embedded_blocks()) {
        bool listed = false;
        for (const auto& recipe : builtin_recipes()) {
            listed = listed ||
                     std::find(recipe.blocks.begin(), recipe.blocks.end(), block.id) != recipe.blocks.end();
        }
        EXPECT_TRUE(listed) << block.id;
    }
}

TEST(BuiltinBlocks, TextsFollowTheSectionFormat) {
    ASSERT_EQ(embedded_blocks().size(), 55u);
    for (const auto& block : embedded_blocks()) {
        SCOPED_TRACE(std::string(block.id));
        EXPECT_TRUE(block.text.ends_with("\n"));
        EXPECT_EQ(block.text.find('\r'), std::string_view::npos);
        auto offsets = heading_offsets(block.text);
        if (block.id == "intro") {
            EXPECT_TRUE(offsets.empty());
        } else if (block.id == "openui") {
            EXPECT_EQ(offsets.size(), 7u);
        } else {
            ASSERT_EQ(offsets.size(), 1u);
            EXPECT_EQ(offsets[0].offset, 0u);
        }
        // A line that starts like a marker must be a real marker, and only on the second line.
        auto second_line_start = block.text.find('\n') + 1;
        auto second = block.text.substr(second_line_start,
                                        block.text.find('\n', second_line_start) - second_line_start);
        if (second.starts_with("<!--")) {
            EXPECT_TRUE(parse_marker(second));
        }
    }
    EXPECT_NE(find_block("multiple-windows")->find("<window_count/>"), std::string_view::npos);
}

TEST(BuiltinBlocks, HeadingsAndMarkersAsCatalogued) {
    struct Case {
        const char* id;
        const char* first_line;
        const char* second_line;  // "" when the block has no marker
    };
    const Case cases[] = {
        {"windows", "# Windows", "<!-- tools: split_ui -->"},
        {"databases", "## Databases (`sqlite`, `postgres`, `sqlserver`)",
         "<!-- tools: sqlite_*, postgres_*, sqlserver_*, database_exists, convert_datafile_to_db -->"},
        {"games", "## Games", "<!-- mode: auto -->"},
        {"more-than-one-window", "# More than one window", "<!-- screen: windows -->"},
        {"your-tools", "# Your tools",
         "<!-- tools: open_url, read_file, write_file, list_dir, http_request, run_command -->"},
        {"brelin-bridge", "## The `window.brelin` bridge", ""},
        {"powerpoint", "## PowerPoint files (only when asked for)", "<!-- tools: create_presentation -->"},
        {"invites", "# Invite codes", "<!-- tools: invites_* -->"},
        {"chat", "# Chat", ""},
    };
    for (const auto& c : cases) {
        auto text = *find_block(c.id);
        auto first_end = text.find('\n');
        EXPECT_EQ(text.substr(0, first_end), c.first_line);
        auto second = text.substr(first_end + 1, text.find('\n', first_end + 1) - first_end - 1);
        if (*c.second_line) {
            EXPECT_EQ(second, c.second_line) << c.id;
        } else {
            EXPECT_FALSE(parse_marker(second)) << c.id;
        }
    }
}

TEST(FindBlock, ComparesIdsExactly) {
    EXPECT_TRUE(find_block("intro"));
    EXPECT_FALSE(find_block("Intro"));
    EXPECT_FALSE(find_block("intro "));
    EXPECT_FALSE(find_block(""));
}

TEST(BuiltinPromptText, JoinsBlocksInOrder) {
    std::string compact;
    for (const auto& id : kCompact) compact += *find_block(id);
    EXPECT_EQ(*builtin_prompt_text("compact"), compact);
    EXPECT_EQ(*builtin_prompt_text("chat"), *find_block("chat"));
    EXPECT_FALSE(builtin_prompt_text("p-000000000001"));
    EXPECT_FALSE(builtin_prompt_text("Compact"));
}

TEST(BuiltinPromptText, SameAnswerFromManyThreads) {
    std::vector<std::thread> threads;
    std::vector<const char*> seen(8, nullptr);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] { seen[i] = builtin_prompt_text("openui")->data(); });
    }
    for (auto& thread : threads) thread.join();
    for (auto* pointer : seen) EXPECT_EQ(pointer, seen[0]);
}

TEST(ParseHeading, Grammar) {
    struct Case {
        std::string_view line;
        std::optional<Heading> expected;
    };
    const Case cases[] = {
        {"# Title", Heading{1, "Title"}},
        {"#### Four words here ", Heading{4, "Four words here"}},
        {"## ", Heading{2, ""}},
        {"##", Heading{2, ""}},
        {"###### Six", Heading{6, "Six"}},
        {"####### Seven", std::nullopt},
        {"#Letter", std::nullopt},
        {"##\tTab", std::nullopt},
        {" # Indented", std::nullopt},
        {"Text # not", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_heading(c.line), c.expected) << c.line;
}

TEST(ParseMarker, Grammar) {
    struct Case {
        std::string_view line;
        std::optional<PartMarker> expected;
    };
    const Case cases[] = {
        {"<!-- tools: a, , b* -->", PartMarker{{"a", "b*"}, false, false}},
        {"<!-- mode: auto; screen: windows -->", PartMarker{{}, true, true}},
        {"  <!--tools:x;tools: y-->  ", PartMarker{{"x", "y"}, false, false}},
        {"<!-- mode: manual, auto -->", PartMarker{{}, true, false}},
        {"<!-- mode: manual -->", PartMarker{{}, false, false}},
        {"<!-- when: anything at all -->", PartMarker{}},
        {"<!-- colour: red -->", std::nullopt},
        {"<!---->", std::nullopt},
        {"<!-- -->", std::nullopt},
        {"<!-- no colon -->", std::nullopt},
        {"<!-- tools: a", std::nullopt},
        {"text <!-- tools: a -->", std::nullopt},
        {"<!--->", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_marker(c.line), c.expected) << c.line;
}

TEST(HeadingOffsets, SkipsCodeFences) {
    std::string text = "# One\ntext\n```\n# Not a heading\n```\n## Two\r\n  ```md\n### no\n```\n### Three\n";
    auto offsets = heading_offsets(text);
    ASSERT_EQ(offsets.size(), 3u);
    EXPECT_EQ(offsets[0], (HeadingOffset{0, 1}));
    EXPECT_EQ(text.substr(offsets[1].offset, 6), "## Two");
    EXPECT_EQ(offsets[1].level, 2);
    EXPECT_EQ(text.substr(offsets[2].offset, 9), "### Three");
}

TEST(BlockTitle, OnlyWhenTheTextOpensWithAHeading) {
    EXPECT_FALSE(block_title(*find_block("intro")));
    EXPECT_EQ(block_title(*find_block("openui")), (Heading{1, "OpenUI apps"}));
    EXPECT_FALSE(block_title("text\n# Later\n"));
}

TEST(BlockCatalogue, OrderAndUse) {
    const auto& catalogue = block_catalogue();
    ASSERT_EQ(catalogue.size(), 55u);
    for (std::size_t i = 0; i < kCompact.size(); ++i) EXPECT_EQ(catalogue[i].id, kCompact[i]);
    EXPECT_EQ(catalogue[31].id, "how-to-respond-original");
    for (std::size_t i = 31; i < 51; ++i)
        EXPECT_TRUE(catalogue[i].id.ends_with("-original")) << catalogue[i].id;
    EXPECT_EQ(catalogue[51].id, "citations");
    EXPECT_EQ(catalogue[52].id, "openui");
    EXPECT_EQ(catalogue[53].id, "multiple-windows");
    EXPECT_EQ(catalogue[54].id, "chat");

    EXPECT_EQ(catalogue[0].used_by,
              (std::vector<std::string>{"original", "compact", "scholar", "openui", "multiple-windows"}));
    EXPECT_FALSE(catalogue[0].title);
    EXPECT_EQ(catalogue[0].level, 0);
    const auto& windows = catalogue[14];
    EXPECT_EQ(windows.id, "windows");
    EXPECT_EQ(windows.used_by, (std::vector<std::string>{"compact", "scholar", "openui"}));
    EXPECT_EQ(windows.title, "Windows");
    EXPECT_EQ(windows.level, 1);
    EXPECT_EQ(windows.chars, char_count(windows.text));
}

TEST(CharCount, CountsScalarValues) {
    EXPECT_EQ(char_count(""), 0u);
    EXPECT_EQ(char_count("é"), 1u);
    EXPECT_EQ(char_count("a…b"), 3u);
    EXPECT_EQ(char_count("😀"), 1u);
}

TEST(SectionSummary, FirstParagraphWithoutBackticks) {
    EXPECT_EQ(section_summary("# T\n<!-- tools: a -->\n\nFirst `line`\n  second  \n\nlater\n"),
              "First line second");
    EXPECT_EQ(section_summary("# T\n## Next\nbody\n"), "");
    EXPECT_EQ(section_summary("# T\nbody\n# Next\nmore\n"), "body");
    std::string long_text = "# T\n" + std::string(301, 'x') + "\n";
    EXPECT_EQ(section_summary(long_text), std::string(300, 'x') + "…");
    std::string exact = "# T\n" + std::string(300, 'y') + "\n";
    EXPECT_EQ(section_summary(exact), std::string(300, 'y'));
}

TEST(ToolSections, TheTenSections) {
    const auto& sections = tool_sections();
    std::vector<std::string> ids;
    for (const auto& section : sections) ids.push_back(section.id);
    EXPECT_EQ(ids,
              (std::vector<std::string>{"windows", "stored-files", "powerpoint", "shared-folders", "email",
                                        "databases", "your-tools", "themes", "design-systems", "invites"}));
    EXPECT_EQ(sections[0].tools, std::vector<std::string>{"split_ui"});
    EXPECT_EQ(sections[4].title, "Email (email)");
    EXPECT_EQ(sections[5].title, "Databases (sqlite, postgres, sqlserver)");
    EXPECT_EQ(sections[5].tools.size(), 5u);
    EXPECT_EQ(sections[1].summary, section_summary(*find_block("stored-files")));
    EXPECT_FALSE(sections[1].summary.empty());
}

}  // namespace
}  // namespace brelin::prompts
