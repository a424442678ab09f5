// Reading design systems, the built-in catalogue, the choice, finding one for the model, adding someone's
// public one, and the Markdown the model reads.

#include "core/design.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brelin::design {
namespace {

// Builds count valid entries that differ in name alone (c0, c1 and so on), so a test can stand
// right at the limit on colors: 48 entries pass and 49 fail.
Json colours(std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i)
        list.push_back({{"name", "c" + std::to_string(i)}, {"value", "#112233"}});
    return list;
}

// Does the same for fonts, where the limit is 8. Each family is a plain list with a generic
// fallback, so the count is the one thing that can be refused.
Json fonts(std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i)
        list.push_back({{"role", "r" + std::to_string(i)}, {"family", "Inter, sans-serif"}});
    return list;
}

// The smallest input that parses: a name and one color. The tests below start from it and change a
// single key, which ties the outcome to that key.
Json system(std::string name = "Calm") {
    return {{"name", name}, {"colors", colours(1)}};
}

// Takes base by value, so the caller's object stays as it was. An existing key is replaced and a
// new one is added.
Json with(Json base, const std::string& key, Json value) {
    base[key] = std::move(value);
    return base;
}

// Each row spoils one key of a valid system and names the exact text to expect. The texts quote
// the offending name and value, so a change of wording in the parser has to be made here too.
TEST(ParseDesignSystem, EdgeCasesGiveTheirTexts) {
    struct Case {
        Json input;
        std::string error;
    };
    // In UTF-8 "é" takes two bytes, so this guide has 30,001 characters in 60,002 bytes. A check
    // that counted bytes would refuse the shorter guide at the end of this test as well.
    std::string long_guide;
    for (int i = 0; i < 30'001; ++i) long_guide += "é";
    const Case cases[] = {
        {with(system(), "name", "  "), "Missing `name`."},
        {with(system(), "colors", Json::array({{{"value", "#fff"}}})), "Every color needs a `name`."},
        {with(system(), "colors", Json::array({{{"name", "Ink"}, {"value", "#abcd"}}})),
         "The color \"Ink\" must be a hex value like #e61a27, got \"#abcd\"."},
        {with(system(), "colors", Json::array()), "Give at least one color in `colors`."},
        {with(system(), "colors", "#fff"), "Give at least one color in `colors`."},
        {with(system(), "colors", colours(49)), "Keep `colors` to 48 or fewer."},
        {with(system(), "fonts", Json::array({{{"family", "Inter"}}})), "Every font needs a `role`."},
        {with(system(), "fonts", Json::array({{{"role", "Body"}, {"family", "Inter; x"}}})),
         "The font \"Body\" must be a plain CSS font-family list."},
        {with(system(), "fonts", Json::array({{{"role", "Body"}, {"family", " "}}})),
         "The font \"Body\" must be a plain CSS font-family list."},
        {with(system(), "fonts", fonts(9)), "Keep `fonts` to 8 or fewer."},
        {with(system(), "guide", long_guide), "`guide` is too long; keep it under 30000 characters."},
    };
    for (const Case& c : cases) {
        auto read = parse_design_system(c.input);
        // Stops the test if the input was accepted, because reading error() needs a result that
        // holds one. The dump is cut to 200 bytes since the long guide would otherwise flood the
        // output.
        ASSERT_FALSE(read) << c.input.dump().substr(0, 200);
        EXPECT_EQ(read.error(), c.error);
    }
    // The accepted side of the three limits: 48 colors, 8 fonts and, with substr(2) taking off
    // exactly one two-byte "é", 30,000 characters of guide.
    EXPECT_TRUE(parse_design_system(with(system(), "colors", colours(48))));
    EXPECT_TRUE(parse_design_system(with(system(), "fonts", fonts(8))));
    EXPECT_TRUE(parse_design_system(with(system(), "guide", long_guide.substr(2))));
}

// The id comes from the name and not from the input, so whoever supplies a system cannot pick the
// id or mark it as built in.
TEST(ParseDesignSystem, NormalisesAndMakesTheIdFromTheName) {
    // The outer space goes but the double space inside stays in the name. In the id letters become
    // lower case, the two spaces become one hyphen and the "é" is dropped without leaving a hyphen
    // at the end: ds-swiss-caf.
    Json input = system(" Swiss  Café ");
    input["colors"] = Json::array({{{"name", "Ink"}, {"value", " #ABCDEF80 "}, {"use", " text "}}});
    input["id"] = "ds-other";
    input["builtin"] = true;
    input["public"] = true;
    auto read = parse_design_system(input);
    ASSERT_TRUE(read) << read.error();
    // Compares the whole object, so a key that slipped through, such as builtin or public, would
    // fail here. Absent optional fields come back as empty strings or an empty array, which lets
    // later code read them without checking. The hex value is trimmed and put in lower case, and
    // its two alpha digits stay.
    EXPECT_EQ(*read, Json::parse(R"({"id":"ds-swiss-caf","name":"Swiss  Café","about":"","source":"",
        "colors":[{"name":"Ink","value":"#abcdef80","use":"text"}],"fonts":[],"guide":""})"));
    // A name with nothing usable for an id falls back to "ds-design" instead of a bare prefix.
    EXPECT_EQ(parse_design_system(system("???")).value()["id"], "ds-design");
}

TEST(Catalogue, ReadsWithTheTablesCountsRolesAndSections) {
    const auto& list = builtin_design_systems();
    // The next lines read the first entry, so an empty catalogue has to end the test here.
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0]["id"], "ds-studio-white");
    EXPECT_EQ(list[0]["colors"].size(), 10u);
    for (const Json& entry : list) {
        EXPECT_EQ(entry["builtin"], true);
        const std::string guide = entry["guide"];
        // Most headings are matched with their line end, so nothing may follow them on the line.
        // "## Imagery" has none and may go on with more words.
        for (const char* heading : {"## Principles\n", "## Layout & spacing\n", "## Type scale\n",
                                    "## Components\n", "## Imagery", "## Voice\n", "## Avoid\n"})
            EXPECT_NE(guide.find(heading), std::string::npos) << entry["name"] << heading;
        for (const Json& font : entry["fonts"]) {
            const std::string family = font["family"];
            // The last family must be a generic one, which the browser can fall back on when the
            // named fonts are not installed. The endings are compared as plain text, so "serif"
            // also covers "sans-serif".
            const bool generic = family.ends_with("sans-serif") || family.ends_with("serif") ||
                                 family.ends_with("monospace") || family.ends_with("cursive") ||
                                 family.ends_with("system-ui");
            EXPECT_TRUE(generic) << entry["name"] << ": " << family;
        }
    }
    EXPECT_TRUE(is_builtin_design_system_id("ds-studio-white"));
    EXPECT_FALSE(is_builtin_design_system_id("ds-calm"));
    // The text is valid JSON but an object, so this reaches the check of the outer type and not
    // the JSON parser's own failure.
    EXPECT_EQ(read_catalogue("{}").error(), "core/design-systems.json is a JSON array");
}

// Holds the catalogue to a fixed order and shape. Adding, moving or removing a system, or changing
// its number of colors or its font roles, means editing this table in the same change.
TEST(Catalogue, MatchesTheTable) {
    struct Row {
        const char* id;
        std::size_t colours;
        std::vector<std::string> roles;
    };
    const Row rows[] = {
        {"ds-studio-white", 10, {"Display", "Text", "Mono"}},
        {"ds-faceplate", 10, {"Sans", "Numerals"}},
        {"ds-blueprint-toy", 10, {"Mono", "Sans"}},
        {"ds-dot-matrix", 7, {"Display (dot matrix)", "Sans", "Mono"}},
        {"ds-quiet-room", 8, {"Sans", "Numerals"}},
        {"ds-gallery-modern", 10, {"Sans", "Serif (editorial)"}},
        {"ds-ergonomic-modern", 9, {"Sans", "Display"}},
        {"ds-swiss-poster", 7, {"Sans", "Display"}},
        {"ds-unbleached", 8, {"Sans", "Serif"}},
        {"ds-flat-pack", 10, {"Sans", "Numerals"}},
        {"ds-cutaway", 10, {"Sans", "Body"}},
        {"ds-precision-grey", 12, {"Sans", "Display"}},
        {"ds-nordic-calm", 10, {"Sans", "Display"}},
        {"ds-crimson-motion", 7, {"Sans", "Body"}},
        {"ds-atelier-orange", 8, {"Serif", "Sans"}},
        {"ds-apothecary", 9, {"Sans", "Serif"}},
        {"ds-summit-earth", 11, {"Display", "Sans", "Serif"}},
        {"ds-luminous-docs", 13, {"Sans", "Mono"}},
        {"ds-midnight-console", 13, {"Sans", "Display", "Mono"}},
        {"ds-coral-cards", 11, {"Sans"}},
        {"ds-rangefinder", 7, {"Sans", "Numerals"}},
        {"ds-sculpted-aluminium", 9, {"Sans", "Display"}},
        {"ds-primary-blocks", 11, {"Sans", "Display"}},
    };
    const auto& list = builtin_design_systems();
    // Must be an ASSERT: the loop uses the same index for both lists, and a longer catalogue would
    // read past the end of rows.
    ASSERT_EQ(list.size(), std::size(rows));
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i]["id"], rows[i].id);
        EXPECT_EQ(list[i]["colors"].size(), rows[i].colours) << rows[i].id;
        // Comparing the collected list checks the order of the roles as well as their names.
        std::vector<std::string> roles;
        for (const Json& font : list[i]["fonts"]) roles.push_back(font["role"]);
        EXPECT_EQ(roles, rows[i].roles) << rows[i].id;
        // The first entry is exempt from the length bounds. For the others size() counts bytes, so
        // characters outside ASCII weigh more than one towards the 900 to 1400 allowed.
        if (i > 0) {
            const std::size_t length = list[i]["guide"].get<std::string>().size();
            EXPECT_GE(length, 900u) << rows[i].id;
            EXPECT_LE(length, 1400u) << rows[i].id;
        }
    }
}

TEST(FindForModel, ByNameOrIdForm) {
    // With no systems of the user's own, the list holds just the catalogue.
    const std::vector<Json> all = all_design_systems({});
    // Case, outer spaces and a hyphen in place of the space make no difference to the match.
    for (const char* name : {"Studio White", "studio white", "Studio-White", "  STUDIO WHITE "})
        EXPECT_EQ(find_for_model(all, name).value()["id"], "ds-studio-white") << name;
    // The hyphenated name matches, but the same text with the "ds-" prefix does not, so the model
    // has to give a name and not a stored id.
    EXPECT_FALSE(find_for_model(all, "ds-studio-white"));
    EXPECT_FALSE(find_for_model(all, "Nothing like it"));
}

TEST(UserList, DropsOtherIdsAndHidesBuiltInOnes) {
    // Of the three entries "calm" is dropped for lacking the "ds-" prefix. The one with a built-in
    // id is kept at this stage, hence two.
    auto user = user_design_systems_from_text(
        R"([{"id":"ds-calm","name":"Calm"},{"id":"calm"},{"id":"ds-studio-white"}])");
    ASSERT_EQ(user.size(), 2u);
    auto all = all_design_systems(user);
    // Merging is where the clash is settled: ds-studio-white counts once, so the total is the
    // catalogue plus ds-calm. The user's own systems come first.
    EXPECT_EQ(all.size(), 1 + builtin_design_systems().size());
    EXPECT_EQ(all[0]["id"], "ds-calm");
    // Text that is not valid JSON gives an empty list, not an error.
    EXPECT_TRUE(user_design_systems_from_text("{").empty());
}

TEST(Choice, ReadsAndWrites) {
    // No stored text and unreadable text both mean that nothing has been chosen or skipped yet.
    EXPECT_FALSE(choice_from_text(std::nullopt).selected);
    EXPECT_FALSE(choice_from_text("not json").skipped);
    auto choice = choice_from_text(R"({"selected":"ds-calm","skipped":true})");
    EXPECT_EQ(choice.selected, "ds-calm");
    EXPECT_TRUE(choice.skipped);
    // Valid JSON with the wrong types is tolerated too: a number in selected reads as no
    // selection.
    EXPECT_FALSE(choice_from_text(R"({"selected":5,"skipped":"yes"})").selected);
    // A missing selection is written as null and not left out.
    EXPECT_EQ(choice_text({std::nullopt, true}), R"({"selected":null,"skipped":true})");
}

TEST(AddPublic, OnceForTheSameContentNumberedForOthers) {
    std::vector<Json> list;
    // The owner's name and the foreign id belong to the public listing. Neither is carried into
    // the user's list, where the id is made afresh from the name.
    Json shared = with(system("Calm"), "owner_name", "Ann");
    shared["id"] = "public-1";
    EXPECT_EQ(add_public_design_system(list, shared).value(), "ds-calm");
    // Adding the same content again finds the earlier copy and returns its id, so the list does
    // not grow.
    EXPECT_EQ(add_public_design_system(list, shared).value(), "ds-calm");
    EXPECT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].contains("owner_name"));
    // The same name with other content gets the next free number, in the id and in the visible
    // name: ds-calm, then ds-calm-2, then ds-calm-3 called "Calm 3".
    EXPECT_EQ(add_public_design_system(list, with(system("Calm"), "about", "other")).value(), "ds-calm-2");
    EXPECT_EQ(add_public_design_system(list, with(system("Calm"), "about", "third")).value(), "ds-calm-3");
    EXPECT_EQ(list[2]["name"], "Calm 3");
    // Nothing in this list is called Studio White yet. The number 2 comes from the built-in
    // system, whose id counts as taken.
    EXPECT_EQ(add_public_design_system(list, with(system("Studio White"), "about", "w")).value(),
              "ds-studio-white-2");
    // The part after "ds-" is held to 60 characters. The first copy fills it, so the second gives
    // up two of them for its number: 58 letters and "-2" make 60 again.
    const std::string sixty(60, 'x');
    EXPECT_EQ(add_public_design_system(list, with(system(sixty), "about", "a")).value(), "ds-" + sixty);
    auto second = add_public_design_system(list, with(system(sixty), "about", "b"));
    EXPECT_EQ(second.value(), "ds-" + std::string(58, 'x') + "-2");
    // Input that does not parse is refused with the parser's own message.
    EXPECT_EQ(add_public_design_system(list, Json::object()).error(), "Missing `name`.");
}

TEST(Markdown, ByteForByte) {
    // Empty fields leave no trace: there is no About or Based on line, no Fonts or Guide heading,
    // and no colon after a color without a use.
    EXPECT_EQ(design_system_markdown(parse_design_system(system()).value()),
              "# Calm design system\n\n## Colors\n- c0 `#112233`\n");
    Json full = system();
    full["about"] = "Quiet.";
    full["source"] = "A picture";
    full["colors"] = Json::array(
        {{{"name", "Ink"}, {"value", "#111"}, {"use", "text"}}, {{"name", "Paper"}, {"value", "#fff"}}});
    full["fonts"] = Json::array({{{"role", "Body"}, {"family", "Inter, sans-serif"}, {"use", "all text"}}});
    full["guide"] = "## Principles\n- Calm.";
    // The guide is put in as it is under its own heading, so its "## Principles" stands at the
    // same level as "## Guide". A closing newline is added when the guide lacks one.
    EXPECT_EQ(design_system_markdown(parse_design_system(full).value()),
              "# Calm design system\nAbout: Quiet.\nBased on: A picture\n\n## Colors\n- Ink `#111`: text\n"
              "- Paper `#fff`\n\n## Fonts\n- Body `Inter, sans-serif`: all text\n\n## Guide\n## "
              "Principles\n- Calm.\n");
    // These objects have not been through the parser, so the second has no about key at all. It
    // still gets its line, with nothing after the colon and the space.
    EXPECT_EQ(design_systems_text({full, system("Two")}), "- Calm: Quiet.\n- Two: \n");
}

}  // namespace
}  // namespace brelin::design
