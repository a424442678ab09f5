#include "core/prompts/blocks.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "core/prompts/embedded.hpp"
#include "core/prompts/environment.hpp"
#include "core/prompts/text_util.hpp"
#include "core/tools/catalogue.hpp"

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

// --- the texts against the tool catalogue

// Every property name anywhere in a JSON Schema: the arguments and the fields of nested objects.
void collect_properties(const nlohmann::json& schema, std::set<std::string>& out) {
    if (schema.is_object()) {
        if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) {
            for (const auto& [key, value] : it->items()) out.insert(key);
        }
        for (const auto& [key, value] : schema.items()) collect_properties(value, out);
    } else if (schema.is_array()) {
        for (const auto& value : schema) collect_properties(value, out);
    }
}

struct Catalogue {
    std::map<std::string, std::set<std::string>> arguments;  // by tool name
    std::set<std::string> words;  // every argument, and what the descriptions name in backticks
    std::map<std::string, std::string> descriptions;
};

Catalogue tool_catalogue() {
    std::vector<llm::ToolDef> defs = tools::tool_definitions();
    defs.push_back(tools::render_openui_tool());
    for (auto& def : tools::citation_tool_definitions()) defs.push_back(std::move(def));
    for (auto& def : tools::invite_tool_definitions()) defs.push_back(std::move(def));
    Catalogue out;
    const std::regex quoted("`([a-z_][a-z0-9_]*)`");
    for (const auto& def : defs) {
        collect_properties(def.parameters, out.arguments[def.name]);
        out.words.insert(out.arguments[def.name].begin(), out.arguments[def.name].end());
        for (std::sregex_iterator it(def.description.begin(), def.description.end(), quoted), end; it != end;
             ++it) {
            out.words.insert((*it)[1]);
        }
        out.descriptions[def.name] = def.description;
    }
    return out;
}

// Tools the blocks name that do not come from the catalogue, with their arguments, each from where it is
// defined: a name that is neither here nor in the catalogue is a misspelt or a removed tool.
const std::set<std::string> kToolsOfConnectorsAndPages = {
    // the mail connector's tools ("email_" and the connector's own names) and their arguments
    "email_send", "email_search", "email_read_message", "email_mark", "email_list_messages",
    "email_list_folders", "read_message", "list_messages", "unread_only", "flagged_only", "max_chars",
    "body_html", "in_reply_to",
    // the database connectors and the connector of saved apps
    "sqlite_query", "apps_open",
    // the data tools of an OpenUI program
    "items_list", "items_add", "items_update", "items_remove", "items_clear", "value_get", "value_set",
    "http_json", "ask_ai"};
// The prefixes of connector tools a marker may name.
const std::set<std::string> kConnectorPrefixes = {"email_", "sqlite_", "postgres_", "sqlserver_"};
// The fields of a tool's answer that the blocks name beside the tool.
const std::map<std::string, std::set<std::string>> kResultFields = {
    {"export_pdf", {"id"}},
    {"export_png", {"id"}},
    {"vfile_list", {"id", "name", "mime", "size", "created_at", "description", "tags", "folder"}},
};

struct Mention {
    std::string block;
    std::size_t line = 0;
    std::string text;
};

std::ostream& operator<<(std::ostream& out, const Mention& m) {
    return out << m.block << ":" << m.line << ": " << m.text;
}

// Runs `check` on every line of every block outside code fences.
template <typename Check>
void for_each_prose_line(Check check) {
    for (const auto& block : embedded_blocks()) {
        const std::string text(block.text);
        std::size_t number = 0;
        bool fenced = false;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            ++number;
            start = end + 1;
            if (detail::is_fence_line(line)) {
                fenced = !fenced;
                continue;
            }
            if (!fenced) check(std::string(block.id), number, line);
        }
    }
}

TEST(BlockTexts, MarkersNameOnlyRealTools) {
    const Catalogue catalogue = tool_catalogue();
    std::vector<Mention> unknown;
    for_each_prose_line([&](const std::string& id, std::size_t number, const std::string& line) {
        const auto marker = parse_marker(line);
        if (!marker) return;
        for (const auto& pattern : marker->patterns) {
            bool known = false;
            if (pattern.ends_with('*')) {
                const std::string prefix = pattern.substr(0, pattern.size() - 1);
                known = kConnectorPrefixes.contains(prefix);
                for (const auto& [name, args] : catalogue.arguments)
                    known = known || name.starts_with(prefix);
            } else {
                known = catalogue.arguments.contains(pattern);
            }
            if (!known) unknown.push_back({id, number, pattern});
        }
    });
    EXPECT_TRUE(unknown.empty()) << ::testing::PrintToString(unknown);
}

TEST(BlockTexts, EveryToolNameAndArgumentExists) {
    const Catalogue catalogue = tool_catalogue();
    // Tool-like names: snake case with an underscore, in backticks (alone or before ":" or "(") or in quotes.
    const std::regex tool_like(
        "`([a-z][a-z0-9]*(?:_[a-z0-9]+)+)(?:`|[:(])|\"([a-z][a-z0-9]*(?:_[a-z0-9]+)+)\"");
    // A name in backticks, alone or as "name: value": after a tool on the same line, one of its arguments.
    const std::regex code("`([^`]*)`");
    const std::regex word_or_pair("([a-z_][a-z0-9_]*)(?::.*)?");
    std::set<std::string> result_fields;
    for (const auto& [tool, fields] : kResultFields) result_fields.insert(fields.begin(), fields.end());

    std::vector<Mention> unknown_names;
    std::vector<Mention> unknown_arguments;
    for_each_prose_line([&](const std::string& id, std::size_t number, const std::string& line) {
        for (std::sregex_iterator it(line.begin(), line.end(), tool_like), end; it != end; ++it) {
            const std::string name = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
            if (!catalogue.arguments.contains(name) && !catalogue.words.contains(name) &&
                !kToolsOfConnectorsAndPages.contains(name) && !result_fields.contains(name)) {
                unknown_names.push_back({id, number, name});
            }
        }
        std::string tool;
        for (std::sregex_iterator it(line.begin(), line.end(), code), end; it != end; ++it) {
            std::smatch word;
            const std::string span = (*it)[1];
            if (!std::regex_match(span, word, word_or_pair)) continue;
            const std::string name = word[1];
            if (catalogue.arguments.contains(name)) {
                tool = name;
                continue;
            }
            if (tool.empty() || catalogue.arguments.at(tool).contains(name)) continue;
            const auto fields = kResultFields.find(tool);
            if (fields != kResultFields.end() && fields->second.contains(name)) continue;
            unknown_arguments.push_back({id, number, tool + " " + name});
        }
    });
    EXPECT_TRUE(unknown_names.empty()) << ::testing::PrintToString(unknown_names);
    EXPECT_TRUE(unknown_arguments.empty()) << ::testing::PrintToString(unknown_arguments);
}

TEST(BlockTexts, AgreeWithTheSystem) {
    const auto text = [](std::string_view id) { return std::string(find_block(id).value_or("")); };
    // Page storage stays in the web view on this computer; nothing says it is kept with the app.
    for (const auto& block : embedded_blocks()) {
        for (const char* wrong : {"kept with the app in the library", "persists with the app.",
                                  "which saves it with the app", "keep the app's data with the app"}) {
            EXPECT_EQ(block.text.find(wrong), std::string_view::npos) << block.id << ": " << wrong;
        }
    }
    for (const char* id : {"brelin-bridge", "the-ui-kit", "stored-files-original", "openui"}) {
        EXPECT_NE(text(id).find("on this computer"), std::string::npos) << id;
    }
    // One way to fix an OpenUI app's reported errors.
    EXPECT_NE(text("openui").find("takes the place of re-rendering the whole app"), std::string::npos);
    // One-time invite codes reach an app at run time, never through its saved HTML.
    EXPECT_NE(text("invites").find("at run time with `brelin.invites.create`"), std::string::npos);
    // Both shared-data texts carry every rule the server enforces.
    for (const char* id : {"shared-page-data", "shared-page-data-original"}) {
        const std::string t = text(id);
        EXPECT_NE(t.find("10"), std::string::npos) << id;
        EXPECT_NE(t.find("\"read\": \"members\" with \"write\": \"visitors\""), std::string::npos) << id;
        EXPECT_NE(t.find("is refused"), std::string::npos) << id;
    }
    // The shell that run_command uses is the one the environment section names.
    const Catalogue catalogue = tool_catalogue();
    std::string shell;
    for (const auto& fact : prompt_context_facts(FactInputs{})) {
        if (fact.key == "shell") shell = fact.value;
    }
    ASSERT_FALSE(shell.empty());
    EXPECT_NE(catalogue.descriptions.at("run_command").find(", " + shell + " elsewhere"), std::string::npos)
        << catalogue.descriptions.at("run_command");
}

}  // namespace
}  // namespace brelin::prompts
