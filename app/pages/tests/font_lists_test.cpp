#include "app/pages/font_lists.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace brelin {
namespace {

// A system with two code faces of the lists below, and every face asked about noted.
struct System {
    std::set<std::string, std::less<>> faces = {"DejaVu Sans Mono", "Cascadia Code"};
    std::vector<std::string> asked;
    std::string fit(std::string_view css) {
        return without_missing_mono_fonts(css, [this](std::string_view family) {
            asked.emplace_back(family);
            return faces.contains(family);
        });
    }
};

struct Case {
    const char* what;
    const char* sheet;
    const char* fitted;
};

TEST(FontLists, TheCodeListKeepsTheFamiliesTheSystemHas) {
    const Case cases[] = {
        {"none of the named faces",
         R"(html[data-theme="brelin"] { --mono: ui-monospace, "SF Mono", Menlo, Consolas, monospace; })",
         R"(html[data-theme="brelin"] { --mono: monospace; })"},
        {"one face installed, in its place",
         ":root{--mono:ui-monospace, \"Cascadia Code\", \"SF Mono\", Menlo, monospace}",
         ":root{--mono: \"Cascadia Code\", monospace}"},
        {"unquoted names of several words", "a { --mono: DejaVu Sans Mono, Menlo, monospace; }",
         "a { --mono: DejaVu Sans Mono, monospace; }"},
        {"each declaration of the sheet",
         ":root { --mono: Menlo, monospace; }\n@media (prefers-color-scheme: dark) { :root { --mono: "
         "Consolas, serif; } }",
         ":root { --mono: monospace; }\n@media (prefers-color-scheme: dark) { :root { --mono: serif; } }"},
        {"every family installed", ":root { --mono: \"DejaVu Sans Mono\", monospace; }",
         ":root { --mono: \"DejaVu Sans Mono\", monospace; }"},
        {"no family would be left", ":root { --mono: Menlo, Consolas; }",
         ":root { --mono: Menlo, Consolas; }"},
        {"a name quoted like a generic family is a name", ":root { --mono: \"monospace\", Menlo, serif; }",
         ":root { --mono: serif; }"},
        {"a value that is not a plain list", ":root { --mono: var(--code, Menlo), monospace; --x: 1 }",
         ":root { --mono: var(--code, Menlo), monospace; --x: 1 }"},
        {"an important value", ":root { --mono: Menlo, monospace !important; }",
         ":root { --mono: Menlo, monospace !important; }"},
        {"uses and longer names",
         "code { font: 12px var(--mono, Menlo, monospace); --mono-size: Menlo, serif; }",
         "code { font: 12px var(--mono, Menlo, monospace); --mono-size: Menlo, serif; }"},
        {"other font lists", ":root { --font: Geist, Menlo, sans-serif; font-family: Menlo, monospace; }",
         ":root { --font: Geist, Menlo, sans-serif; font-family: Menlo, monospace; }"},
        {"a declaration cut short", ":root { --mono: Menlo, monospace", ":root { --mono: Menlo, monospace"},
    };
    for (const Case& c : cases) {
        System system;
        EXPECT_EQ(system.fit(c.sheet), c.fitted) << c.what;
    }
}

TEST(FontLists, GenericFamiliesAreNeverLookedUp) {
    System system;
    system.fit(":root { --mono: ui-monospace, Menlo, MONOSPACE, system-ui, sans-serif; }");
    EXPECT_EQ(system.asked, (std::vector<std::string>{"ui-monospace", "Menlo"}));
}

}  // namespace
}  // namespace brelin
