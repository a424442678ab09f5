// How an import takes the entries of an archive, by name.
#include "core/apps_archive.hpp"

#include <gtest/gtest.h>

namespace brelin {
namespace {

TEST(ClassifyArchiveEntry, Table) {
    using K = ArchiveEntryKind;
    struct Case {
        std::string name;
        K kind;
        std::string stem;
    };
    // Both kinds of slash separate folders, and the extension matches in any letter case.
    // "a/../../evil.html" goes one level down and two up, so it ends above the archive's root and
    // is unsafe. The explicit length of 8 keeps the NUL inside its name; without it the string
    // would end after "a".
    const Case cases[] = {
        {"app.html", K::page, "app"},
        {"sub/APP.HTM", K::page, "APP"},
        {"a\\b\\Quiz.Html", K::page, "Quiz"},
        {"games/quiz.v2.html", K::page, "quiz.v2"},
        {"folder/", K::folder, ""},
        {"folder\\", K::folder, ""},
        {"__MACOSX/a.html", K::ignored, ""},
        {"x/__MACOSX/a.html", K::ignored, ""},
        {".hidden/x.html", K::ignored, ""},
        {".x.html", K::ignored, ""},
        {"a/./b.html", K::ignored, ""},
        {"app.html.txt", K::ignored, ""},
        {"README", K::ignored, ""},
        {"notes.txt", K::ignored, ""},
        {"", K::ignored, ""},
        {"../evil.html", K::unsafe, ""},
        {"a/../../evil.html", K::unsafe, ""},
        {"/abs.html", K::unsafe, ""},
        {"\\abs.html", K::unsafe, ""},
        {"C:evil.html", K::unsafe, ""},
        {"c:/x/evil.html", K::unsafe, ""},
        {std::string("a\0b.html", 8), K::unsafe, ""},
        // Climbing back into the archive is not unsafe, but ".." is a part beginning with ".".
        {"a/../b.html", K::ignored, ""},
    };
    for (const Case& c : cases) {
        ArchiveEntryName got = classify_archive_entry(c.name);
        EXPECT_EQ(got.kind, c.kind) << c.name;
        EXPECT_EQ(got.stem, c.stem) << c.name;
    }
}

TEST(UniqueHtmlName, NumbersNamesThatMeetInLowerCase) {
    // Holds the names handed out, in lower case and with their extension, while the returned name
    // keeps its own case. "QUIZ" therefore meets both "quiz.html" and "quiz (2).html" and gets
    // number 3.
    std::set<std::string> used;
    EXPECT_EQ(unique_html_name(used, "Quiz"), "Quiz.html");
    EXPECT_EQ(unique_html_name(used, "quiz"), "quiz (2).html");
    EXPECT_EQ(unique_html_name(used, "QUIZ"), "QUIZ (3).html");
    EXPECT_EQ(unique_html_name(used, "Sales: Q3 / 2025"), "Sales Q3 2025.html");
    EXPECT_EQ(unique_html_name(used, "?!"), "Brelin app.html");
    // Numbering comes after the fallback: "?!" had no usable character and took "Brelin app.html",
    // so the empty name is the second to ask for it.
    EXPECT_EQ(unique_html_name(used, ""), "Brelin app (2).html");
    EXPECT_EQ(unique_html_name(used, "..."), "Brelin app (3).html");
    // Lower-casing must reach beyond ASCII, or this name and the next would not be seen to meet.
    EXPECT_EQ(unique_html_name(used, "Élan"), "Élan.html");
    EXPECT_EQ(unique_html_name(used, "élan"), "élan (2).html");
    EXPECT_TRUE(used.contains("quiz (2).html"));
    EXPECT_TRUE(used.contains("élan.html"));
}

}  // namespace
}  // namespace brelin
