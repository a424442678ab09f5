/*
 * Pins the exact text of the system prompt and of its connectors section. A small guide, the text
 * chosen from it and two facts go to the composer through one helper, and the first test compares
 * the whole output with a literal, so a changed word or line feed shows up here. The edge cases
 * cover blank inputs, the choice of the theme note and text without tags; the last test checks the
 * connectors by themselves.
 */
#include <gtest/gtest.h>

#include "core/compose/compose.hpp"
#include "core/compose/connectors_section.hpp"
#include "core/llm/ask.hpp"

namespace brelin::prompts {
namespace {

const std::vector<Folder> kFolders{{"docs", "/home/ann/Documents"}};

// Four parts for the different outcomes: Intro and Charts are chosen, Mail is marked but not
// chosen, and Notes is neither marked nor chosen. The intro holds both self-closing spellings of a
// tag and one without the slash, which must stay as it is.
std::vector<Part> fixture_parts() {
    return {
        Part{std::nullopt,
             "# Intro\nThere are <window_count/> windows (<window_count />, <window_count>).\n"},
        Part{std::nullopt, "## Mail\n<!-- tools: email_* -->\nRead mail.\n"},
        Part{std::nullopt, "## Charts\n<!-- tools: render_ui -->\nDraw with `var(--vq-accent)`.\n"},
        Part{std::nullopt, "## Notes\nPlain notes.\n"},
    };
}

// The composer takes the chosen text as given and does not build it from the parts, so it is
// repeated here by hand, without the marker of Charts. The extra line feeds at the end are there
// to be trimmed.
ChosenParts fixture_chosen() {
    return {
        "# Intro\nThere are <window_count/> windows (<window_count />, <window_count>).\n"
        "## Charts\nDraw with `var(--vq-accent)`.\n\n\n",
        {"Intro", "Charts"}};
}

// No text holds a tag for the second fact, so it must change nothing.
const std::vector<ContextFact> kFacts{{"window_count", "2"}, {"tools", "render_ui"}};

// Takes the theme before the design system, while compose_system_prompt wants them the other way
// round. Both are string views, so a swap would compile and show up only in the text.
ComposedPrompt compose(std::string_view theme, std::string_view design, std::string_view language,
                       std::string_view connectors = "") {
    return compose_system_prompt(kFolders, connectors, design, theme, language, "compact", fixture_parts(),
                                 fixture_chosen(), true, kFacts);
}

// Written out a second time, because the composer's constant is local to its own file; a change of
// wording there has to be repeated here.
constexpr std::string_view kLongNote =
    "The values above are for your reference only. The `--vq-*` tokens are already defined on `:root` and "
    "the "
    "app updates them live when the user changes the theme or switches between light and dark, so do NOT "
    "declare or override them, and do not add your own `prefers-color-scheme` rules. Style everything with "
    "`var(--vq-bg)`, `var(--vq-accent)`, `var(--vq-radius)`, `var(--vq-border-width)`, `var(--vq-shadow)`, "
    "`var(--vq-font)`, `var(--vq-font-display)` for titles and headings, `var(--vq-mono)` and so on, and "
    "never "
    "hardcode a colour, font, radius or shadow that a token covers. Do not invent other palettes or accent "
    "colours. Charts and other multi-colour graphics should be built from the accent and the supporting "
    "colours, read from the tokens (`getComputedStyle(document.documentElement).getPropertyValue('--vq-"
    "accent')`); canvas and chart libraries do not follow CSS variables, so redraw them in a "
    "`window.addEventListener('brelin-theme', ...)` handler.";

TEST(ComposeSystemPrompt, GoldenText) {
    const std::string connectors = "- sqlite (SQLite): Query the databases.\n  Tools: sqlite_query\n";
    // The spaces around the theme must be gone in the expected text. The two headings of the
    // design system come back one level deeper, and the line feeds at its end are dropped.
    auto composed = compose("  --vq-accent: #c2410c; --vq-bg: #fff  ",
                            "# Harbour\nCalm and blue.\n## Guide\nUse "
                            "navy.\n\n",
                            "de", connectors);
    // The order is body, environment, language, theme, design system. Three line feeds stand
    // before the last heading: one ends the theme note and two open the new section.
    const std::string expected =
        "# Intro\nThere are 2 windows (2, <window_count>).\n## Charts\nDraw with `var(--vq-accent)`.\n\n" +
        prompt_environment_section(kFolders, connectors) + "\n" + llm::language_section("de") +
        "\n# Current theme\n"
        "The app is shown inside a window with this look. Make the interface you build match it, so it feels "
        "like part of the same product, unless you build in one of the user's design systems (see Design "
        "systems).\n\n"
        "--vq-accent: #c2410c; --vq-bg: #fff\n\n" +
        std::string(kLongNote) +
        "\n\n\n# The user's design system\n\n"
        "New apps follow this design system unless the user asks for another look. It is all here: do not "
        "call "
        "get_design_system for it. It takes the place of the window's theme and the `--vq-*` tokens: declare "
        "its colors, fonts, radii and shadows as your own CSS custom properties (for example `--ds-primary`) "
        "and "
        "style with those. The token rules in Building the interface and the Current theme apply only to "
        "apps "
        "built without it, such as when the user asks for the window's look.\n\n"
        "## Harbour\nCalm and blue.\n### Guide\nUse navy.";
    EXPECT_EQ(composed.text, expected);
    // Both sides of the comparison above take this section from the same function, so this makes
    // sure that it holds something.
    EXPECT_NE(llm::language_section("de"), "");
    // The connector entry was passed in at the margin and comes back two spaces deeper inside the
    // environment section.
    EXPECT_NE(composed.text.find("  - sqlite (SQLite): Query the databases.\n    Tools: sqlite_query\n"),
              std::string::npos);
    // Depends on the texts of all four parts, so an edit to fixture_parts changes it even where
    // the prompt text stays the same.
    EXPECT_EQ(composed.hash, "6f94c2f73fd90276");
    EXPECT_EQ(composed.name, "compact");
    EXPECT_EQ(composed.sections, (std::vector<std::string>{"Intro", "Charts"}));
    // Notes was not chosen either, but it has no marker and so is not reported.
    ASSERT_EQ(composed.left_out.size(), 1u);
    EXPECT_EQ(composed.left_out[0].title, "Mail");
    EXPECT_TRUE(composed.automatic);
    // The size before trimming and filling in; bytes equal characters because the fixture is plain
    // ASCII.
    EXPECT_EQ(composed.body_chars, fixture_chosen().text.size());
    std::size_t all = 0;
    for (const auto& part : fixture_parts()) all += part.text->size();
    // The plain sum shows that the part texts are joined with nothing in between.
    EXPECT_EQ(composed.parts_chars, all);
}

TEST(ComposeSystemPrompt, EdgeCases) {
    // An empty body still gives two line feeds and the environment section; no folders, no connectors line.
    auto empty = compose_system_prompt({}, "", "", "   ", "", "x", {}, {}, false, kFacts);
    EXPECT_EQ(empty.text, "\n\n" + prompt_environment_section({}, ""));
    EXPECT_NE(empty.text.find("- Shared folders: none configured (the folder tools are unavailable)\n"),
              std::string::npos);
    EXPECT_EQ(empty.text.find("- Connectors"), std::string::npos);
    EXPECT_EQ(empty.text.find("# Current theme"), std::string::npos);
    EXPECT_EQ(empty.hash, "e3b0c44298fc1c14");  // of nothing
    EXPECT_EQ(empty.parts_chars, 0u);

    // The short theme note when the body reads the accent itself.
    ChosenParts reading{"Use getPropertyValue('--vq-accent') here.\n", {}};
    // A single word is enough for a theme section, as its content is not examined; what selects
    // the note is the lookup in the body.
    auto short_note = compose_system_prompt({}, "", "", "dark", "", "x", {}, reading, false, {});
    EXPECT_TRUE(
        short_note.text.ends_with("dark\n\nThe values above are for your reference only; style with the "
                                  "`--vq-*` tokens as described in "
                                  "Building the interface.\n"));

    // A language outside the table reaches nothing here (no section), and an own non-marked part is never
    // left out.
    auto italian = compose("", "", "it");
    EXPECT_EQ(italian.text.find("# Language"), std::string::npos);
    // Ending on the environment section shows that blank theme, design system and language add
    // nothing, not even a line feed.
    EXPECT_TRUE(italian.text.ends_with(prompt_environment_section(kFolders, "")));

    // Without "<" nothing is substituted (and a "/>" alone changes nothing).
    ChosenParts plain{"window_count/> stays\n", {}};
    EXPECT_TRUE(compose_system_prompt({}, "", "", "", "", "x", {}, plain, false, kFacts)
                    .text.starts_with("window_count/> stays\n\n"));
}

// One connector per case: one that is not set up, one with several connections, one with a single
// connection, and one that has a problem.
TEST(PromptConnectorsSection, EntriesNotesAndTools) {
    std::vector<ConnectorFacts> connectors(4);
    connectors[0] = {.id = "email", .name = "Email", .usable = false};
    // sales and stock share a note and are expected on one line, at the place of the first of
    // them. hr has no note and is reported after the others as having privacy off.
    connectors[1] = {.id = "sqlserver",
                     .name = "SQL Server",
                     .guide = "Query SQL Server.",
                     .usable = true,
                     .connections = {{"sales", "Privacy is on (pseudonymize): placeholders."},
                                     {"hr", std::nullopt},
                                     {"stock", "Privacy is on (pseudonymize): placeholders."},
                                     {"audit", "Privacy is on (mask)."}},
                     .connections_note = "Two servers answer slowly.",
                     .tools = {"sqlserver_query", "sqlserver_schema"}};
    // With a single connection the note stands without the connection's name. The empty tool list
    // still gives a "Tools:" line.
    connectors[2] = {.id = "sqlite",
                     .name = "SQLite",
                     .guide = "Query files.",
                     .usable = true,
                     .connections = {{"main", "Privacy is on (mask)."}},
                     .tools = {}};
    // The blank value of Units is skipped, so two of the three fields are printed. The problem is
    // reported and no tools line follows.
    connectors[3] = {.id = "weather",
                     .name = "Weather",
                     .guide = "Forecasts.",
                     .usable = true,
                     .set_up_with = {{"City", "Oslo"}, {"Units", "  "}, {"Station", "N1"}},
                     .problem = "The server stopped."};
    EXPECT_EQ(prompt_connectors_section(connectors),
              "- email (Email): not set up. If the user asks for something that needs it, tell them to type "
              "/connectors; do not ask for credentials in chat.\n"
              "- sqlserver (SQL Server): Query SQL Server.\n"
              "  For the connections \"sales\", \"stock\": Privacy is on (pseudonymize): placeholders.\n"
              "  For the connections \"audit\": Privacy is on (mask).\n"
              "  Privacy is off for the connections \"hr\": their results arrive as they are.\n"
              "  Two servers answer slowly.\n"
              "  Tools: sqlserver_query, sqlserver_schema\n"
              "- sqlite (SQLite): Query files.\n"
              "  Privacy is on (mask).\n"
              "  Tools: \n"
              "- weather (Weather): Forecasts.\n"
              "  Set up with: City = Oslo; Station = N1\n"
              "  Not working: The server stopped.\n");
    // No connectors give an empty text, without a placeholder entry.
    EXPECT_EQ(prompt_connectors_section({}), "");
}

}  // namespace
}  // namespace brelin::prompts
