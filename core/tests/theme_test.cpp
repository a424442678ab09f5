// Reading a theme the model made, the logo check, the swatch picture, the slug and the page's check.

#include "core/theme.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/sealed.hpp"

using namespace std::string_literals;

namespace brelin::theme {
namespace {

// Builds a palette with valid values for nine colors, so that a test can take away or swap one and
// know that nothing else is at fault. The accent is a parameter so that a light and a dark palette
// can be told apart.
Json palette(std::string accent = "#2b4dff") {
    return {{"bg", "#ffffff"},  {"surface", "#f4f4f4"},   {"surface_2", "#e8e8e8"},
            {"fg", "#111111"},  {"muted", "#555555"},     {"border", "#dddddd"},
            {"accent", accent}, {"accent_fg", "#ffffff"}, {"danger", "#c8321e"}};
}

// Takes the base by value, so the caller's object stays as it was and one base can serve many
// cases. Calls nest: the inner one changes a color in a palette, the outer one puts that palette
// into a theme. A key that is not there yet is added.
Json with(Json base, const std::string& key, Json value) {
    base[key] = std::move(value);
    return base;
}

TEST(ThemeFromJson, NameAndLightAloneTakeEveryDefault) {
    Json light = palette();
    light.erase("danger");
    auto theme = theme_from_json({{"name", "Dusk"}, {"light", light}});
    ASSERT_TRUE(theme) << theme.error();
    // With no dark palette given, the light one stands in for it, including the danger color that
    // was filled in by default.
    EXPECT_EQ((*theme)["light"], (*theme)["dark"]);
    EXPECT_EQ((*theme)["light"]["danger"], "#d92d20");
    EXPECT_EQ((*theme)["font"], R"(system-ui, -apple-system, "Segoe UI", Roboto, Arial, sans-serif)");
    EXPECT_EQ((*theme)["font"].get<std::string>().size(), 63u);
    EXPECT_EQ((*theme)["display_font"], (*theme)["font"]);
    EXPECT_EQ((*theme)["mono_font"], "ui-monospace, Menlo, Consolas, monospace");
    EXPECT_EQ((*theme)["radius"], 12);
    EXPECT_EQ((*theme)["shadow"], "soft");
    EXPECT_TRUE((*theme)["logo"].is_null());
    EXPECT_EQ((*theme)["logo_opacity"], 0.9);
    // Reading a theme assigns no id; a caller has to add one, as the page check test does below.
    EXPECT_FALSE(theme->contains("id"));
    EXPECT_EQ((*theme)["swatch"], theme_swatch((*theme)["light"], (*theme)["dark"]));
}

TEST(ThemeFromJson, EdgeCasesGiveTheirTexts) {
    const Json base = {{"name", "Dusk"}, {"light", palette()}};
    struct Case {
        Json input;
        std::string error;
    };
    // Each input has one fault, and the whole text must match. A name of spaces counts as missing.
    // A null color is missing, while a number is a malformed color and is quoted as an empty
    // string. Four hex digits fail, as do six without the hash. In the font lists a quote must be
    // closed by its own kind, so a single quote followed by a double one is refused.
    const Case cases[] = {
        {{{"name", "   "}, {"light", palette()}}, "Missing `name`."},
        {{{"name", 5}, {"light", palette()}}, "Missing `name`."},
        {{{"name", "Dusk"}}, "Missing `light` palette."},
        {{{"name", "Dusk"}, {"light", "#fff"}}, "Missing `light` palette."},
        {with(base, "light", with(palette(), "fg", nullptr)), "`light.fg` is missing."},
        {with(base, "light", with(palette(), "accent", "#abcd")),
         "`light.accent` must be a hex color like #e61a27, got \"#abcd\"."},
        {with(base, "light", with(palette(), "accent", "abcdef")),
         "`light.accent` must be a hex color like #e61a27, got \"abcdef\"."},
        {with(base, "light", with(palette(), "accent", 12)),
         "`light.accent` must be a hex color like #e61a27, got \"\"."},
        {with(base, "dark", with(palette(), "bg", "red")),
         "`dark.bg` must be a hex color like #e61a27, got \"red\"."},
        {with(base, "font", "Inter; color: red"), "`font` must be a plain CSS font-family list."},
        {with(base, "display_font", "a}b"), "`display_font` must be a plain CSS font-family list."},
        {with(base, "font", "Inter\""), "`font` must be a plain CSS font-family list."},
        {with(base, "font", "'Inter\", sans-serif"), "`font` must be a plain CSS font-family list."},
        {with(base, "display_font", "\"A\" \"B"), "`display_font` must be a plain CSS font-family list."},
        {with(base, "mono_font", std::string(201, 'a')), "`mono_font` must be a plain CSS font-family list."},
        {with(base, "shadow", "Soft"), "`shadow` must be none, soft or strong, got \"Soft\"."},
        {with(base, "logo_svg", "<svg><script>x()</script></svg>"),
         "The SVG logo must be self-contained: remove `<script`."},
    };
    for (const Case& c : cases) {
        auto theme = theme_from_json(c.input);
        // Stops the test at the first input that is accepted, because there would be no error to
        // read on the next line.
        ASSERT_FALSE(theme) << c.input.dump();
        EXPECT_EQ(theme.error(), c.error) << c.input.dump();
    }
}

TEST(ThemeFromJson, NormalisesValues) {
    Json light = palette();
    // Three-digit colors are lowercased but not expanded to six digits, and spaces around a color
    // are trimmed.
    light["bg"] = "#ABC";
    light["fg"] = "  #AbCdEf ";
    // One character over the limit: the name is cut to 40, not refused. In the font list below,
    // the apostrophe in O'Neil is allowed because it stands inside double quotes.
    Json input = {{"name", std::string(41, 'x')},
                  {"about", "  calm  "},
                  {"light", light},
                  {"font", "\"Noto Sans\", 'Inter', \"O'Neil Sans\", sans-serif"},
                  {"shadow", "strong"},
                  {"id", "custom-x"}};
    auto theme = theme_from_json(input);
    ASSERT_TRUE(theme) << theme.error();
    EXPECT_EQ((*theme)["name"], std::string(40, 'x'));
    EXPECT_EQ((*theme)["about"], "calm");
    EXPECT_EQ((*theme)["light"]["bg"], "#abc");
    EXPECT_EQ((*theme)["light"]["fg"], "#abcdef");
    // An id in the input is dropped, so the text that is read cannot choose its own.
    EXPECT_FALSE(theme->contains("id"));

    struct Number {
        Json radius;
        int expected;
    };
    // Numbers are held to 0 through 32, so -3 becomes 0 and 99 becomes 32. 2^63, one more than a
    // signed 64-bit integer can hold, gives the default 12 and not the upper bound, and so does a
    // string, even one with digits.
    for (const Number& n : {Number{12.5, 12}, Number{-3, 0}, Number{99, 32}, Number{7, 7},
                            Number{Json(std::uint64_t(1) << 63), 12}, Number{"8", 12}}) {
        auto t = theme_from_json(with(input, "radius", n.radius));
        ASSERT_TRUE(t);
        EXPECT_EQ((*t)["radius"], n.expected) << n.radius.dump();
    }
    struct Opacity {
        Json value;
        double expected;
    };
    // Opacity is held to 0.1 through 1.0, so 0 still leaves a faintly visible logo. A value that
    // is not a number gives the default 0.9.
    for (const Opacity& o : {Opacity{0, 0.1}, Opacity{5, 1.0}, Opacity{0.5, 0.5}, Opacity{"x", 0.9}}) {
        auto t = theme_from_json(with(input, "logo_opacity", o.value));
        ASSERT_TRUE(t);
        EXPECT_DOUBLE_EQ((*t)["logo_opacity"].get<double>(), o.expected) << o.value.dump();
    }
}

TEST(CheckThemeLogo, TypesAndLimits) {
    // The type is told from the leading bytes: the eight-byte PNG signature is enough, and what
    // follows need not be image data.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
    EXPECT_EQ(check_theme_logo(png).value(),
              "data:image/png;base64," + base64_encode({(const std::uint8_t*)png.data(), png.size()}));
    EXPECT_TRUE(check_theme_logo("\xff\xd8\xff\xe0").value().starts_with("data:image/jpeg;base64,"));
    EXPECT_TRUE(check_theme_logo("GIF89a....").value().starts_with("data:image/gif;base64,"));
    // The s suffix keeps the four zero bytes; a string made from the plain literal would end at
    // the first of them.
    EXPECT_TRUE(check_theme_logo("RIFF\0\0\0\0WEBPVP8 "s).value().starts_with("data:image/webp;base64,"));
    // The limit is 500 * 1024 = 512000 bytes, so this is one byte over, and the size in the
    // message is rounded down to 500. The text is no image either, so the size must be checked
    // before the type.
    EXPECT_EQ(check_theme_logo(std::string(512'001, 'a')).error(),
              "The logo is 500 KB; the limit is 500 KB. Use a smaller image or an SVG.");
    EXPECT_EQ(check_theme_logo("\xff\xfe\xfd not text").error(),
              "The logo is not a PNG, JPEG, WebP, GIF or SVG image.");

    const std::string ns =
        R"svg(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">)svg";
    EXPECT_TRUE(
        check_theme_logo(ns + "<circle r=\"4\"/></svg>").value().starts_with("data:image/svg+xml;base64,"));
    struct Case {
        std::string svg;
        std::string error;
    };
    // The search ignores case and the message names the lowercase form, so <SCRIPT> is reported as
    // `<script`.
    const Case cases[] = {
        {"<div></div>", "The SVG logo must be one complete <svg>…</svg> element."},
        {"<svg>", "The SVG logo must be one complete <svg>…</svg> element."},
        {ns + "<a href=\"https://x.example\"/></svg>",
         "The SVG logo must be self-contained: remove `https://`."},
        {ns + "<SCRIPT>1</SCRIPT></svg>", "The SVG logo must be self-contained: remove `<script`."},
        {ns + "<foreignObject/></svg>", "The SVG logo must be self-contained: remove `<foreignobject`."},
        {ns + "<a href=\"javascript:x\"/></svg>",
         "The SVG logo must be self-contained: remove `javascript:`."},
        {"<?xml version=\"1.0\"?><!DOCTYPE svg><svg></svg>",
         "The SVG logo must be self-contained: remove `<!doctype`."},
    };
    for (const Case& c : cases) EXPECT_EQ(check_theme_logo(c.svg).error(), c.error) << c.svg;
}

TEST(ThemeSwatch, DrawsTheStripesByteForByte) {
    Json dark = palette("#7590ff");
    dark.erase("danger");
    // The swatch takes palettes as they are, without the defaults of theme_from_json: the missing
    // dark danger is drawn as #808080, not #d92d20.
    const std::string url = theme_swatch(palette(), dark);
    ASSERT_TRUE(url.starts_with("data:image/svg+xml;base64,"));
    // 26 is the length of the data URL prefix checked above; the rest is base64.
    const auto svg = base64_decode(std::string_view(url).substr(26));
    ASSERT_TRUE(svg);
    // Seven stripes of 12 make the width of 84, and two rows of 18 the height of 36, light above
    // dark. The order is bg, surface, surface_2, muted, fg, accent, danger, with border as the
    // outline. The raw strings need their svg delimiter because url(#c)" would end a plain one.
    EXPECT_EQ(
        *svg,
        R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 84 36" width="84" height="36">)svg"
        R"svg(<clipPath id="c"><rect width="84" height="36" rx="6"/></clipPath><g clip-path="url(#c)">)svg"
        R"svg(<rect x="0" y="0" width="12" height="18" fill="#ffffff"/>)svg"
        R"svg(<rect x="12" y="0" width="12" height="18" fill="#f4f4f4"/>)svg"
        R"svg(<rect x="24" y="0" width="12" height="18" fill="#e8e8e8"/>)svg"
        R"svg(<rect x="36" y="0" width="12" height="18" fill="#555555"/>)svg"
        R"svg(<rect x="48" y="0" width="12" height="18" fill="#111111"/>)svg"
        R"svg(<rect x="60" y="0" width="12" height="18" fill="#2b4dff"/>)svg"
        R"svg(<rect x="72" y="0" width="12" height="18" fill="#c8321e"/>)svg"
        R"svg(<rect x="0" y="18" width="12" height="18" fill="#ffffff"/>)svg"
        R"svg(<rect x="12" y="18" width="12" height="18" fill="#f4f4f4"/>)svg"
        R"svg(<rect x="24" y="18" width="12" height="18" fill="#e8e8e8"/>)svg"
        R"svg(<rect x="36" y="18" width="12" height="18" fill="#555555"/>)svg"
        R"svg(<rect x="48" y="18" width="12" height="18" fill="#111111"/>)svg"
        R"svg(<rect x="60" y="18" width="12" height="18" fill="#7590ff"/>)svg"
        R"svg(<rect x="72" y="18" width="12" height="18" fill="#808080"/>)svg"
        R"svg(</g><rect x=".5" y=".5" width="83" height="35" rx="5.5" fill="none" stroke="#dddddd"/></svg>)svg");
}

// The same table is read by the page's tests (ui/tests/theme-ids.test.mjs), so both sides make one id.
TEST(CustomThemeId, SlugsOfNames) {
    // ASCII letters are lowercased, each run of other characters except digits becomes one hyphen,
    // and hyphens at the ends go. In "Ünïcode Ärt" the first letter vanishes, ï becomes a hyphen,
    // and the space with Ä becomes a single one, giving n-code-rt. If nothing is left, the slug is
    // "theme".
    const std::pair<const char*, const char*> cases[] = {
        {"Ocean Blue!", "custom-ocean-blue"},
        {"ocean blue", "custom-ocean-blue"},
        {"Ocean--Blue", "custom-ocean-blue"},
        {"!!!", "custom-theme"},
        {"Café", "custom-caf"},
        {"  Dusk 2 ", "custom-dusk-2"},
        {"Ünïcode Ärt", "custom-n-code-rt"},
        {"", "custom-theme"},
    };
    for (auto& [name, id] : cases) EXPECT_EQ(custom_theme_id(name), id) << name;
}

TEST(PagesCheck, DropsWhatCouldStyleThePage) {
    // Starts from what theme_from_json returns, so the two must agree: a theme it accepts passes
    // once it has an id.
    Json good = theme_from_json({{"name", "Dusk"}, {"light", palette()}}).value();
    good["id"] = "custom-dusk";
    EXPECT_TRUE(passes_page_check(good, "custom-"));
    EXPECT_FALSE(passes_page_check(good, "public-"));
    // The prefix alone is not enough; the rest of the id must be lowercase too.
    EXPECT_FALSE(passes_page_check(with(good, "id", "custom-Dusk"), "custom-"));
    EXPECT_FALSE(passes_page_check(with(good, "id", "public-X"), "public-"));
    EXPECT_FALSE(passes_page_check(with(good, "light", with(palette(), "fg", "red;}")), "custom-"));
    EXPECT_FALSE(passes_page_check(with(good, "font", "a}b"), "custom-"));
    // Stricter than reading: a radius given as a string is refused here, where theme_from_json
    // would use the default.
    EXPECT_FALSE(passes_page_check(with(good, "radius", "12"), "custom-"));
    EXPECT_FALSE(passes_page_check(with(good, "logo", "data:image/png;base64,AA\"A"), "custom-"));
    EXPECT_FALSE(passes_page_check(with(good, "logo", "https://example.com/a.png"), "custom-"));
    EXPECT_TRUE(passes_page_check(with(good, "logo", "data:image/png;base64,AAAA"), "custom-"));
    EXPECT_TRUE(passes_page_check(with(good, "logo_opacity", nullptr), "custom-"));
}

TEST(CustomThemes, StoredValuesAndReplacing) {
    // Valid JSON that is not an array gives an empty list, just as unreadable text does.
    EXPECT_TRUE(custom_themes_from_text("{}").empty());
    EXPECT_TRUE(custom_themes_from_text("not json").empty());
    // Kept are the entries whose id is a string starting with custom-, here the first and the
    // last; a missing name does not matter.
    auto list = custom_themes_from_text(
        R"([{"id":"custom-a"},{"id":"public-b"},{"id":3},{"id":"custom-c","public":true}])");
    ASSERT_EQ(list.size(), 2u);
    // The entry with the same id is updated in place, so the count stays at 2. The new name is
    // taken, and the stored public flag survives because the new value does not have one.
    replace_or_append(list, {{"id", "custom-c"}, {"name", "C"}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["name"], "C");
    EXPECT_EQ(list[1]["public"], true);
}

}  // namespace
}  // namespace brelin::theme
